"""Every go gets exactly one bestmove, at the right time: command scripts run
through zq4-blas (random backend) and the answers they must get. A command that
supersedes a running search (go, position, ucinewgame, quit, the end of input)
lets it answer first; ponderhit continues its ponder go; a failed go ponder or
go infinite answers only when its search could have. Also: a search after one
restricted by searchmoves does not reuse the restricted tree, and a SyzygyPath
without tables is tried (and its failure reported) once."""

import os
import queue
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zq4  # noqa: E402

# Script steps besides the command lines.
INFO = ("wait", "info")  # wait for the next info line (the search runs)


def bestmoves(count):
    """Wait until `count` bestmove lines have come in all."""
    return ("wait", count)


REAL_MOVE = re.compile(r"bestmove [a-h][1-8][a-h][1-8][qrbn]?( ponder [a-h][1-8][a-h][1-8][qrbn]?)?")
TIMEOUT = 60.0
BAD_WEIGHTS = "--weights=/nonexistent/net.pb.gz"


def answers_match(got, expected):
    """"bestmove ?" is any real move; a trailing "*" makes a prefix."""
    if len(got) != len(expected):
        return False
    for line, want in zip(got, expected):
        if want == "bestmove ?":
            if not REAL_MOVE.fullmatch(line):
                return False
        elif want.endswith("*"):
            if not line.startswith(want[:-1]):
                return False
        elif line != want:
            return False
    return True


def run_script(script, args=()):
    """Runs the script (the end of input after its last step) and returns
    (exit status, every output line, stderr lines)."""
    engine = zq4.Process([zq4.program_path("zq4-blas"), "--backend=random", "--threads=2"] +
                         list(args), cwd=zq4.BUILD_DIR)
    lines = []
    ended = False

    def read_one(deadline):
        nonlocal ended
        try:
            line = engine.lines.get(timeout=max(deadline - time.monotonic(), 0.01))
        except queue.Empty:
            raise AssertionError("timed out; output so far:\n" + "\n".join(lines[-30:]))
        if line is None:
            ended = True
            raise AssertionError("the program ended early; output:\n" + "\n".join(lines[-30:]))
        lines.append(line)
        return line

    try:
        for step in script:
            deadline = time.monotonic() + TIMEOUT
            if step == INFO:
                while not read_one(deadline).startswith("info"):
                    pass
            elif isinstance(step, tuple):
                while sum(l.startswith("bestmove") for l in lines) < step[1]:
                    read_one(deadline)
            else:
                engine.send(step)
        engine.proc.stdin.close()
        deadline = time.monotonic() + TIMEOUT
        while not ended:
            line = engine.lines.get(timeout=max(deadline - time.monotonic(), 0.01))
            if line is None:
                break
            lines.append(line)
        status = engine.proc.wait(timeout=TIMEOUT)
    finally:
        if engine.proc.poll() is None:
            engine.proc.kill()
            engine.proc.wait()
        engine.close()
    return status, lines, engine.stderr_lines


def answers(lines):
    """The lines that are not info or uci list lines."""
    return [l for l in lines if not l.startswith(("info", "id ", "option "))]


BAD_POSITION = "position startpos moves e2e5"
ILLEGAL = "error Illegal move: e2e5"

# (what, program flags, script, the non-info lines of the whole output)
CASES = [
    # A go while a search runs: the running search answers first.
    ("go during go infinite", (),
     ["position startpos", "go infinite", INFO, "go nodes 10", bestmoves(2), "stop"],
     ["bestmove ?", "bestmove ?"]),
    ("five go at once", (), ["go nodes 1"] * 5, ["bestmove ?"] * 5),
    ("the first answers before the second go returns", (),
     ["go infinite", INFO, "go infinite", "isready", "stop", "isready"],
     ["bestmove ?", "readyok", "bestmove ?", "readyok"]),
    ("an unreadable go supersedes too", (),
     ["go infinite", INFO, "go mate 1", "stop", "isready"],
     ["bestmove ?", "error Unexpected token: mate", "bestmove 0000", "readyok"]),
    # position or ucinewgame during a search: it answers, the stop after gets
    # nothing more.
    ("position during go infinite", (),
     ["go infinite", INFO, "position startpos moves e2e4", "isready", "stop", "isready"],
     ["bestmove ?", "readyok", "readyok"]),
    ("position during go ponder", (),
     ["position startpos moves e2e4", "go ponder", INFO, "position startpos moves e2e4 e7e5",
      "isready", "stop", "ponderhit", "isready"],
     ["bestmove ?", "readyok", "readyok"]),
    ("ucinewgame during go movetime", (),
     ["go movetime 30000", INFO, "ucinewgame", "isready", "stop", "isready"],
     ["bestmove ?", "readyok", "readyok"]),
    ("ucinewgame during go ponder", (),
     ["position startpos moves e2e4", "go ponder", INFO, "ucinewgame", "isready", "ponderhit",
      "isready"],
     ["bestmove ?", "readyok", "readyok"]),
    # The end of input or quit during a search: it answers before the end.
    ("end of input after go nodes", (), ["position startpos", "go nodes 10"], ["bestmove ?"]),
    ("end of input during go movetime", (), ["go movetime 100000"], ["bestmove ?"]),
    ("end of input during go ponder", (), ["position startpos moves e2e4", "go ponder"],
     ["bestmove ?"]),
    ("quit during go infinite", (), ["go infinite", INFO, "quit", "go nodes 1"], ["bestmove ?"]),
    # A go ponder or go infinite that cannot search: the error at once, the
    # null move when the search could have answered.
    ("failed go ponder answers at ponderhit", (),
     [BAD_POSITION, "go ponder", "isready", "ponderhit", "isready", "stop", "isready"],
     [ILLEGAL, "readyok", "bestmove 0000", "readyok", "readyok"]),
    ("failed go ponder answers at stop", (),
     [BAD_POSITION, "go ponder", "isready", "stop", "isready", "ponderhit", "isready"],
     [ILLEGAL, "readyok", "bestmove 0000", "readyok", "readyok"]),
    ("failed go infinite answers at stop, not at ponderhit", (),
     [BAD_POSITION, "go infinite", "isready", "ponderhit", "isready", "stop", "isready"],
     [ILLEGAL, "readyok", "readyok", "bestmove 0000", "readyok"]),
    ("failed go ponder infinite answers at stop after ponderhit", (),
     [BAD_POSITION, "go ponder infinite", "ponderhit", "isready", "stop", "isready"],
     [ILLEGAL, "readyok", "bestmove 0000", "readyok"]),
    ("failed go ponder answers at the next position", (),
     [BAD_POSITION, "go ponder", "position startpos", "isready", "ponderhit", "stop", "isready"],
     [ILLEGAL, "bestmove 0000", "readyok", "readyok"]),
    ("failed go infinite answers at the next go", (),
     [BAD_POSITION, "go infinite", "position startpos", "go nodes 5"],
     [ILLEGAL, "bestmove 0000", "bestmove ?"]),
    ("failed go infinite answers at the end of input", (), [BAD_POSITION, "go infinite"],
     [ILLEGAL, "bestmove 0000"]),
    ("go ponder with a network that fails to load", (BAD_WEIGHTS,),
     ["go ponder", "isready", "ponderhit", "isready", "stop", "isready"],
     ["error *", "readyok", "bestmove 0000", "readyok", "readyok"]),
    ("go infinite with a network that fails to load", (BAD_WEIGHTS,),
     ["go infinite", "isready", "stop", "isready"],
     ["error *", "readyok", "bestmove 0000", "readyok"]),
    # ponderhit continues its go: one answer for go ponder and ponderhit.
    ("ponderhit", (),
     ["position startpos moves e2e4", "go ponder wtime 2000 btime 2000", INFO, "ponderhit",
      bestmoves(1), "stop", "ponderhit", "isready"],
     ["bestmove ?", "readyok"]),
    ("stop then ponderhit", (),
     ["position startpos moves e2e4", "go ponder", INFO, "stop", "ponderhit", "isready", "stop",
      "isready"],
     ["bestmove ?", "readyok", "readyok"]),
    # A ponderhit with no ponder go starts nothing.
    ("ponderhit after uci", (), ["uci", "ponderhit", "isready", "stop", "isready"],
     ["uciok", "readyok", "readyok"]),
    ("ponderhit after a finished go", (),
     ["go nodes 5", bestmoves(1), "ponderhit", "isready", "stop", "isready"],
     ["bestmove ?", "readyok", "readyok"]),
    # go nodes 0 has no node limit: it answers at stop.
    ("go nodes 0", (), ["go nodes 0", INFO, "isready", "stop", "isready"],
     ["readyok", "bestmove ?", "readyok"]),
]


@zq4.needs_program()
class EveryGoGetsOneBestmove(unittest.TestCase):
    def test_scripts(self):
        for what, args, script, expected in CASES:
            with self.subTest(what):
                status, lines, _ = run_script(script, args)
                self.assertEqual(status, 0)
                got = answers(lines)
                self.assertTrue(answers_match(got, expected),
                                "expected %s, got %s" % (expected, got))

    @unittest.skipUnless(zq4.stockfish_available(), "no stockfish")
    def test_a_superseded_ponder_search_answers_for_the_position_before_the_ponder_move(self):
        rules = zq4.Rules()
        try:
            for command in ("position startpos moves e2e4 e7e5 g1f3 b8c6", "ucinewgame",
                            "go nodes 5"):
                with self.subTest(command):
                    _, lines, _ = run_script(
                        ["position startpos moves e2e4 e7e5 g1f3", "go ponder", INFO, command,
                         bestmoves(1)])
                    best = [l for l in lines if l.startswith("bestmove")][0].split()[1]
                    self.assertIn(best, rules.legal_moves(None, ["e2e4", "e7e5"]))
        finally:
            rules.close()


def search_nodes(lines):
    """The node counts of the info lines of each search, split at bestmove."""
    searches = [[]]
    for line in lines:
        if line.startswith("bestmove"):
            searches[-1].append(line)
            searches.append([])
        elif " nodes " in line:
            searches[-1].append(int(line.split(" nodes ")[1].split()[0]))
    return searches[:-1]


@zq4.needs_program()
class SearchMovesAndTreeReuse(unittest.TestCase):
    def test_a_tree_grown_under_searchmoves_is_reused_only_under_the_same_moves(self):
        first = "go searchmoves a2a3 h2h3 nodes 300"
        cases = [
            # (the second go, whether it starts from the first's tree, its moves)
            ("go nodes 30", False, None),
            ("go wtime 100 btime 100", False, None),
            ("go searchmoves e2e4 d2d4 nodes 30", False, {"e2e4", "d2d4"}),
            ("go searchmoves h2h3 a2a3 nodes 400", True, {"a2a3", "h2h3"}),
        ]
        for second, reused, moves in cases:
            with self.subTest(second):
                _, lines, _ = run_script(["position startpos", first, bestmoves(1),
                                          "position startpos", second, bestmoves(2)],
                                         ("--threads=1",))
                searches = search_nodes(lines)
                self.assertEqual(len(searches), 2, lines)
                restricted, then = searches
                self.assertIn(restricted[-1].split()[1], {"a2a3", "h2h3"})
                self.assertGreaterEqual(restricted[-2], 300)
                infos = then[:-1]
                self.assertTrue(infos, then)
                if reused:
                    self.assertGreaterEqual(infos[0], 300, then)
                else:
                    self.assertLess(infos[0], 300, then)
                if moves is not None:
                    self.assertIn(then[-1].split()[1], moves)


@zq4.needs_program()
class SyzygyPathLoading(unittest.TestCase):
    def test_each_path_value_is_loaded_once(self):
        bad = "/nonexistent/EGT/Syzygy"
        good = os.path.join(zq4.TESTDATA_DIR, "syzygy")
        moves = ["position startpos", "go nodes 5"] * 3
        script = (["setoption name SyzygyPath value " + bad] + moves + ["ucinewgame"] + moves +
                  ["setoption name SyzygyPath value " + good] + moves +
                  ["setoption name SyzygyPath value"] + moves +
                  ["setoption name SyzygyPath value " + bad] + moves)
        status, out, err = zq4.run_program("zq4-blas", ["--backend=random"],
                                           "\n".join(script) + "\n", timeout=60)
        loading = [l for l in err.splitlines() if l.startswith("Loading Syzygy tablebases")]
        self.assertEqual(loading, ["Loading Syzygy tablebases from " + p for p in (bad, good, bad)])
        self.assertEqual(err.count("Failed to load Syzygy tablebases!"), 2, err)
        self.assertEqual(status, 0)
        self.assertEqual(out.count("bestmove"), 15)


if __name__ == "__main__":
    unittest.main()
