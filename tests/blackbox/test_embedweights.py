"""build/embedweights: a copy of a program with a network appended, written
only when that copy loads it with the weights "<built in>"; zq4-blas and
zq4-opencl, which always read a weights file, are refused with a message."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zq4  # noqa: E402

START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"
# Programs with "<built in>" weights, and the CPU backend each one evaluates
# the network on.
WITH_BUILT_IN = {"zq4-dx12": "eigen", "zq4-cuda": "random", "zq4-cudnn": "random"}
WITHOUT_BUILT_IN = ["zq4-blas", "zq4-opencl"]


def embed(program, weights, output):
    done = subprocess.run([zq4.program_path("embedweights"), program, weights, output],
                          capture_output=True, text=True, timeout=120)
    return done.returncode, done.stderr


def run_built_in(path, backend):
    done = subprocess.run([path, "benchmark", "--weights=<built in>", "--backend=" + backend,
                           "--threads=1", "--nodes=3", "--movetime=-1", "--fen=" + START_FEN],
                          capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


@zq4.needs_program("embedweights")
class EmbedWeightsTest(zq4.SmallNetworkTestCase):
    def test_programs_with_built_in_weights_load_their_copy(self):
        for program, backend in WITH_BUILT_IN.items():
            with self.subTest(program=program):
                if not os.access(zq4.program_path(program), os.X_OK):
                    self.skipTest(program + " is not built")
                output = os.path.join(self.tmp.name, program + "-embedded")
                status, err = embed(zq4.program_path(program), self.network, output)
                self.assertEqual(status, 0, err)
                self.assertEqual(err, "")
                self.assertTrue(os.access(output, os.X_OK))
                self.assertFalse(os.path.exists(output + ".tmp"))
                status, out, err = run_built_in(output, backend)
                self.assertEqual(status, 0, err)
                self.assertIn("bestmove ", out)
                os.remove(output)

    def test_programs_without_built_in_weights_are_refused(self):
        # A renamed copy too: the program decides, not its name. An older file
        # at the output path is left as it was.
        for program in WITHOUT_BUILT_IN:
            if not os.access(zq4.program_path(program), os.X_OK):
                continue
            renamed = os.path.join(self.tmp.name, "engine")
            shutil.copy2(zq4.program_path(program), renamed)
            for path in [zq4.program_path(program), renamed]:
                with self.subTest(program=path):
                    output = os.path.join(self.tmp.name, "out")
                    with open(output, "w") as f:
                        f.write("older file\n")
                    status, err = embed(path, self.network, output)
                    self.assertEqual(status, 1)
                    self.assertEqual(
                        err, "embedweights: %s not written: %s cannot load built-in weights: "
                        "it always reads its network from a weights file, and takes "
                        "\"<built in>\" for a file name (zq4-blas and zq4-opencl are such "
                        "programs).\n" % (output, path))
                    with open(output) as f:
                        self.assertEqual(f.read(), "older file\n")
                    self.assertFalse(os.path.exists(output + ".tmp"))
                    os.remove(output)
            os.remove(renamed)

    @zq4.needs_program("zq4-dx12")
    def test_a_file_that_is_no_network_is_refused(self):
        not_a_network = os.path.join(self.tmp.name, "notes.txt")
        with open(not_a_network, "w") as f:
            f.write("not a network\n")
        output = os.path.join(self.tmp.name, "out")
        status, err = embed(zq4.program_path("zq4-dx12"), not_a_network, output)
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("embedweights: %s not written: the copy of %s does not "
                                       "load the appended weights: "
                                       % (output, zq4.program_path("zq4-dx12"))), err)
        self.assertFalse(os.path.exists(output))
        self.assertFalse(os.path.exists(output + ".tmp"))


if __name__ == "__main__":
    unittest.main()
