"""zq4-cuda over stdin/stdout. The real program, on a machine without a GPU
(or driver): the first go prints the CUDA error line, the engine stays
responsive and the random backend still plays. The test program of zq4-cuda
built on the CUDA stand-in (tests/zq4-cuda-emulated): real searches and the
backendbench mode on the CUDA network."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zq4  # noqa: E402

EMULATED = os.path.join("tests", "zq4-cuda-emulated")
CUDA_BACKENDS = ["cuda-auto", "cuda", "cuda-fp16"]
WRAPPERS = ["random", "check", "recordreplay", "roundrobin", "multiplexing", "demux"]
# What the runtime says on this machine, which has the toolkit but no driver.
NO_DRIVER = re.compile(r"error CUDA error: CUDA driver version is insufficient for CUDA runtime "
                       r"version \(neural/cuda/network_cuda\.cc:\d+\) $")


def has_gpu():
    return os.path.exists("/dev/nvidia0")


def backend_combo(engine):
    lines = engine.command("uci", "uciok")
    combo = [l for l in lines if l.startswith("option name Backend type combo")]
    return combo[0].split(" var ")[1:] if combo else None


@zq4.needs_program("zq4-cuda")
@unittest.skipIf(has_gpu(), "this machine has a GPU")
class NoGpuTest(zq4.SmallNetworkTestCase):
    def test_first_go_reports_the_cuda_error_and_the_engine_goes_on(self):
        engine = zq4.Engine("zq4-cuda", args=("--weights=" + self.network,))
        try:
            self.assertEqual(backend_combo(engine), CUDA_BACKENDS + WRAPPERS)
            engine.isready()
            engine.send("go nodes 10")
            line = engine.read_until(lambda l: l.startswith("error"), 30)[-1]
            self.assertRegex(line, NO_DRIVER)
            engine.isready()
            engine.send("setoption name Backend value random")
            engine.send("position startpos moves e2e4")
            engine.send("go nodes 20")
            _, move, _ = engine.bestmove(30)
            self.assertRegex(move, r"^[a-h][1-8][a-h][1-8][qrbn]?$")
            # Back to the GPU backend: the same error again, at once.
            engine.send("setoption name Backend value cuda-fp16")
            engine.send("position startpos")
            engine.send("go nodes 10")
            self.assertRegex(engine.read_until(lambda l: l.startswith("error"), 30)[-1],
                             NO_DRIVER)
            engine.isready()
        finally:
            self.assertEqual(engine.close(), 0)
        self.assertIn("Switching to [cuda]...", engine.stderr_lines)
        self.assertIn("CUDA Runtime version: 13.0.0", engine.stderr_lines)

    def test_the_random_backend_plays_from_the_start(self):
        engine = zq4.Engine("zq4-cuda", args=("--backend=random",))
        try:
            engine.send("go nodes 30")
            _, move, _ = engine.bestmove(30)
            self.assertRegex(move, r"^[a-h][1-8][a-h][1-8]$")
        finally:
            self.assertEqual(engine.close(), 0)


@zq4.needs_program(EMULATED)
class EmulatedTest(zq4.SmallNetworkTestCase):
    def test_go_nodes_gives_a_legal_bestmove(self):
        if not zq4.stockfish_available():
            self.skipTest("no stockfish")
        rules = zq4.Rules()
        try:
            for backend in ("cuda", "cuda-fp16", "cuda-auto"):
                with self.subTest(backend=backend):
                    engine = zq4.Engine(EMULATED, args=("--weights=" + self.network,
                                                        "--backend=" + backend, "--threads=2"))
                    try:
                        engine.send("position startpos moves e2e4 e7e5")
                        engine.send("go nodes 50")
                        info, move, _ = engine.bestmove(60)
                        self.assertIn(move, rules.legal_moves(None, ["e2e4", "e7e5"]))
                        nodes = [int(l.split(" nodes ")[1].split()[0]) for l in info
                                 if " nodes " in l]
                        self.assertGreaterEqual(max(nodes), 50, info)
                    finally:
                        self.assertEqual(engine.close(), 0)
        finally:
            rules.close()

    def test_backendbench_runs_the_cuda_network(self):
        status, out, err = zq4.run_program(
            EMULATED, ["backendbench", "--weights=" + self.network, "--backend=cuda",
                       "--batches=2", "--max-batch-size=3"], timeout=120)
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        self.assertEqual(len(lines), 3, out)
        for size, line in enumerate(lines, 1):
            self.assertTrue(line.startswith("Benchmark batch size %d with inference average "
                                            "time " % size), line)
        self.assertIn("GPU: Emulated GeForce RTX 2080", err)


if __name__ == "__main__":
    unittest.main()
