"""Test stand-ins stay out of the programs: no program defines a symbol of the
fixture writer (tools/fixtures) or of the tests' own namespace."""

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
    r"vantal::(BuildRandomNet|SerializeNet|EncodeLayer|WriteWeightsFile)\b|vantal::testing::")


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


if __name__ == "__main__":
    unittest.main()
