"""zq4-dx12's DirectX 12 backend: the shipped program where no Direct3D 12
runtime can be loaded (a clear error, the engine goes on, `eigen` plays), and
the test build with `dx12` on the CPU device (tests/zq4-dx12-cpudevice):
searches, `check` against `eigen` (with the C++ forms of the shaders and,
where tests/zq4-vulkan-probe finds a Vulkan device, with the HLSL shaders
themselves), `backendbench` up to its largest batch, and the errors a user
sees."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zq4  # noqa: E402

CPU_DEVICE_PROGRAM = os.path.join("tests", "zq4-dx12-cpudevice")
DX_ERROR = re.compile(r"^error Dx error: .+ \(neural/dx/\w+:\d+\) $")


def vulkan_device():
    """The Vulkan device the HLSL shaders run on, or None."""
    probe = zq4.program_path(os.path.join("tests", "zq4-vulkan-probe"))
    if not os.access(probe, os.X_OK):
        return None
    done = subprocess.run([probe], capture_output=True, text=True, timeout=60)
    return done.stdout.strip() if done.returncode == 0 else None


def needs_cpu_device():
    return unittest.skipUnless(os.access(zq4.program_path(CPU_DEVICE_PROGRAM), os.X_OK),
                               "the CPU-device build of zq4-dx12 is not built")


@zq4.needs_program("zq4-dx12")
class ShippedProgram(unittest.TestCase):
    def test_dx12_fails_clearly_and_the_engine_goes_on(self):
        engine = zq4.Engine("zq4-dx12", args=())
        try:
            lines = engine.command("go nodes 10", "error ", timeout=20)
            self.assertRegex(lines[-1], DX_ERROR)
            self.assertIn("Direct3D 12", lines[-1])
            self.assertEqual(engine.isready()[-1], "readyok")
            engine.send("setoption name Backend value eigen")
            engine.send("position startpos moves e2e4")
            engine.send("go nodes 20")
            _, best, _ = engine.bestmove(timeout=30)
            self.assertRegex(best, r"^[a-h][1-8][a-h][1-8]$")
        finally:
            self.assertEqual(engine.close(), 0)


class SmallNetwork(unittest.TestCase):
    """One tower of 8 filters with both head kinds, written once."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.networks = {}
        for name, flags in (("conv", []), ("classical", ["--policy=classical", "--value=classical",
                                                         "--no-moves-left", "--no-se"])):
            path = os.path.join(cls.tmp.name, name + ".pb.gz")
            subprocess.run([zq4.program_path("makeweights"), "--blocks=1", "--filters=8",
                            "--output=" + path] + flags, check=True, capture_output=True)
            cls.networks[name] = path

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def start_cpu_device(self, args, env):
        saved = dict(os.environ)
        os.environ.update(env)
        try:
            return zq4.Engine(CPU_DEVICE_PROGRAM, args=args)
        finally:
            os.environ.clear()
            os.environ.update(saved)

    def run_cpu_device(self, args, stdin_text="", timeout=120, env=None):
        done = subprocess.run([zq4.program_path(CPU_DEVICE_PROGRAM)] + args, input=stdin_text,
                              text=True, capture_output=True, timeout=timeout,
                              cwd=zq4.BUILD_DIR, env=dict(os.environ, **(env or {})))
        self.assertNotIn("CPU device fault", done.stderr)
        return done.returncode, done.stdout, done.stderr


@needs_cpu_device()
class CpuDeviceProgram(SmallNetwork):
    def test_dx12_searches_and_agrees_with_eigen(self):
        self.check_against_eigen("cpp")

    def test_the_hlsl_shaders_search_and_agree_with_eigen(self):
        if not vulkan_device():
            self.skipTest("no Vulkan device for the HLSL shaders")
        self.check_against_eigen("vulkan")

    def check_against_eigen(self, shaders):
        for network in ("conv", "classical"):
            for meta in ("0", "1"):
                for precision in ("fp16=false", "fp16=true"):
                    with self.subTest(network=network, meta=meta, precision=precision):
                        tolerance = "1e-4" if precision == "fp16=false" else "2e-2"
                        opts = ("freq=1.0,atol=%s,rtol=%s,(backend=dx12,%s),(backend=eigen)" %
                                (tolerance, tolerance, precision))
                        engine = self.start_cpu_device(
                            ["--weights=" + self.networks[network], "--backend=check",
                             "--backend-opts=" + opts, "--threads=2", "--minibatch-size=8"],
                            {"ZQ4_CPU_DEVICE_METACOMMANDS": meta,
                             "ZQ4_CPU_DEVICE_SHADERS": shaders})
                        try:
                            engine.send("position startpos moves e2e4")
                            engine.send("go nodes 60")
                            _, best, _ = engine.bestmove(timeout=120)
                            self.assertRegex(best, r"^[a-h][1-8][a-h][1-8]$")
                        finally:
                            self.assertEqual(engine.close(), 0)
                        err = "\n".join(engine.stderr_lines)
                        self.assertIn("Check passed", err)
                        self.assertNotIn("check failed", err)
                        self.assertNotIn("CPU device fault", err)

    def test_backendbench_up_to_the_largest_batch(self):
        status, out, err = self.run_cpu_device(
            ["backendbench", "--weights=" + self.networks["conv"], "--batches=1",
             "--max-batch-size=256"], timeout=300)
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        self.assertEqual(len(lines), 256, err)
        self.assertTrue(lines[-1].startswith("Benchmark batch size 256 "), lines[-1])

    def test_errors_a_user_sees(self):
        cases = [
            (["--max-batch-size=257"], {}, "Unsupported batch size: 257"),
            (["--max-batch-size=2", "--weights="], {}, "The dx12 backend requires a network file."),
            (["--max-batch-size=2", "--backend-opts=gpu=3"], {"ZQ4_CPU_DEVICE_ADAPTERS": "2"},
             "Dx error: The object was not found."),
        ]
        for flags, env, error in cases:
            with self.subTest(flags=flags):
                status, out, err = self.run_cpu_device(
                    ["backendbench", "--weights=" + self.networks["conv"], "--batches=1"] + flags,
                    env=env)
                self.assertEqual(status, 1, err)
                self.assertIn(error, err)


if __name__ == "__main__":
    unittest.main()
