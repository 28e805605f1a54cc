"""Helpers for the black-box tests: drive a built program over stdin/stdout.

Standard library only. The build directory comes from ZQ4_BUILD_DIR (set by
ctest), else ./build next to the source tree.
"""

import os
import queue
import subprocess
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("ZQ4_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
TESTDATA_DIR = os.environ.get("ZQ4_TESTDATA_DIR", os.path.join(HERE, "..", "testdata"))
GOLDEN_DIR = os.path.join(HERE, "golden")
PROGRAMS = ["zq4-blas", "zq4-opencl", "zq4-cuda", "zq4-cudnn", "zq4-dx12"]
STOCKFISH = "/usr/games/stockfish"
START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"


def program_path(name):
    return os.path.join(BUILD_DIR, name)


# zq4-opencl's default backend tunes its matrix product when its tuning file
# has no line for the device and network width (minutes on a CPU device).
# Wherever the tests run it, they first give it lines for the live device and
# the widths of their networks (the small test networks and the
# demonstration network), and PoCL a kernel cache in the build tree.
OPENCL_PROGRAM = "zq4-opencl"
OPENCL_TUNING_FILE = "mirrenz_opencl_tuning"
OPENCL_TEST_FILTERS = (8, 16, 64)


def opencl_environment(env=None):
    env = dict(os.environ if env is None else env)
    env.setdefault("POCL_CACHE_DIR", os.path.join(BUILD_DIR, "tests", "pocl-cache"))
    return env


def prepare_opencl_tuning(cwd):
    """Writes the tuning file into cwd once (whole, through a rename)."""
    path = os.path.join(cwd, OPENCL_TUNING_FILE)
    if os.path.exists(path):
        return
    fd, temporary = tempfile.mkstemp(dir=cwd, prefix=OPENCL_TUNING_FILE + ".")
    os.close(fd)
    for filters in OPENCL_TEST_FILTERS:
        subprocess.run([program_path("opencltuningline"), "--filters=%d" % filters,
                        "--batch-size=16", "--output=" + temporary],
                       check=True, capture_output=True, env=opencl_environment())
    os.replace(temporary, path)


def prepared_environment(argv, cwd, env):
    """The environment for a program run; zq4-opencl gets its tuning lines."""
    if os.path.basename(argv[0]) != OPENCL_PROGRAM:
        return env
    prepare_opencl_tuning(cwd or BUILD_DIR)
    return opencl_environment(env)


def run_program(name, args, stdin_text="", timeout=30):
    """Runs a program to its end; returns (status, stdout, stderr)."""
    return run_program_in(name, args, stdin_text, BUILD_DIR, timeout)


def run_program_in(name, args, stdin_text, cwd, timeout=30, preexec_fn=None):
    """The same in `cwd`; preexec_fn runs in the child before the program."""
    argv = [program_path(name)] + list(args)
    done = subprocess.run(argv, input=stdin_text, text=True, capture_output=True,
                          timeout=timeout, cwd=cwd, env=prepared_environment(argv, cwd, None),
                          preexec_fn=preexec_fn)
    return done.returncode, done.stdout, done.stderr


def read_golden(name):
    with open(os.path.join(GOLDEN_DIR, name)) as f:
        return f.read()


class Process:
    """A long-running program read line by line with timeouts."""

    def __init__(self, argv, cwd=None, env=None, preexec_fn=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1, cwd=cwd,
                                     env=prepared_environment(argv, cwd, env),
                                     preexec_fn=preexec_fn)
        self.lines = queue.Queue()
        self.stderr_lines = []
        threading.Thread(target=self._pump, daemon=True).start()
        threading.Thread(target=self._pump_stderr, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def _pump_stderr(self):
        for line in self.proc.stderr:
            self.stderr_lines.append(line.rstrip("\n"))

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def read_line(self, timeout=10.0):
        """The next output line; AssertionError on timeout or end of output."""
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no output within %.1f s" % timeout)
        if line is None:
            raise AssertionError("the program ended (status %s); stderr:\n%s" %
                                 (self.proc.wait(), "\n".join(self.stderr_lines[-20:])))
        return line

    def read_until(self, predicate, timeout=10.0):
        """Lines up to and including the first one the predicate accepts."""
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError("expected line not seen within %.1f s; got:\n%s" %
                                     (timeout, "\n".join(seen[-20:])))
            line = self.read_line(remaining)
            seen.append(line)
            if predicate(line):
                return seen

    def no_output_for(self, seconds):
        """True when no line arrives within the time."""
        try:
            line = self.lines.get(timeout=seconds)
        except queue.Empty:
            return True
        self.lines.put(line)
        return False

    def close(self, timeout=10.0):
        if self.proc.poll() is None:
            try:
                self.send("quit")
            except (BrokenPipeError, OSError):
                pass
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass
        return self.proc.returncode


class Engine(Process):
    def __init__(self, name="zq4-blas", args=("--backend=random",), cwd=None):
        super().__init__([program_path(name)] + list(args), cwd=cwd or BUILD_DIR)
        self.name = name

    def command(self, line, expect, timeout=10.0):
        """Sends a line and reads up to the line that starts with `expect`."""
        self.send(line)
        return self.read_until(lambda l: l.startswith(expect), timeout)

    def isready(self, timeout=30.0):
        return self.command("isready", "readyok", timeout)

    def bestmove(self, timeout=10.0):
        """Reads up to bestmove; returns (info lines, bestmove, ponder or None)."""
        lines = self.read_until(lambda l: l.startswith("bestmove"), timeout)
        words = lines[-1].split()
        ponder = words[3] if len(words) >= 4 and words[2] == "ponder" else None
        return lines[:-1], words[1], ponder


class Rules:
    """Chess rules from Debian's stockfish, used as an oracle only."""

    def __init__(self):
        self.sf = Process([STOCKFISH])
        self.sf.send("uci")
        self.sf.read_until(lambda l: l == "uciok")

    def _position(self, fen, moves):
        text = "position " + ("startpos" if fen is None else "fen " + fen)
        if moves:
            text += " moves " + " ".join(moves)
        self.sf.send(text)

    def legal_moves(self, fen=None, moves=()):
        self._position(fen, moves)
        self.sf.send("go perft 1")
        lines = self.sf.read_until(lambda l: l.startswith("Nodes searched"))
        return sorted(l.split(":")[0] for l in lines if ": " in l and not l.startswith("Nodes"))

    def describe(self, fen=None, moves=()):
        """(FEN, in check) of the position."""
        self._position(fen, moves)
        self.sf.send("d")
        lines = self.sf.read_until(lambda l: l.startswith("Checkers:"))
        fen_line = [l for l in lines if l.startswith("Fen: ")][-1]
        return fen_line[5:], lines[-1].strip() != "Checkers:"

    def close(self):
        self.sf.close()


class RulesTestCase(unittest.TestCase):
    """A test case with one rules oracle for the whole class, as `cls.rules`."""

    @classmethod
    def setUpClass(cls):
        cls.rules = Rules()

    @classmethod
    def tearDownClass(cls):
        cls.rules.close()


def stockfish_available():
    return os.access(STOCKFISH, os.X_OK)


def needs_program(name="zq4-blas"):
    return unittest.skipUnless(os.access(program_path(name), os.X_OK), name + " is not built")


class SmallNetworkTestCase(unittest.TestCase):
    """A test case with a small network for the CPU backends (2 blocks of 8
    filters) written once per class to `cls.network`."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.network = os.path.join(cls.tmp.name, "small.pb.gz")
        subprocess.run([program_path("makeweights"), "--blocks=2", "--filters=8",
                        "--output=" + cls.network], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()
