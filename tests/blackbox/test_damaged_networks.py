"""Damaged network and replay files under the built programs: each is refused
with an error line that says what is wrong, the `go` gets `bestmove 0000`
instead of a search that never ends, and the engine goes on with a good
network. Self-play stops with the error instead of hanging.

Run as a script with `--write-empty-residuals N PATH`, it writes the file of N
empty residual entries (gzip) on which the loader's peak memory is measured."""

import gzip
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zq4  # noqa: E402

NAN = bytes.fromhex("0000c07f")


def read_varint(data, pos):
    value, shift = 0, 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


def varint(value):
    out = bytearray()
    while True:
        low, value = value & 0x7F, value >> 7
        out.append(low | (0x80 if value else 0))
        if not value:
            return bytes(out)


def field_span(data, path):
    """(start, end) of the payload at a path of field numbers."""
    start, end = 0, len(data)
    for wanted in path:
        pos = start
        while pos < end:
            key, pos = read_varint(data, pos)
            number, wire = key >> 3, key & 7
            size = {0: None, 1: 8, 5: 4}.get(wire)
            if wire == 2:
                size, pos = read_varint(data, pos)
            elif wire == 0:
                _, after = read_varint(data, pos)
                size = after - pos
            if number == wanted:
                start, end = pos, pos + size
                break
            pos += size
        else:
            raise KeyError(path)
    return start, end


def write_empty_residuals(path, count):
    """A valid header, then `count` empty residual entries in the weights."""
    body = b"\x12\x00" * count
    content = (bytes.fromhex("0dd7020000") + bytes.fromhex("22020801") + b"\x52" +
               varint(len(body)) + body)
    with gzip.open(path, "wb", compresslevel=1) as f:
        f.write(content)


def make_network(path, plain=True):
    subprocess.run([zq4.program_path("makeweights"), "--blocks=1", "--filters=8",
                    "--plain" if plain else "--gzip", "--output=" + path],
                   check=True, capture_output=True)


def go_error(engine, options, go="go nodes 50", timeout=60):
    """Sets the options, runs `go`; returns (error lines, bestmove)."""
    for name, value in options:
        engine.send("setoption name %s value %s" % (name, value))
    engine.send("position startpos")
    engine.send(go)
    lines = engine.read_until(lambda l: l.startswith("bestmove"), timeout)
    return [l for l in lines if l.startswith("error")], lines[-1]


@zq4.needs_program("zq4-blas")
class DamagedWeightsFiles(zq4.SmallNetworkTestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir, True)

    def damaged(self, name, change):
        """makeweights' network with `change(bytearray)` applied."""
        path = os.path.join(self.dir, name)
        make_network(path)
        with open(path, "rb") as f:
            data = bytearray(f.read())
        change(data)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_each_is_refused_by_an_error_line_and_the_engine_goes_on(self):
        def nan_min_val(data):
            start, end = field_span(data, [10, 10, 1])  # weights.ip2_val_b.min_val
            data[start:end] = NAN

        nan = self.damaged("nan.pb", nan_min_val)
        many = os.path.join(self.dir, "residuals.pb.gz")
        write_empty_residuals(many, 20000000)
        cut = os.path.join(self.dir, "cut.pb.gz")
        make_network(cut, plain=False)
        with open(cut, "rb") as f:
            compressed = f.read()
        with open(cut, "wb") as f:
            f.write(compressed[:len(compressed) // 2])
        cases = [
            (nan, r"^error Invalid weight file: layer ip2_val_b has the range nan \.\. "
                  r"-?[0-9.e+-]+, which is not finite\.$"),
            (many, r"^error Invalid weight file: more than 10000 residual blocks, the most a "
                   r"network may have\.$"),
            (cut, "^error " + cut.replace(".", r"\.") + r": unexpected end of file$"),
        ]
        for program in ("zq4-blas", "zq4-dx12"):
            engine = zq4.Engine(program, ["--backend=eigen"] if program == "zq4-dx12" else [])
            try:
                engine.isready()
                for path, message in cases:
                    with self.subTest(program=program, file=os.path.basename(path)):
                        errors, best = go_error(engine, [("WeightsFile", path)])
                        self.assertEqual(len(errors), 1, errors)
                        self.assertRegex(errors[0], message)
                        self.assertEqual(best, "bestmove 0000")
                # The engine goes on with a good network.
                _, best = go_error(engine, [("WeightsFile", self.network)], "go nodes 10")
                self.assertNotEqual(best, "bestmove 0000")
            finally:
                engine.close()

    def test_nothing_to_discover_says_where_the_engine_looked(self):
        program = os.path.join(self.dir, "zq4-blas")
        shutil.copy(zq4.program_path("zq4-blas"), program)
        engine = zq4.Process([program])
        try:
            engine.send("position startpos")
            engine.send("go nodes 10")
            lines = engine.read_until(lambda l: l.startswith("bestmove"), 60)
        finally:
            engine.close()
        self.assertEqual(lines, [
            "error No network file found: looked in %s and %s/networks. Set WeightsFile to the "
            "path of a network file." % (self.dir, self.dir),
            "bestmove 0000"])


@zq4.needs_program("zq4-dx12")
class DamagedReplayFiles(unittest.TestCase):
    """Replay files whose first record (the start position's) is damaged."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.record = os.path.join(cls.tmp.name, "record.bin")
        engine = zq4.Engine("zq4-dx12", ["--backend=recordreplay",
                                         "--backend-opts=backend=random,record_file=" +
                                         cls.record])
        try:
            engine.send("position startpos")
            engine.send("go nodes 1")
            engine.bestmove(timeout=60)
        finally:
            engine.close()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def replay_file(self, name, first_q):
        with open(self.record, "rb") as f:
            data = bytearray(f.read())
        data[12:16] = first_q
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_a_value_out_of_range_is_a_corrupt_file(self):
        for name, q, shown in (("nan.bin", NAN, "nan"),
                               ("minus5.bin", struct.pack("<f", -5.0), "-5")):
            with self.subTest(q=shown):
                path = self.replay_file(name, q)
                engine = zq4.Engine("zq4-dx12", ["--backend=recordreplay",
                                                 "--backend-opts=backend=random,replay_file=" +
                                                 path])
                try:
                    for go in ("go nodes 50", "go depth 3"):
                        errors, best = go_error(engine, [], go)
                        self.assertEqual(len(errors), 1, errors)
                        self.assertRegex(errors[0], r"^error Replay file %s is corrupt: the record "
                                         r"of hash 0x[0-9a-f]{16} replays Q = %s, outside -1 \.\. "
                                         r"1\.$" % (path.replace(".", r"\."), shown))
                        self.assertEqual(best, "bestmove 0000")
                finally:
                    engine.close()

    def test_self_play_stops_with_the_error(self):
        path = self.replay_file("selfplay.bin", NAN)
        status, out, err = zq4.run_program_in(
            "zq4-dx12", ["selfplay", "--backend=recordreplay",
                         "--backend-opts=backend=random,replay_file=" + path, "--games=2",
                         "--visits=8"], "", self.tmp.name, timeout=120)
        self.assertEqual(status, 1, err)
        self.assertIn("Replay file %s is corrupt" % path, err)
        self.assertNotIn("tournamentstatus final", out)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--write-empty-residuals":
        write_empty_residuals(sys.argv[3], int(sys.argv[2]))
    else:
        unittest.main()
