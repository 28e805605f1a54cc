"""zq4-opencl on the machine's real OpenCL runtime: `opencl` is the default
backend and plays; a machine without an OpenCL platform gets an error line
and the engine goes on with `blas`; `check` runs opencl against blas over a
search without a mismatch; damaged tuning files and bad options are reported.

The tuning file is written at run time by build/opencltuningline for the
live device (zq4.prepare_opencl_tuning), so no tuning run (minutes on a CPU
device) is needed."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zq4  # noqa: E402

PROGRAM = "zq4-opencl"


def normalised(lines):
    """Search output without info lines, the move of a bestmove replaced."""
    out = []
    for line in lines:
        if line.startswith("info"):
            continue
        out.append(re.sub(r"^bestmove (?!0000)\S+( ponder \S+)?$", "bestmove <move>", line))
    return out


@zq4.needs_program(PROGRAM)
class OpenCLEngineTest(zq4.SmallNetworkTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cwd = os.path.join(cls.tmp.name, "run")
        os.mkdir(cls.cwd)
        cls.env = zq4.opencl_environment()
        # The default tuning file, next to where the engine runs; its first
        # line is for the small network's 8 filters.
        zq4.prepare_opencl_tuning(cls.cwd)
        cls.tuning = os.path.join(cls.cwd, zq4.OPENCL_TUNING_FILE)

    def run_engine(self, args, commands, env=None, timeout=120, network=None):
        """Sends the commands one at a time, waiting after `go` for its
        bestmove (a go that fails has its error line first) and after
        `isready` for readyok; returns the exit status, the output lines and
        standard error."""
        proc = zq4.Process([zq4.program_path(PROGRAM), "--weights=" + (network or self.network),
                            "--threads=1"] + list(args), cwd=self.cwd, env=env or self.env)
        out = []
        try:
            for command in commands:
                proc.send(command)
                if command.startswith("go"):
                    out += proc.read_until(lambda l: l.startswith("bestmove"), timeout)
                elif command in ("isready", "uci"):
                    done = "readyok" if command == "isready" else "uciok"
                    out += proc.read_until(lambda l: l == done, timeout)
        finally:
            status = proc.close()
        return status, out, "\n".join(proc.stderr_lines) + "\n"

    def test_opencl_is_the_default_backend_and_plays(self):
        status, out, err = self.run_engine([], ["uci", "go nodes 50", "isready"])
        self.assertEqual(status, 0, err)
        backend = [l for l in out if l.startswith("option name Backend ")]
        self.assertEqual(len(backend), 1, out)
        self.assertTrue(backend[0].startswith(
            "option name Backend type combo default opencl var opencl var blas "), backend[0])
        self.assertEqual(normalised(out[out.index("uciok") + 1:]),
                         ["bestmove <move>", "readyok"], err)
        self.assertIn("Loaded existing SGEMM tuning for batch size 16.", err)
        self.assertIn("OpenCL, maximum batch size set to 16.", err)

    def test_without_a_platform_the_engine_reports_and_goes_on(self):
        env = dict(self.env)
        env["OCL_ICD_VENDORS"] = "/nonexistent"
        commands = ["isready", "go nodes 5", "isready", "setoption name Backend value blas",
                    "go nodes 5", "isready"]
        status, out, err = self.run_engine([], commands, env=env)
        self.assertEqual(status, 0, err)
        self.assertEqual("\n".join(normalised(out)) + "\n",
                         zq4.read_golden("opencl_no_platform.txt"), err)
        self.assertIn("Initializing OpenCL.\nOpenCL: clGetPlatformIDs\n", err)

    def test_check_runs_opencl_against_blas_without_a_mismatch(self):
        # The check backend's default children (opencl, eigen) never exist in
        # one program: the two children are given.
        status, out, err = self.run_engine(
            ["--backend=check", "--backend-opts=freq=1.0,(backend=opencl),(backend=blas)",
             "--minibatch-size=8"],
            ["go nodes 200", "isready"])
        self.assertEqual(status, 0, err)
        self.assertEqual(normalised(out), ["bestmove <move>", "readyok"], err)
        self.assertIn("Working backend set to opencl.", err)
        self.assertIn("Reference backend set to blas.", err)
        self.assertGreater(err.count("Check passed"), 10, err)
        self.assertNotIn("check failed", err)

    def test_damaged_tuning_lines_are_ignored_with_a_log_line(self):
        damaged = os.path.join(self.tmp.name, "damaged_tuning")
        with open(self.tuning) as f:
            good = f.readline().strip()
        fields = good.split(";")
        bad_numbers = ";".join(fields[:6] + [fields[6].replace("-DMWG=16", "-DMWG=x6")] +
                               fields[7:])
        with open(damaged, "w") as f:
            f.write("0;XgemmBatched;8;256\n" + bad_numbers + "\n" + good + "\n")
        status, out, err = self.run_engine(
            ["--backend-opts=tuner_file=" + damaged + ",tune_only=true"],
            ["go nodes 10", "isready"])
        self.assertEqual(status, 0, err)
        self.assertEqual(normalised(out), ["bestmove <move>", "readyok"], err)
        self.assertIn("Ignoring damaged tuning line (" + damaged + " line 1): 0;XgemmBatched;8;256",
                      err)
        self.assertIn("Ignoring unusable SGEMM tuning (" + damaged + " line 2):", err)
        self.assertIn("Loaded existing SGEMM tuning for batch size 16.", err)

    def test_a_line_the_tuner_could_not_have_chosen_is_skipped(self):
        # Well-formed large tiles (B staged in 1 MiB of local memory) for this
        # device, then a good line. HWLOC_SYNTHETIC gives PoCL's device 512
        # KiB of local memory, as on a host with 512 KiB L2 caches: a launch
        # with these tiles aborted the process there.
        env = dict(self.env)
        env["HWLOC_SYNTHETIC"] = "pack:1 l2:2(size=512kb) core:1 pu:1"
        network = os.path.join(self.tmp.name, "net-2x16.pb.gz")
        subprocess.run([zq4.program_path("makeweights"), "--blocks=2", "--filters=16",
                        "--output=" + network], check=True, capture_output=True)
        tuning = os.path.join(self.tmp.name, "large_tiles_tuning")
        subprocess.run([zq4.program_path("opencltuningline"), "--filters=16",
                        "--output=" + tuning], check=True, capture_output=True, env=env)
        with open(tuning) as f:
            good = f.readline().rstrip("\n")
        fields = good.split(";")
        large = (" -DKWG=1024 -DKWI=32 -DMDIMA=2 -DMDIMC=2 -DMWG=512 -DNDIMB=4 -DNDIMC=4"
                 " -DNWG=256 -DSA=0 -DSB=1 -DSTRM=0 -DSTRN=1 -DVWM=4 -DVWN=4")
        with open(tuning, "w") as f:
            f.write(";".join(fields[:6] + [large] + fields[7:]) + "\n" + good + "\n")
        # tune_only: should the good line not be used either, the start ends
        # after a tuning run instead of playing.
        status, out, err = self.run_engine(
            ["--backend-opts=tuner_file=" + tuning + ",tune_only=true"],
            ["go nodes 40", "isready"], env=env, network=network)
        self.assertEqual(status, 0, err)
        self.assertEqual(normalised(out), ["bestmove <move>", "readyok"], err)
        self.assertIn("Ignoring unusable SGEMM tuning (" + tuning + " line 1):" + large + "\n", err)
        self.assertIn("Loaded existing SGEMM tuning for batch size 16.", err)
        move = [l for l in out if l.startswith("bestmove")][0].split()[1]
        if zq4.stockfish_available():
            rules = zq4.Rules()
            try:
                self.assertIn(move, rules.legal_moves(), out)
            finally:
                rules.close()

    def test_bad_options_are_errors_and_the_engine_goes_on(self):
        cases = [("batch_size=0", "error The opencl backend needs a batch_size of at least 1."),
                 ("tune_batch_size=-1",
                  "error The opencl backend needs a tune_batch_size of at least 1, not -1.")]
        for options, message in cases:
            with self.subTest(options=options):
                status, out, err = self.run_engine(
                    ["--backend-opts=" + options],
                    ["go nodes 5", "isready", "setoption name BackendOptions value ",
                     "go nodes 5", "isready"])
                self.assertEqual(status, 0, err)
                self.assertEqual(normalised(out),
                                 [message, "bestmove 0000", "readyok", "bestmove <move>",
                                  "readyok"], err)


if __name__ == "__main__":
    unittest.main()
