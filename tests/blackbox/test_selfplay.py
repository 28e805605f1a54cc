"""The `selfplay` mode of the built programs: batch and interactive runs, the
gameready and tournamentstatus lines, opening books, training files, and the
errors. Every game is replayed by Debian's stockfish (legality of each move,
the result at the end) and every training file is read by a reader of the
record format of our own (training_data.py)."""

import gzip
import os
import re
import resource
import shutil
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import training_data  # noqa: E402
import zq4  # noqa: E402

STATUS_LINE = re.compile(
    r"tournamentstatus( final)? P1: \+(\d+) -(\d+) =(\d+)( Win: +\d+\.\d\d%)?"
    r"( Elo: +-?\d+\.\d\d)?( LOS: +\d+\.\d\d%)? P1-W: \+(\d+) -(\d+) =(\d+)"
    r" P1-B: \+(\d+) -(\d+) =(\d+) npm (\d+\.\d{6}) nodes (\d+) moves (\d+)$")
RANDOM = ["--backend=random"]
# Quick games: few visits, no noise (so that nothing but the search decides).
QUICK = ["--visits=8", "--minibatch-size=8", "--nncache=20000"]


def parse_gameready(line):
    """The fields of a gameready line as a dict (moves as a list)."""
    words = line.split()
    assert words[0] == "gameready", line
    fields = {}
    i = 1
    while i < len(words):
        key = words[i]
        if key == "moves":
            j = i + 1
            while j < len(words) and words[j] != "from_fen":
                j += 1
            fields["moves"] = words[i + 1:j]
            i = j
        elif key == "from_fen":
            fields["from_fen"] = " ".join(words[i + 1:])
            break
        else:
            fields[key] = words[i + 1]
            i += 2
    return fields


def parse_status(test, line):
    match = STATUS_LINE.match(line)
    test.assertIsNotNone(match, line)
    return {"final": bool(match.group(1)), "moves": int(match.group(16)),
            "nodes": int(match.group(15)),
            "p1": tuple(int(match.group(i)) for i in (2, 3, 4))}


def insufficient_material(fen):
    """No mate can arise: bare kings, a single minor piece, or bishops only,
    all on squares of one colour (of either side)."""
    pieces = []  # (letter, square colour)
    for rank, row in enumerate(fen.split()[0].split("/")):
        file = 0
        for c in row:
            if c.isdigit():
                file += int(c)
                continue
            if c not in "Kk":
                pieces.append((c, (rank + file) % 2))
            file += 1
    if len(pieces) == 0 or (len(pieces) == 1 and pieces[0][0] in "NBnb"):
        return True
    return all(c in "Bb" for c, _ in pieces) and len({colour for _, colour in pieces}) == 1


def replay(test, rules, from_fen, moves, play_start_ply):
    """Checks every move with stockfish; returns the legal-move counts of the
    positions from play_start_ply on and the final position's facts."""
    fen = None if from_fen == zq4.START_FEN else from_fen
    counts = []
    seen = {}
    for i in range(len(moves) + 1):
        legal = rules.legal_moves(fen, moves[:i])
        position, in_check = rules.describe(fen, moves[:i])
        key = " ".join(position.split()[:4])
        seen[key] = seen.get(key, 0) + 1
        if i >= play_start_ply:
            counts.append(len(legal))
        if i < len(moves):
            test.assertIn(moves[i], legal, "ply %d: %s is not legal" % (i, moves[i]))
    return counts, {"legal": legal, "fen": position, "in_check": in_check,
                    "repeated": seen[key] >= 3}


def check_outcome(test, result, final, plies):
    """A game that was not resigned ends by the rules: mate for a win, a draw
    rule for a draw."""
    black_to_move = final["fen"].split()[1] == "b"
    if result in ("whitewon", "blackwon"):
        test.assertEqual(final["legal"], [], "a win without mate: " + final["fen"])
        test.assertTrue(final["in_check"], final["fen"])
        test.assertEqual(result == "whitewon", black_to_move, "the mated side lost")
    else:
        test.assertEqual(result, "draw")
        halfmoves = int(final["fen"].split()[4])
        test.assertTrue(
            (final["legal"] == [] and not final["in_check"]) or halfmoves >= 100 or
            final["repeated"] or plies >= 450 or insufficient_material(final["fen"]),
            "a draw without a draw rule: %s after %d plies" % (final["fen"], plies))


def selfplay(program, args, cwd, stdin_text="", timeout=60, preexec=None):
    return zq4.run_program_in(program, ["selfplay"] + list(args), stdin_text, cwd, timeout,
                              preexec)


def limit_file_size():
    """A full disk for the child: writes past 16 bytes fail with EFBIG."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (16, resource.RLIM_INFINITY))


@unittest.skipUnless(zq4.stockfish_available(), "stockfish is not installed")
class SelfPlayTest(zq4.SmallNetworkTestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir, True)

    def write(self, name, text, compress=False):
        path = os.path.join(self.dir, name)
        opener = gzip.open if compress else open
        with opener(path, "wt") as f:
            f.write(text)
        return path

    def check_games(self, games, version=5, cwd=None):
        """Replays every reported game and reads its training file."""
        rules = zq4.Rules()
        self.addCleanup(rules.close)
        for game in games:
            moves = game["moves"]
            start = int(game.get("play_start_ply", 0))
            from_fen = game.get("from_fen", zq4.START_FEN)
            counts, final = replay(self, rules, from_fen, moves, start)
            check_outcome(self, game["result"], final, len(moves))
            if "trainingfile" in game:
                path = os.path.join(cwd or self.dir, game["trainingfile"])
                records = training_data.read_records(path, version)
                first_black = (from_fen.split()[1] == "b") != (start % 2 == 1)
                training_data.check_game_records(self, records, game["result"], first_black,
                                                 len(moves) - start)
                self.assertEqual([r.legal_move_count() for r in records], counts[:-1])

    @zq4.needs_program("zq4-dx12")
    def test_batch_run_lines_games_and_training_files(self):
        status, out, err = selfplay("zq4-dx12", RANDOM + QUICK + [
            "--games=4", "--parallelism=2", "--training", "--noise-epsilon=0"], self.dir)
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[:2], ["id name Tall Brudo (in zq4)",
                                     "id author Mirren devs (zq4), R. Holm (NN)"])
        body = lines[2:]
        self.assertEqual(len(body), 9, out)
        games = []
        for i in range(4):
            self.assertTrue(body[2 * i].startswith("gameready "), body[2 * i])
            games.append(parse_gameready(body[2 * i]))
            self.assertFalse(parse_status(self, body[2 * i + 1])["final"])
        final = parse_status(self, body[8])
        self.assertTrue(final["final"])
        self.assertEqual(sum(final["p1"]), 4)
        # Games n and n+1 give player 1 opposite colours.
        by_id = {int(g["gameid"]): g for g in games}
        self.assertEqual(sorted(by_id), [0, 1, 2, 3])
        for n in (0, 2):
            self.assertNotEqual(by_id[n]["player1"], by_id[n + 1]["player1"])
        # One folder per run, one file per game, nothing else in it.
        folders = os.listdir(self.dir)
        self.assertEqual(len(folders), 1)
        self.assertRegex(folders[0], r"^data-[a-z]{12}$")
        self.assertEqual(sorted(os.listdir(os.path.join(self.dir, folders[0]))),
                         ["game_%06d.gz" % n for n in range(4)])
        for game in games:
            self.assertEqual(game["trainingfile"],
                             "%s/game_%06d.gz" % (folders[0], int(game["gameid"])))
            self.assertEqual(game["play_start_ply"], "0")
            self.assertNotIn("from_fen", game)
        self.check_games(games)
        # Every searched position has its record.
        self.assertEqual(final["moves"], sum(len(g["moves"]) for g in games))

    def test_older_programs_write_version_4_beside_the_program(self):
        status, out, err = selfplay("zq4-blas", RANDOM + QUICK + [
            "--games=1", "--parallelism=1", "--training"], self.dir)
        self.assertEqual(status, 0, err)
        game = parse_gameready(out.splitlines()[2])
        self.assertNotIn("play_start_ply", game)
        self.assertEqual(game["player1"], "white")  # one game: player 1 has white
        folder = os.path.dirname(game["trainingfile"])
        self.addCleanup(shutil.rmtree, folder, True)
        self.assertEqual(os.path.realpath(os.path.dirname(folder)), os.path.realpath(zq4.BUILD_DIR))
        self.assertEqual(os.listdir(self.dir), [], "nothing in the working directory")
        self.check_games([game], version=4, cwd="/")

    @zq4.needs_program("zq4-dx12")
    def test_book_openings_mirrored_and_book_length(self):
        book = self.write("book.pgn.gz", "\n".join([
            '[Event "one"]',
            '[fen "4k3/8/8/8/8/8/4P3/4K2R w K - 0 1"]',
            "",
            "1. O-O Kd7 {a comment",
            "over two lines} 2. Rf1f2 ; rest of line",
            "1-0",
            "",
            '[Event "two"]',
            "1.e4 e5 2. Nf3 Nc6 3. Bb5 a6 4. Bxc6 dxc6 *",
            "",
        ]), compress=True)
        status, out, err = selfplay("zq4-dx12", RANDOM + QUICK + [
            "--games=-2", "--mirror-openings", "--parallelism=1", "--openings-pgn=" + book],
            self.dir)
        self.assertEqual(status, 0, err)
        games = [parse_gameready(l) for l in out.splitlines() if l.startswith("gameready")]
        self.assertEqual([g["gameid"] for g in games], ["0", "1", "2", "3"])
        self.assertTrue(out.splitlines()[-1].startswith("tournamentstatus final"))
        first = ["e1g1", "e8d7", "f1f2"]
        second = ["e2e4", "e7e5", "g1f3", "b8c6", "f1b5", "a7a6", "b5c6", "d7c6"]
        for game, moves, fen in ((games[0], first, True), (games[1], first, True),
                                 (games[2], second, False), (games[3], second, False)):
            self.assertEqual(game["moves"][:len(moves)], moves)
            self.assertEqual(game["play_start_ply"], str(len(moves)))
            self.assertEqual("from_fen" in game, fen)
        self.assertEqual(games[0]["from_fen"], "4k3/8/8/8/8/8/4P3/4K2R w K - 0 1")
        self.assertNotEqual(games[0]["player1"], games[1]["player1"])
        self.assertNotEqual(games[2]["player1"], games[3]["player1"])
        self.check_games(games)

    @zq4.needs_program("zq4-dx12")
    def test_bad_books_and_settings_are_refused(self):
        good_gzip = gzip.compress(b"1. e4 e5 2. Nf3 Nc6\n\n" * 200)
        damaged = self.write("damaged.pgn.gz", "")
        with open(damaged, "wb") as f:
            f.write(good_gzip[:len(good_gzip) // 2])
        cases = [
            ([], "Please define --visits, --playouts or --movetime"),
            (["--visits=5", "--openings-pgn=" + os.path.join(self.dir, "missing.pgn")],
             "Opening book file not found."),
            (["--visits=5", "--openings-pgn=" + self.write("illegal.pgn", "1. e4 e5 2. Ke3\n")],
             "Opening book move seems illegal."),
            (["--visits=5", "--openings-pgn=" + self.write("castle.pgn", "1. e4 e5 2. O-O\n")],
             "Opening book move seems illegal."),
            (["--visits=5", "--openings-pgn=" + self.write("hint.pgn", "1. Ng1e2\n")],
             "Opening book move seems illegal."),
            (["--visits=5", "--openings-pgn=" + self.write(
                "ambiguous.pgn", '[FEN "4k3/8/8/8/8/8/4K3/R6R w - - 0 1"]\n\n1. Rd1\n')],
             "Opening book move seems ambiguous."),
            (["--visits=5", "--openings-pgn=" + damaged],
             "Opening book file is damaged or truncated."),
        ]
        for args, message in cases:
            with self.subTest(message=message, args=args[-1:]):
                status, out, err = selfplay("zq4-dx12", RANDOM + ["--games=1"] + args, self.dir)
                self.assertEqual(status, 1, err)
                self.assertIn(message, err)
                self.assertNotIn("gameready", out)

    @zq4.needs_program("zq4-dx12")
    def test_interactive_commands(self):
        engine = zq4.Engine("zq4-dx12", ["selfplay", "--interactive"] + RANDOM, cwd=self.dir)
        self.addCleanup(engine.close)
        engine.send("stop")  # before any start: nothing happens
        lines = engine.command("uci", "uciok")
        self.assertEqual(lines[0], "id name Tall Brudo (in zq4)")
        self.assertIn("option name Games type spin default -1 min -2 max 999999", lines)
        self.assertIn("option name Visits type spin default -1 min -1 max 999999999", lines)
        for command in ("isready", "ucinewgame", "position startpos", "go", "ponderhit"):
            self.assertEqual(engine.command(command, "error"), ["error Not supported"], command)
        self.assertEqual(engine.command("setoption name NoSuchOption value 1", "error"),
                         ["error Unknown option: NoSuchOption"])
        # Without limits the tournament cannot be built; setoption and start
        # may be given again.
        self.assertIn("error Please define --visits", engine.command("start", "error")[0])
        for line in ("setoption name Visits value 8", "setoption name Games value 2",
                     "setoption name Parallelism value 1",
                     "setoption name Threads value 2 context player2.black"):
            engine.send(line)
        engine.send("start")
        engine.send("start")  # does nothing
        lines = engine.read_until(lambda l: l.startswith("tournamentstatus final"), 60)
        self.assertEqual(sum(l.startswith("gameready") for l in lines), 2)
        self.assertEqual(sum(l.startswith("tournamentstatus") for l in lines), 3)
        engine.send("stop")
        self.assertTrue(engine.no_output_for(0.5))
        self.assertEqual(engine.close(), 0)

    @zq4.needs_program("zq4-dx12")
    @zq4.needs_program("zq4-dx12")
    def test_stop_lets_running_games_end_and_sends_no_final_status(self):
        engine = zq4.Engine("zq4-dx12", ["selfplay", "--interactive", "--visits=8",
                                         "--parallelism=2", "--games=100"] + RANDOM, cwd=self.dir)
        self.addCleanup(engine.close)
        engine.send("start")
        engine.read_until(lambda l: l.startswith("tournamentstatus"), 60)
        # stop returns once the running games are over; the loop answers the
        # next command only then.
        engine.send("stop")
        engine.send("xyzzy")
        lines = engine.read_until(lambda l: l == "Nothing happens.", 60)
        self.assertFalse(any(l.startswith("tournamentstatus final") for l in lines), lines)
        self.assertTrue(engine.no_output_for(0.5))
        self.assertEqual(engine.close(), 0)

    @zq4.needs_program("zq4-dx12")
    def test_a_training_file_that_cannot_be_written_ends_the_run(self):
        status, out, err = selfplay("zq4-dx12", RANDOM + QUICK + [
            "--games=4", "--parallelism=2", "--training"], self.dir, preexec=limit_file_size)
        self.assertEqual(status, 1, err)
        self.assertRegex(err, r"Unable to write into data-[a-z]{12}/game_\d{6}\.gz")
        self.assertNotIn("tournamentstatus final", out)
        folder = [f for f in os.listdir(self.dir) if f.startswith("data-")]
        self.assertEqual(len(folder), 1)
        self.assertEqual(os.listdir(os.path.join(self.dir, folder[0])), [],
                         "no half-written file is left")

        engine = zq4.Process([zq4.program_path("zq4-dx12"), "selfplay", "--interactive"] +
                             RANDOM + QUICK + ["--training", "--games=2", "--parallelism=1"],
                             cwd=self.dir, preexec_fn=limit_file_size)
        self.addCleanup(engine.close)
        engine.send("start")
        # The first game's end is the first output.
        self.assertRegex(engine.read_line(60),
                         r"^error Unable to write into data-[a-z]{12}/game_000000\.gz$")
        self.assertEqual(engine.close(), 0)

    def test_small_network_on_the_cpu_backend_through_multiplexing(self):
        status, out, err = selfplay("zq4-blas", [
            "--weights=" + self.network, "--games=2", "--parallelism=2", "--visits=4",
            "--minibatch-size=4", "--nncache=20000"], self.dir, timeout=120)
        self.assertEqual(status, 0, err)
        self.assertIn("Creating backend [multiplexing]", err)
        games = [parse_gameready(l) for l in out.splitlines() if l.startswith("gameready")]
        self.assertEqual(len(games), 2)
        self.check_games(games)


if __name__ == "__main__":
    unittest.main()
