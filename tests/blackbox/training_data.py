"""A reader of the self-play training files, written from the record layout
alone (standard library gzip and struct), for the black-box tests.

Version 5 records are 8308 bytes: version, input format, 1858 policy floats,
104 plane masks, four castling bytes, side to move (or en-passant files),
rule-50 count, transform flags, result, then six floats (root q, best q,
root d, best d, root m, best m) and the plies left. Version 4 records are
8292 bytes: no input format, no moves-left floats and no plies left, so the
side to move is at 8272 and the result at 8275.
"""

import gzip
import struct

POLICY_SIZE = 1858
LAYOUTS = {
    5: {"size": 8308, "policy": 8, "stm": 8276, "transform": 8278, "result": 8279,
        "best_m": 8300, "plies_left": 8304},
    4: {"size": 8292, "policy": 4, "stm": 8272, "transform": None, "result": 8275,
        "best_m": None, "plies_left": None},
}


class Record:
    def __init__(self, data, version):
        layout = LAYOUTS[version]
        self.version = struct.unpack_from("<I", data, 0)[0]
        self.input_format = struct.unpack_from("<I", data, 4)[0] if version == 5 else 1
        self.policy = struct.unpack_from("<%df" % POLICY_SIZE, data, layout["policy"])
        stm_byte = data[layout["stm"]]
        if self.input_format < 3:
            self.black_to_move = stm_byte != 0
        else:
            self.black_to_move = (data[layout["transform"]] & 0x80) != 0
        self.result = struct.unpack_from("<b", data, layout["result"])[0]
        self.best_m = (struct.unpack_from("<f", data, layout["best_m"])[0]
                       if layout["best_m"] else None)
        self.plies_left = (struct.unpack_from("<f", data, layout["plies_left"])[0]
                           if layout["plies_left"] else None)

    def legal_move_count(self):
        """Policy entries of legal moves are at least 0; the rest are -1."""
        return sum(1 for p in self.policy if p >= 0.0)


def read_records(path, version):
    """The records of one file; raises AssertionError for a size that is not a
    multiple of the record size or a wrong version field."""
    with gzip.open(path, "rb") as f:
        data = f.read()
    size = LAYOUTS[version]["size"]
    if len(data) % size != 0:
        raise AssertionError("%s: %d bytes is not a multiple of %d" % (path, len(data), size))
    records = [Record(data[i:i + size], version) for i in range(0, len(data), size)]
    for i, record in enumerate(records):
        if record.version != version:
            raise AssertionError("%s record %d: version %d" % (path, i, record.version))
    return records


def expected_result(game_result, black_to_move):
    if game_result == "draw":
        return 0
    white_won = game_result == "whitewon"
    return 1 if white_won != black_to_move else -1


def check_game_records(test, records, game_result, first_black_to_move, searched_positions):
    """The checks that hold for every game's file: count, side to move
    alternating from the first searched position, result from the side to
    move, plies-left arithmetic (version 5) and policy shares summing to 1."""
    test.assertEqual(len(records), searched_positions, "one record per searched position")
    for i, record in enumerate(records):
        black = first_black_to_move != (i % 2 == 1)
        test.assertEqual(record.black_to_move, black, "record %d side to move" % i)
        test.assertEqual(record.result, expected_result(game_result, black), "record %d result" % i)
        shares = [p for p in record.policy if p >= 0.0]
        test.assertTrue(shares, "record %d has no legal move" % i)
        test.assertLessEqual(abs(sum(shares) - 1.0), 1e-3, "record %d policy sum" % i)
    if records and records[0].plies_left is not None:
        test.assertAlmostEqual(records[-1].plies_left, records[-1].best_m, places=3)
        for i in range(len(records) - 1):
            test.assertAlmostEqual(records[i].plies_left, records[i + 1].plies_left + 1.0,
                                   places=3, msg="record %d plies left" % i)
