"""The Eigen products compiled for one instruction-set level share no code
with the rest of the program: every weak or unique code symbol their object
files define belongs to that level's own namespace. Otherwise the linker
could keep, say, the AVX-512 copy of an inline function for every caller,
and a processor without AVX-512 would stop on an illegal instruction."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zq4  # noqa: E402

LEVELS = ["x86_64", "avx2", "avx512"]


def find_object(level):
    name = "gemm_eigen_%s.cc.o" % level
    for root, _, files in os.walk(zq4.BUILD_DIR):
        if name in files:
            return os.path.join(root, name)
    return None


def shared_code_symbols(path, level):
    """Weak (W), unique (u) and indirect (i) symbols outside the level's
    namespaces; weak objects (V: type information) hold no code."""
    lines = subprocess.run(["nm", "-C", "--defined-only", path], capture_output=True, text=True,
                           check=True).stdout.splitlines()
    found = []
    for line in lines:
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in ("W", "u", "i"):
            if "Eigen_" + level not in parts[2] and "eigen_" + level not in parts[2]:
                found.append(parts[2])
    return found


@unittest.skipUnless(shutil.which("nm"), "nm is not installed")
class LevelObjectsShareNoCode(unittest.TestCase):
    def test_each_level_keeps_its_code_to_itself(self):
        objects = {level: find_object(level) for level in LEVELS}
        missing = [level for level, path in objects.items() if path is None]
        self.assertEqual(missing, [], "object files not found under " + zq4.BUILD_DIR)
        for level, path in objects.items():
            self.assertEqual(shared_code_symbols(path, level), [], level)


if __name__ == "__main__":
    unittest.main()
