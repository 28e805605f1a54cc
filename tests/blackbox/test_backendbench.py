"""The `backendbench` mode of the built programs: the per-size lines, the
assistant's figure, its errors, and which programs have the mode."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zq4  # noqa: E402

SIZE_LINE = re.compile(r"Benchmark batch size (\d+) with inference average time "
                       r"(\d+(?:\.\d+)?(?:e[+-]\d+)?)ms - throughput "
                       r"(\d+(?:\.\d+)?(?:e[+-]\d+)?) nps\.$")
FINAL_ADVICE = " looks like the best minibatch-size for this net."
# The programs that have the mode, and those that do not.
WITH_MODE = ["zq4-cuda", "zq4-cudnn", "zq4-dx12"]
WITHOUT_MODE = ["zq4-blas", "zq4-opencl"]


def significant_digits(number):
    mantissa = number.split("e")[0].replace(".", "").lstrip("0")
    return len(mantissa)


def figure(text):
    """The assistant's paper clip around one text."""
    n = len(text)
    return ["  __", " /  \\", " |  |", " +  +    " + "_" * (n + 2),
            "(@)(@) _|" + " " * (n + 2) + "|", " |  |  \\  " + text + " |",
            " || |/  |" + "_" * (n + 2) + "|", " || ||", " |\\_/|", " \\___/"]


class BackendBenchTest(zq4.SmallNetworkTestCase):
    def check_size_lines(self, lines, sizes):
        self.assertEqual(len(lines), sizes, lines)
        for size, line in enumerate(lines, 1):
            match = SIZE_LINE.match(line)
            self.assertIsNotNone(match, line)
            self.assertEqual(int(match.group(1)), size)
            for number in match.group(2, 3):
                # The stream's default format: six significant digits at most.
                self.assertLessEqual(significant_digits(number), 6, line)
                self.assertGreater(float(number), 0.0, line)

    @zq4.needs_program("zq4-dx12")
    def test_sizes_on_random_and_cpu_backends(self):
        for backend in (["--backend=random"], ["--backend=eigen", "--weights=" + self.network]):
            with self.subTest(backend=backend[0]):
                status, out, err = zq4.run_program(
                    "zq4-dx12", ["backendbench", "--batches=3", "--max-batch-size=4"] + backend)
                self.assertEqual(status, 0, err)
                self.check_size_lines(out.splitlines(), 4)
                self.assertTrue(err.startswith("Tall Brudo (in zq4)\n"), err)

    def test_every_program_with_the_mode_runs_it(self):
        for program in WITH_MODE:
            with self.subTest(program=program):
                if not os.access(zq4.program_path(program), os.X_OK):
                    self.skipTest(program + " is not built")
                status, out, err = zq4.run_program(
                    program, ["backendbench", "--backend=random", "--batches=1",
                              "--max-batch-size=2"])
                self.assertEqual(status, 0, err)
                self.check_size_lines(out.splitlines(), 2)

    @zq4.needs_program("zq4-dx12")
    def test_assistant_names_the_only_size(self):
        status, out, err = zq4.run_program(
            "zq4-dx12", ["backendbench", "--backend=eigen", "--weights=" + self.network,
                         "--batches=2", "--max-batch-size=1", "--clippy"])
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        self.check_size_lines(lines[:1], 1)
        self.assertEqual(lines[1:], figure("1" + FINAL_ADVICE))

    @zq4.needs_program("zq4-dx12")
    def test_assistant_final_advice_names_a_measured_size(self):
        status, out, err = zq4.run_program(
            "zq4-dx12", ["backendbench", "--backend=random", "--batches=2",
                         "--max-batch-size=6", "--clippy", "--clippy-threshold=0.5",
                         "--clippy-tolerance=0.2"])
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        self.check_size_lines(lines[:6], 6)
        self.assertEqual(len(lines), 16, out)  # a short run: only the final figure
        best = lines[11].split("\\  ")[1].split(" ")[0]
        self.assertIn(int(best), range(1, 7))
        self.assertEqual(lines[6:], figure(best + FINAL_ADVICE))

    @zq4.needs_program("zq4-dx12")
    def test_failures_exit_non_zero(self):
        cases = [
            (["--fen=8/8/8 w"], "Bad fen string"),
            (["--weights=" + os.path.join(self.tmp.name, "missing.pb.gz")], "missing.pb.gz"),
            (["--backend-opts=colour=blue"], "Unknown string option: eigen.colour"),
            (["--max-batch-size=1025"],
             "Unhandled exception: Flag '--max-batch-size' must be between 1 and 1024."),
            (["--nodes=5"], "Unknown command line flag: --nodes=5."),
        ]
        for flags, error in cases:
            with self.subTest(flags=flags):
                # On `eigen`: `dx12`, the default, fails first here (no Direct3D 12).
                status, out, err = zq4.run_program("zq4-dx12",
                                                   ["backendbench", "--backend=eigen"] + flags)
                self.assertEqual(status, 1, err)
                self.assertEqual(out, "")
                self.assertIn(error, err)

    @zq4.needs_program("zq4-dx12")
    def test_help_shows_the_mode_options(self):
        status, out, _ = zq4.run_program("zq4-dx12", ["backendbench", "--help"])
        self.assertEqual(status, 0)
        for text in ["--batches=1..999999999", "Number of batches to run as a benchmark.",
                     "--max-batch-size=1..1024", "Maximum batch size to benchmark.",
                     "--clippy", "Enable helpful assistant.",
                     "Ratio of nps improvement necessary for the next peak to be considered "
                     "best.", "After this nps drop (relative to best) wait for next peak.",
                     "Benchmark initial position FEN.", "Number of (CPU) worker threads to use."]:
            self.assertIn(text, out)

    def test_programs_without_the_mode(self):
        for program in WITHOUT_MODE:
            with self.subTest(program=program):
                if not os.access(zq4.program_path(program), os.X_OK):
                    self.skipTest(program + " is not built")
                status, out, err = zq4.run_program(program, ["backendbench"])
                self.assertNotEqual(status, 0)
                self.assertIn("Unknown command line argument: backendbench.", err)
                _, help_text, _ = zq4.run_program(program, ["--help"])
                self.assertNotIn("backendbench", help_text)
                self.assertIn("  benchmark  Quick benchmark\n", help_text)


if __name__ == "__main__":
    unittest.main()
