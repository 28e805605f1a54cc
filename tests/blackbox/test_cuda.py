"""zq4-cuda and zq4-cudnn over stdin/stdout. The real programs, on a machine
without a GPU (or driver): the Backend combo in registry order, the version
lines, the CUDA error line at the first go, the engine stays responsive and
the random backend still plays. The test programs built on the CUDA and
cuDNN stand-in (tests/zq4-cuda-emulated, tests/zq4-cudnn-emulated): real
searches and the backendbench mode on the GPU networks."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zq4  # noqa: E402

CUDA_BACKENDS = ["cuda-auto", "cuda", "cuda-fp16"]
CUDNN_BACKENDS = ["cudnn-auto", "cudnn", "cudnn-fp16"]
WRAPPERS = ["random", "check", "recordreplay", "roundrobin", "multiplexing", "demux"]
RUNTIME_LINE = "CUDA Runtime version: 13.0.0"
CUDNN_LINE = "Cudnn version: 9.19.0"


def no_driver(source):
    # What the runtime says on this machine, which has the toolkit but no
    # driver, from the network's device check.
    return re.compile(r"error CUDA error: CUDA driver version is insufficient for CUDA runtime "
                      r"version \(neural/cuda/%s\.cc:\d+\) $" % source)


def has_gpu():
    return os.path.exists("/dev/nvidia0")


def built(program):
    return os.access(zq4.program_path(program), os.X_OK)


def backend_combo(engine):
    lines = engine.command("uci", "uciok")
    combo = [l for l in lines if l.startswith("option name Backend type combo")]
    return combo[0].split(" var ")[1:] if combo else None


@unittest.skipIf(has_gpu(), "this machine has a GPU")
class NoGpuTest(zq4.SmallNetworkTestCase):
    def first_go_reports_the_cuda_error(self, program, combo, source, switch_to, other):
        """The first go's error line; random plays; `other` (a GPU backend of
        the other network, or the half one) fails the same way at once."""
        engine = zq4.Engine(program, args=("--weights=" + self.network,))
        try:
            self.assertEqual(backend_combo(engine), combo + WRAPPERS)
            engine.isready()
            engine.send("go nodes 10")
            self.assertRegex(engine.read_until(lambda l: l.startswith("error"), 30)[-1],
                             no_driver(source))
            engine.isready()
            engine.send("setoption name Backend value random")
            engine.send("position startpos moves e2e4")
            engine.send("go nodes 20")
            _, move, _ = engine.bestmove(30)
            self.assertRegex(move, r"^[a-h][1-8][a-h][1-8][qrbn]?$")
            engine.send("setoption name Backend value " + other[0])
            engine.send("position startpos")
            engine.send("go nodes 10")
            self.assertRegex(engine.read_until(lambda l: l.startswith("error"), 30)[-1],
                             no_driver(other[1]))
            engine.isready()
        finally:
            self.assertEqual(engine.close(), 0)
        self.assertIn(switch_to, engine.stderr_lines)
        self.assertIn(RUNTIME_LINE, engine.stderr_lines)
        return engine.stderr_lines

    @zq4.needs_program("zq4-cuda")
    def test_zq4_cuda(self):
        self.first_go_reports_the_cuda_error("zq4-cuda", CUDA_BACKENDS, "network_cuda",
                                             "Switching to [cuda]...",
                                             ("cuda-fp16", "network_cuda"))

    @zq4.needs_program("zq4-cudnn")
    def test_zq4_cudnn(self):
        lines = self.first_go_reports_the_cuda_error(
            "zq4-cudnn", CUDNN_BACKENDS + CUDA_BACKENDS, "network_cudnn",
            "Switching to [cudnn]...", ("cuda", "network_cuda"))
        # The cuDNN version between the runtime's and the driver's.
        runtime = lines.index(RUNTIME_LINE)
        self.assertEqual(lines[runtime + 1], CUDNN_LINE, lines)
        self.assertTrue(lines[runtime + 2].startswith(
            "Latest version of CUDA supported by the driver: "), lines)

    def test_the_random_backend_plays_from_the_start(self):
        for program in ("zq4-cuda", "zq4-cudnn"):
            if not built(program):
                continue
            with self.subTest(program=program):
                engine = zq4.Engine(program, args=("--backend=random",))
                try:
                    engine.send("go nodes 30")
                    _, move, _ = engine.bestmove(30)
                    self.assertRegex(move, r"^[a-h][1-8][a-h][1-8]$")
                finally:
                    self.assertEqual(engine.close(), 0)


# The emulated programs and what to run on each: backend, backend options.
EMULATED = [
    (os.path.join("tests", "zq4-cuda-emulated"),
     [("cuda", ""), ("cuda-fp16", ""), ("cuda-auto", "")]),
    (os.path.join("tests", "zq4-cudnn-emulated"),
     [("cudnn", ""), ("cudnn-fp16", ""), ("cudnn-auto", ""),
      ("cudnn-fp16", "custom_winograd=true")]),
]


class EmulatedTest(zq4.SmallNetworkTestCase):
    def test_go_nodes_gives_a_legal_bestmove(self):
        if not zq4.stockfish_available():
            self.skipTest("no stockfish")
        rules = zq4.Rules()
        try:
            for program, runs in EMULATED:
                if not built(program):
                    continue
                for backend, opts in runs:
                    with self.subTest(backend=backend, opts=opts):
                        engine = zq4.Engine(program, args=(
                            "--weights=" + self.network, "--backend=" + backend,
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

    def test_backendbench_runs_the_gpu_networks(self):
        for program, backend, line in (
                (EMULATED[0][0], "cuda", "GPU: Emulated GeForce RTX 2080"),
                (EMULATED[1][0], "cudnn-fp16", CUDNN_LINE)):
            if not built(program):
                continue
            with self.subTest(backend=backend):
                status, out, err = zq4.run_program(
                    program, ["backendbench", "--weights=" + self.network,
                              "--backend=" + backend, "--batches=2", "--max-batch-size=3"],
                    timeout=120)
                self.assertEqual(status, 0, err)
                lines = out.splitlines()
                self.assertEqual(len(lines), 3, out)
                for size, bench in enumerate(lines, 1):
                    self.assertTrue(bench.startswith(
                        "Benchmark batch size %d with inference average time " % size), bench)
                self.assertIn(line, err)


if __name__ == "__main__":
    unittest.main()
