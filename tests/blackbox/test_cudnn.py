"""zq4-cudnn over stdin/stdout. The real program, on a machine without a GPU
(or driver): the Backend combo in registry order, the version lines with
cuDNN's, the CUDA error line at the first go, the engine stays responsive and
the random backend still plays. The test program of zq4-cudnn built on the
CUDA and cuDNN stand-in (tests/zq4-cudnn-emulated): real searches and the
backendbench mode on the cuDNN network."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zq4  # noqa: E402

EMULATED = os.path.join("tests", "zq4-cudnn-emulated")
GPU_BACKENDS = ["cudnn-auto", "cudnn", "cudnn-fp16", "cuda-auto", "cuda", "cuda-fp16"]
WRAPPERS = ["random", "check", "recordreplay", "roundrobin", "multiplexing", "demux"]


def no_driver(source):
    # What the runtime says on this machine, which has the toolkit but no
    # driver, from the network's device check.
    return re.compile(r"error CUDA error: CUDA driver version is insufficient for CUDA runtime "
                      r"version \(neural/cuda/%s\.cc:\d+\) $" % source)


def has_gpu():
    return os.path.exists("/dev/nvidia0")


def backend_combo(engine):
    lines = engine.command("uci", "uciok")
    combo = [l for l in lines if l.startswith("option name Backend type combo")]
    return combo[0].split(" var ")[1:] if combo else None


@zq4.needs_program("zq4-cudnn")
@unittest.skipIf(has_gpu(), "this machine has a GPU")
class NoGpuTest(zq4.SmallNetworkTestCase):
    def test_first_go_reports_the_cuda_error_and_the_engine_goes_on(self):
        engine = zq4.Engine("zq4-cudnn", args=("--weights=" + self.network,))
        try:
            self.assertEqual(backend_combo(engine), GPU_BACKENDS + WRAPPERS)
            engine.isready()
            engine.send("go nodes 10")
            line = engine.read_until(lambda l: l.startswith("error"), 30)[-1]
            self.assertRegex(line, no_driver("network_cudnn"))
            engine.isready()
            engine.send("setoption name Backend value random")
            engine.send("position startpos moves e2e4")
            engine.send("go nodes 20")
            _, move, _ = engine.bestmove(30)
            self.assertRegex(move, r"^[a-h][1-8][a-h][1-8][qrbn]?$")
            # The network without cuDNN, carried beside it.
            engine.send("setoption name Backend value cuda")
            engine.send("position startpos")
            engine.send("go nodes 10")
            self.assertRegex(engine.read_until(lambda l: l.startswith("error"), 30)[-1],
                             no_driver("network_cuda"))
            engine.isready()
        finally:
            self.assertEqual(engine.close(), 0)
        for line in ("Switching to [cudnn]...", "CUDA Runtime version: 13.0.0",
                     "Cudnn version: 9.19.0"):
            self.assertIn(line, engine.stderr_lines)
        runtime = engine.stderr_lines.index("CUDA Runtime version: 13.0.0")
        self.assertEqual(engine.stderr_lines[runtime + 1], "Cudnn version: 9.19.0")
        self.assertTrue(engine.stderr_lines[runtime + 2].startswith(
            "Latest version of CUDA supported by the driver: "), engine.stderr_lines)

    def test_the_random_backend_plays_from_the_start(self):
        engine = zq4.Engine("zq4-cudnn", args=("--backend=random",))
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
            for backend, opts in (("cudnn", ""), ("cudnn-fp16", ""), ("cudnn-auto", ""),
                                  ("cudnn-fp16", "custom_winograd=true")):
                with self.subTest(backend=backend, opts=opts):
                    engine = zq4.Engine(EMULATED, args=("--weights=" + self.network,
                                                        "--backend=" + backend,
                                                        "--backend-opts=" + opts, "--threads=2"))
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

    def test_backendbench_runs_the_cudnn_network(self):
        status, out, err = zq4.run_program(
            EMULATED, ["backendbench", "--weights=" + self.network, "--backend=cudnn-fp16",
                       "--batches=2", "--max-batch-size=3"], timeout=120)
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        self.assertEqual(len(lines), 3, out)
        for size, line in enumerate(lines, 1):
            self.assertTrue(line.startswith("Benchmark batch size %d with inference average "
                                            "time " % size), line)
        self.assertIn("Cudnn version: 9.19.0", err)


if __name__ == "__main__":
    unittest.main()
