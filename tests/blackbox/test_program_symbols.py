"""Test stand-ins stay out of the programs: no program defines a symbol of the
fixture writer (tools/fixtures), of the tests' own namespace, of the
Direct3D 12 CPU device (tests/dx/cpu_device) and its Vulkan executor
(tests/dx/vulkan) or of the CUDA, cuBLAS and cuDNN stand-in
(tests/cuda/standin)."""

import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zq4  # noqa: E402

# Demangled names that only test and fixture code defines (a function that
# returns a string demangles with an "[abi:...]" tag before its parameters).
FORBIDDEN = re.compile(
    r"vantal::(BuildRandomNet|SerializeNet|EncodeLayer|WriteWeightsFile)\b|vantal::testing::"
    r"|vantal::dx_cpu::|vantal::dx_vulkan::|vantal::cuda_standin::")


def defined_symbols(path):
    return subprocess.run(["nm", "-C", "--defined-only", path], capture_output=True, text=True,
                          check=True).stdout.splitlines()


@unittest.skipUnless(shutil.which("nm"), "nm is not installed")
class NoTestCodeInThePrograms(unittest.TestCase):
    def test_no_program_defines_a_fixture_symbol(self):
        built = [p for p in zq4.PROGRAMS if os.access(zq4.program_path(p), os.X_OK)]
        self.assertTrue(built, "no program is built")
        for program in built:
            with self.subTest(program=program):
                found = [line for line in defined_symbols(zq4.program_path(program))
                         if FORBIDDEN.search(line)]
                self.assertEqual(found, [])

    def test_the_check_sees_the_fixture_symbols_where_they_are(self):
        # makeweights links the fixture writer: the names above are the ones
        # nm shows for it, so an empty result above is not a blind spot.
        tool = zq4.program_path("makeweights")
        if not os.access(tool, os.X_OK):
            self.skipTest("makeweights is not built")
        names = {m.group(1) for line in defined_symbols(tool) for m in [FORBIDDEN.search(line)]
                 if m}
        self.assertEqual(names, {"BuildRandomNet", "SerializeNet", "EncodeLayer",
                                 "WriteWeightsFile"})

    def test_the_check_sees_the_cpu_device_in_its_test_build(self):
        program = zq4.program_path(os.path.join("tests", "zq4-dx12-cpudevice"))
        if not os.access(program, os.X_OK):
            self.skipTest("the CPU-device build of zq4-dx12 is not built")
        symbols = defined_symbols(program)
        self.assertTrue(any("vantal::dx_cpu::" in line for line in symbols))
        self.assertTrue(any("vantal::dx_vulkan::" in line for line in symbols))

    def test_the_check_sees_the_cuda_standin_in_its_test_builds(self):
        for name in ("zq4-cuda-emulated", "zq4-cudnn-emulated"):
            program = zq4.program_path(os.path.join("tests", name))
            if not os.access(program, os.X_OK):
                continue
            with self.subTest(program=name):
                self.assertTrue(any("vantal::cuda_standin::" in line
                                    for line in defined_symbols(program)))


if __name__ == "__main__":
    unittest.main()
