"""The engine's "go" road over stdin/stdout: every go parameter, stop, ponder and
ponderhit, searchmoves, isready during a search, and when option changes take
effect. Every bestmove is checked against the legal moves (Debian's stockfish
as the rules oracle). Uses the random backend for speed."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zq4  # noqa: E402


def needs_search(cls):
    """Searches checked against the rules oracle."""
    cls = zq4.needs_program()(cls)
    return unittest.skipUnless(zq4.stockfish_available(), "no stockfish")(cls)


@needs_search
class GoTest(zq4.RulesTestCase):
    def setUp(self):
        self.engine = zq4.Engine(args=("--backend=random", "--threads=2"))

    def tearDown(self):
        self.assertEqual(self.engine.close(), 0)

    def assert_legal(self, move, moves=(), fen=None):
        self.assertIn(move, self.rules.legal_moves(fen, moves), "after %s" % " ".join(moves))

    def position(self, moves=(), fen=None):
        text = "position " + ("startpos" if fen is None else "fen " + fen)
        if moves:
            text += " moves " + " ".join(moves)
        self.engine.send(text)

    def test_every_limit_gives_a_legal_bestmove(self):
        cases = [
            ((), "go depth 2"),
            ((), "go nodes 50"),
            (("e2e4",), "go movetime 200"),
            (("e2e4", "c7c5"), "go wtime 3000 btime 3000"),
            (("e2e4",), "go wtime 3000 btime 3000 winc 100 binc 100"),
            (("d2d4", "d7d5"), "go wtime 3000 btime 100000 movestogo 5"),
            (("g1f3",), "go btime 2000 wtime 1 binc 50 nodes 100000"),
            ((), "go nodes 30 depth 20 movetime 10000"),
            ((), "go depth 1x"),  # read as depth 1
            (("e2e4",), "go wtime 1 btime 1"),
        ]
        for moves, go in cases:
            with self.subTest(go=go, moves=moves):
                self.position(moves)
                self.engine.send(go)
                infos, best, ponder = self.engine.bestmove(timeout=15)
                self.assert_legal(best, moves)
                if ponder is not None:
                    self.assert_legal(ponder, list(moves) + [best])
                self.assertTrue(all(l.startswith("info") for l in infos), infos)

    def test_no_legal_move_gives_the_null_move(self):
        # Mate and stalemate: the answer comes at once, not when a limit that
        # the search cannot use (a long move time) runs out.
        for fen in ("7k/6Q1/6K1/8/8/8/8/8 b - - 0 1", "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"):
            for go in ("go nodes 10", "go movetime 600000", "go wtime 600000 btime 600000"):
                with self.subTest(fen=fen, go=go):
                    self.position((), fen)
                    self.engine.send(go)
                    _, best, ponder = self.engine.bestmove(timeout=30)
                    self.assertEqual((best, ponder), ("0000", None))

    def test_movetime_is_kept(self):
        self.position(("e2e4",))
        self.engine.isready()
        start = time.monotonic()
        self.engine.send("go movetime 500")
        infos, best, _ = self.engine.bestmove(timeout=10)
        elapsed = time.monotonic() - start
        self.assert_legal(best, ("e2e4",))
        self.assertLessEqual(last_info_time(infos), 500)
        self.assertLess(elapsed, 5.0)

    def test_go_after_startup_searches_the_start_position(self):
        self.engine.send("go nodes 20")
        _, best, _ = self.engine.bestmove()
        self.assert_legal(best)

    def test_position_fen_without_text_is_the_start_position(self):
        self.engine.send("position fen")
        self.engine.send("go nodes 20")
        _, best, _ = self.engine.bestmove()
        self.assert_legal(best)

    def test_a_new_position_and_go_let_the_running_search_answer_first(self):
        self.position(("e2e4",))
        self.engine.send("go infinite")
        self.engine.read_until(lambda l: l.startswith("info"), timeout=5)
        self.position(("e2e4", "e7e5"))
        self.engine.send("go nodes 30")
        _, first, _ = self.engine.bestmove()
        self.assert_legal(first, ("e2e4",))
        _, second, _ = self.engine.bestmove()
        self.assert_legal(second, ("e2e4", "e7e5"))

    def test_infinite_waits_for_stop(self):
        self.position(("e2e4", "e7e5"))
        self.engine.send("go infinite")
        self.engine.read_until(lambda l: l.startswith("info"), timeout=5)
        # isready is answered at once while the search runs.
        self.engine.send("isready")
        lines = self.engine.read_until(lambda l: l == "readyok" or l.startswith("bestmove"), 5)
        self.assertEqual(lines[-1], "readyok")
        self.engine.send("stop")
        _, best, _ = self.engine.bestmove()
        self.assert_legal(best, ("e2e4", "e7e5"))

    def test_limit_reached_in_infinite_holds_bestmove_until_stop(self):
        self.position()
        self.engine.send("go infinite nodes 20")
        time.sleep(0.5)
        self.engine.send("isready")
        lines = self.engine.read_until(lambda l: l == "readyok" or l.startswith("bestmove"), 5)
        self.assertEqual(lines[-1], "readyok")
        self.engine.send("stop")
        _, best, _ = self.engine.bestmove()
        self.assert_legal(best)

    def test_stop_without_search_and_after_bestmove_says_nothing(self):
        self.engine.send("stop")
        self.position()
        self.engine.send("go nodes 10")
        self.engine.bestmove()
        self.engine.send("stop")
        self.engine.send("xyzzy")
        self.assertEqual(self.engine.read_line(), "Nothing happens.")

    def test_ponderhit_searches_the_full_position(self):
        moves = ("e2e4", "e7e5", "g1f3")
        self.position(moves)
        self.engine.send("go ponder wtime 5000 btime 5000")
        self.engine.read_until(lambda l: l.startswith("info"), timeout=5)
        self.engine.send("isready")
        lines = self.engine.read_until(lambda l: l == "readyok" or l.startswith("bestmove"), 5)
        self.assertEqual(lines[-1], "readyok", "no bestmove while pondering")
        self.engine.send("ponderhit")
        _, best, ponder = self.engine.bestmove(timeout=10)
        self.assert_legal(best, moves)
        if ponder is not None:
            self.assert_legal(ponder, list(moves) + [best])

    def test_stop_while_pondering_answers_for_the_position_before_the_ponder_move(self):
        moves = ("e2e4", "e7e5", "g1f3")
        self.position(moves)
        self.engine.send("go ponder movetime 100000")
        time.sleep(0.2)
        self.engine.send("stop")
        _, best, _ = self.engine.bestmove()
        self.assert_legal(best, moves[:-1])

    def test_ponder_without_moves_searches_the_position_itself(self):
        self.position()
        self.engine.send("go ponder")
        time.sleep(0.2)
        self.engine.send("stop")
        _, best, _ = self.engine.bestmove()
        self.assert_legal(best)

    def test_ponderhit_without_a_ponder_go_starts_nothing(self):
        self.position(("d2d4",))
        self.engine.send("go nodes 20")
        first = self.engine.bestmove()[1]
        self.assert_legal(first, ("d2d4",))
        self.engine.send("ponderhit")
        self.engine.send("stop")
        self.engine.send("xyzzy")
        self.assertEqual(self.engine.read_line(), "Nothing happens.")

    def test_searchmoves_restrict_the_root(self):
        castling = "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1"
        cases = [
            (None, (), "a2a3", "a2a3"),
            (None, ("e2e4",), "a7a6 h7h6", "a7a6 h7h6"),
            (castling, (), "e1g1", "e1g1"),
            (castling, (), "e1c1", "e1c1"),
        ]
        for fen, moves, searchmoves, allowed in cases:
            with self.subTest(searchmoves=searchmoves, fen=fen):
                self.position(moves, fen)
                self.engine.send("go nodes 40 searchmoves " + searchmoves)
                _, best, _ = self.engine.bestmove()
                self.assertIn(best, allowed.split())
                self.assert_legal(best, moves, fen)

    def test_chess960_keeps_king_takes_rook(self):
        castling = "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1"
        self.engine.send("setoption name UCI_Chess960 value true")
        self.engine.send("ucinewgame")
        self.position((), castling)
        self.engine.send("go nodes 20 searchmoves e1g1")
        _, best, _ = self.engine.bestmove()
        self.assertEqual(best, "e1h1")

    def test_every_go_that_cannot_search_gets_its_error_and_the_null_move(self):
        cases = [
            ("go mate 1", "error Unexpected token: mate"),
            ("go wtime 4294967295", "error out of range value 4294967295"),
            ("go nodes 20 searchmoves e2e4 q9", "error Bad move: q9"),
            ("go nodes 20 searchmoves e2e5 a1a1", "error No legal searchmoves."),
        ]
        for go, error in cases:
            with self.subTest(go=go):
                self.position()
                self.engine.send(go)
                self.assertEqual(self.engine.read_line(), error)
                self.assertEqual(self.engine.read_line(), "bestmove 0000")
                # The engine goes on: the next go searches.
                self.engine.send("go nodes 10")
                _, best, _ = self.engine.bestmove()
                self.assert_legal(best)

    def test_refused_position_is_never_replaced_by_another(self):
        black = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1"
        cases = [
            ("position startpos moves e2e4 e2e4", "error Illegal move: e2e4"),
            ("position fen %s moves e2e4" % black, "error Illegal move: e2e4"),
            ("position startpos moves e2e4 e9e5", "error Bad move: e9e5"),
            # The side not to move is in check.
            ("position fen 4k3/4R3/8/8/8/8/8/4K3 w - - 0 1", "error Bad fen string"),
        ]
        for new_game in (False, True):
            for refused, error in cases:
                with self.subTest(refused=refused, new_game=new_game):
                    self.position(("e2e4",))
                    self.engine.send("go nodes 10")
                    self.engine.bestmove()
                    if new_game:
                        self.engine.send("ucinewgame")
                    # No answer to the position itself; each go after it
                    # gets the error at once and the null move when it may
                    # answer: at once, or for go ponder at ponderhit.
                    self.engine.send(refused)
                    self.engine.send("go nodes 20")
                    self.assertTrue(self.engine.read_line().startswith(error))
                    self.assertEqual(self.engine.read_line(), "bestmove 0000")
                    self.engine.send("go ponder")
                    self.assertTrue(self.engine.read_line().startswith(error))
                    self.engine.send("ponderhit")
                    self.assertEqual(self.engine.read_line(), "bestmove 0000")
                    self.engine.send("xyzzy")
                    self.assertEqual(self.engine.read_line(), "Nothing happens.")

    def test_ponder_lines_show_the_wdl_of_the_side_to_move(self):
        moves = ("e2e4", "e7e5", "g1f3")
        self.position(moves)
        self.engine.send("go ponder nodes 3000")
        time.sleep(1.0)
        self.engine.send("stop")
        infos, _, _ = self.engine.bestmove(timeout=10)
        checked = 0
        for line in infos:
            words = line.split()
            if "cp" not in words or "wdl" not in words:
                continue
            score = int(words[words.index("cp") + 1])
            w, _, l = (int(x) for x in words[words.index("wdl") + 1:words.index("wdl") + 4])
            if abs(score) >= 10:
                checked += 1
                self.assertEqual(score > 0, w > l, line)
        self.assertGreater(checked, 0, infos)

    def test_a_reused_tree_stopped_at_once_shows_a_seldepth(self):
        self.position(("e2e4",))
        self.engine.send("go nodes 800")
        _, best, ponder = self.engine.bestmove()
        self.assertIsNotNone(ponder)
        # The ponder move has a visit at least: its subtree alone reaches
        # the next limit, so that search stops before any visit of its own.
        moves = ("e2e4", best, ponder)
        self.position(moves)
        self.engine.send("go nodes 1")
        infos, reply, _ = self.engine.bestmove()
        self.assert_legal(reply, moves)
        self.assertTrue(any("seldepth" in l for l in infos), infos)
        for line in infos:
            words = line.split()
            if "seldepth" in words:
                depth = max(int(words[words.index("depth") + 1]), 1)
                self.assertGreaterEqual(int(words[words.index("seldepth") + 1]), depth, line)

    def test_nodes_limit_ends_near_the_limit(self):
        for nodes in (1, 50, 300):
            with self.subTest(nodes=nodes):
                self.position()
                self.engine.send("go nodes %d" % nodes)
                infos, _, _ = self.engine.bestmove()
                counts = [int(l.split(" nodes ")[1].split()[0]) for l in infos if " nodes " in l]
                # Two threads: a leaf another thread took in the same moment
                # may come on top.
                self.assertGreaterEqual(counts[-1], nodes)
                self.assertLessEqual(counts[-1], nodes + 4, infos[-1])
                self.engine.send("ucinewgame")

    def test_wdl_and_movesleft_fields_follow_their_options(self):
        self.position()
        self.engine.send("go nodes 50")
        infos, _, _ = self.engine.bestmove()
        self.assertTrue(any(" wdl " in l for l in infos), infos)
        self.assertFalse(any(" movesleft " in l for l in infos), infos)
        self.engine.send("setoption name UCI_ShowWDL value false")
        self.position()
        self.engine.send("go nodes 50")
        infos, _, _ = self.engine.bestmove()
        self.assertFalse(any(" wdl " in l for l in infos), infos)


def last_info_time(infos):
    times = [int(l.split(" time ")[1].split()[0]) for l in infos if " time " in l]
    return times[-1]


@needs_search
class MoveClock(unittest.TestCase):
    """The move's clock runs from the last position, ucinewgame, isready or
    ponderhit; with StrictTiming from the go. The info time field tells."""

    def search_after_pause(self, strict, isready, new_game=True):
        engine = zq4.Engine(args=("--backend=random",))
        try:
            # The engine must be reading its input before the pause starts;
            # `uci` stamps no clock.
            engine.command("uci", "uciok")
            if strict:
                engine.send("setoption name StrictTiming value true")
                if new_game:
                    engine.send("ucinewgame")
            engine.send("position startpos")
            time.sleep(0.6)
            if isready:
                engine.isready()
            engine.send("go movetime 200")
            infos, _, _ = engine.bestmove()
            return last_info_time(infos)
        finally:
            self.assertEqual(engine.close(), 0)

    def test_clock_start(self):
        self.assertGreaterEqual(self.search_after_pause(strict=False, isready=False), 600)
        self.assertLess(self.search_after_pause(strict=False, isready=True), 600)
        self.assertLess(self.search_after_pause(strict=True, isready=False), 600)
        # The first go applies the option before it starts the clock.
        self.assertLess(self.search_after_pause(strict=True, isready=False, new_game=False), 600)


@needs_search
class NewUser(unittest.TestCase):
    """zq4-blas as built, with the demonstration network found by discovery."""

    def test_first_session(self):
        engine = zq4.Engine(args=())
        rules = zq4.Rules()
        try:
            engine.command("uci", "uciok")
            engine.isready()
            engine.send("position startpos moves e2e4")
            start = time.monotonic()
            engine.send("go movetime 1000")
            infos, best, _ = engine.bestmove(timeout=10)
            elapsed = time.monotonic() - start
            self.assertTrue(infos and all(l.startswith("info ") for l in infos), infos)
            self.assertIn(best, rules.legal_moves(None, ["e2e4"]))
            # Within the time by the engine's own clock; the wall clock only
            # loosely, as a loaded machine delays the last batch.
            self.assertLessEqual(last_info_time(infos), 1000)
            self.assertLess(elapsed, 5.0)
        finally:
            rules.close()
            self.assertEqual(engine.close(), 0)
        self.assertTrue(any("demo-6x64-se.pb.gz" in l for l in engine.stderr_lines),
                        engine.stderr_lines)


@needs_search
class EveryProgram(unittest.TestCase):
    """Each program searches with its default backend: the CPU programs with the
    demonstration network; zq4-cuda and zq4-cudnn with theirs only where a GPU
    is, else with `random` (test_cuda.py has their GPU-less transcript).
    zq4-dx12's default, `dx12`, needs a Direct3D 12 runtime, which this
    machine lacks (test_dx12.py): it plays here on its CPU backend `eigen`."""

    def test_default_backend_plays_a_legal_move(self):
        rules = zq4.Rules()
        try:
            for program in zq4.PROGRAMS:
                with self.subTest(program=program):
                    if not os.access(zq4.program_path(program), os.X_OK):
                        self.skipTest(program + " is not built")
                    gpu_less = "cud" in program and not os.path.exists("/dev/nvidia0")
                    args = ("--backend=random",) if gpu_less else ()
                    if program == "zq4-dx12":
                        args = ("--backend=eigen",)
                    engine = zq4.Engine(program, args=args)
                    try:
                        engine.send("position startpos moves d2d4")
                        engine.send("go nodes 30")
                        _, best, _ = engine.bestmove(timeout=20)
                        self.assertIn(best, rules.legal_moves(None, ["d2d4"]))
                    finally:
                        self.assertEqual(engine.close(), 0)
        finally:
            rules.close()


@needs_search
class OptionTiming(unittest.TestCase):
    """Options take effect at ucinewgame or at a go that prepares a position."""

    def test_network_options_apply_at_the_right_go(self):
        engine = zq4.Engine(args=("--backend=random",))
        try:
            engine.send("go nodes 10")
            engine.bestmove()
            engine.send("setoption name WeightsFile value /nonexistent/net.pb.gz")
            # A second go with no position since start-up reuses the tree and
            # does not apply the options.
            engine.send("go nodes 10")
            engine.bestmove()
            # A go after position applies them: the load fails, reported.
            engine.send("position startpos")
            engine.send("go nodes 10")
            line = engine.read_line()
            self.assertTrue(line.startswith("error "), line)
            self.assertEqual(engine.read_line(), "bestmove 0000")
            engine.send("ucinewgame")
            self.assertTrue(engine.read_line().startswith("error "))
            engine.send("setoption name WeightsFile value <autodiscover>")
            engine.send("ucinewgame")
            engine.send("position startpos moves e2e4")
            engine.send("go nodes 10")
            engine.bestmove()
            engine.isready()
        finally:
            self.assertEqual(engine.close(), 0)

    def test_bad_time_manager_then_good_one(self):
        _, out, _ = zq4.run_program("zq4-cuda", ["--backend=random"], "uci\n")
        if "TimeManager" not in out:
            self.skipTest("no TimeManager option")
        engine = zq4.Engine("zq4-cuda", args=("--backend=random",))
        try:
            engine.send("setoption name TimeManager value no-such-manager")
            engine.send("ucinewgame")
            self.assertTrue(engine.read_line().startswith("error "))
            for _ in range(2):
                engine.send("go nodes 10")
                self.assertTrue(engine.read_line().startswith("error "))
                self.assertEqual(engine.read_line(), "bestmove 0000")
            engine.send("setoption name TimeManager value legacy")
            engine.send("go nodes 10")
            engine.bestmove()
        finally:
            self.assertEqual(engine.close(), 0)


if __name__ == "__main__":
    unittest.main()
