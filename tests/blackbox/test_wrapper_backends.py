"""The wrapper backends under a real search: a fixed-node search on one thread
gives the same info and bestmove lines over `random` directly and through each
wrapper, a record played back gives them again, and bad wrapper settings are
refused with an error line."""

import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zq4  # noqa: E402


def search(program, backend, options, nodes=300):
    """The last info line (without time and speed) and the bestmove line."""
    engine = zq4.Engine(program, ["--backend=" + backend, "--backend-opts=" + options,
                                  "--threads=1"])
    try:
        engine.isready()
        engine.send("position startpos moves e2e4")
        engine.send("go nodes %d" % nodes)
        info, best, ponder = engine.bestmove(timeout=60)
    finally:
        engine.close()
    last = [l for l in info if l.startswith("info depth")][-1]
    last = re.sub(r" (time|nps) \d+", "", last)
    return last, best, ponder


@zq4.needs_program("zq4-blas")
class SameSearchThroughEveryWrapper(unittest.TestCase):
    def test_wrappers_give_the_random_backends_search(self):
        expected = search("zq4-blas", "random", "seed=3")
        wrappers = [
            ("demux", "backend=random,seed=3,threads=3"),
            ("demux", "seed=3,minimum-split-size=4,a(backend=random),b(backend=random,threads=2)"),
            ("multiplexing", "backend=random,seed=3,threads=2"),
            ("roundrobin", "seed=3,a(backend=random),b(backend=random)"),
            ("check", "freq=1.0,a(backend=random,seed=3),b(backend=random,seed=3)"),
        ]
        for backend, options in wrappers:
            with self.subTest(backend=backend, options=options):
                self.assertEqual(search("zq4-blas", backend, options), expected)

    def test_impossible_settings_are_refused(self):
        cases = [
            ("demux", "backend=random,threads=0", "Backend demux has no worker thread"),
            ("multiplexing", "backend=random,threads=0", "Backend multiplexing: threads=0 for sub-backend"),
            ("check", "a(backend=random),b(backend=nope)", "Unknown backend: nope"),
        ]
        for backend, options, message in cases:
            with self.subTest(backend=backend, options=options):
                engine = zq4.Engine("zq4-blas", ["--backend=" + backend,
                                                 "--backend-opts=" + options])
                try:
                    engine.isready()
                    engine.send("go nodes 10")
                    line = engine.read_until(lambda l: l.startswith("error"), timeout=30)[-1]
                    self.assertIn(message, line)
                finally:
                    engine.close()


@zq4.needs_program("zq4-cuda")
class RecordThenReplay(unittest.TestCase):
    def test_replay_repeats_the_recorded_search(self):
        with tempfile.TemporaryDirectory() as tmp:
            record = os.path.join(tmp, "record.bin")
            expected = search("zq4-cuda", "random", "seed=5")
            self.assertEqual(
                search("zq4-cuda", "recordreplay", "backend=random,seed=5,record_file=" + record),
                expected)
            self.assertGreater(os.path.getsize(record), 0)
            # No network runs: the fake seed shows that every answer comes from the file.
            self.assertEqual(
                search("zq4-cuda", "recordreplay", "backend=random,seed=77,replay_file=" + record),
                expected)


if __name__ == "__main__":
    unittest.main()
