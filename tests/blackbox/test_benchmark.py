"""The `benchmark` mode of the built programs: the position, info, bestmove
and summary lines of the full form, the one-position form of zq4-blas and
zq4-opencl, and the mode's errors and exit statuses."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zq4  # noqa: E402

INFO_LINE = re.compile(r"Benchmark time (\d+)ms, (\d+) nodes, (\d+) nps"
                       r"(?:, move ([a-h][1-8][a-h][1-8][qrbn]?))?$")
BESTMOVE_LINE = re.compile(r"bestmove ([a-h][1-8][a-h][1-8][qrbn]?)$")
POSITION_LINE = re.compile(r"Position: (\d+)/(\d+) (.+)$")
FINAL_LINE = re.compile(r"Benchmark final time (\d+(?:\.\d+)?(?:e[+-]\d+)?)s calculating "
                        r"(\d+(?:\.\d+)?(?:e[+-]\d+)?) nodes per second\.$")
# The first rows of the benchmark's list; rows 5 and 6 carry move tails.
FIRST_ROWS = [
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 10",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 11",
    "4rrk1/pp1n3p/3q2pQ/2p1pb2/2PP4/2P3N1/P2B2PP/4RRK1 b - - 7 19",
    "rq3rk1/ppp2ppp/1bnpb3/3N2B1/3NP3/7P/PPPQ1PP1/2KR3R w - - 7 14 moves d4e6",
    "r1bq1r1k/1pp1n1pp/1p1p4/4p2Q/4Pp2/1BNP4/PPP2PPP/3R1RK1 w - - 2 14 moves g2g4",
]
START_FEN = FIRST_ROWS[0]
MATED_FEN = "7k/6Q1/6K1/8/8/8/8/8 b - - 0 1"


def check_progress_speeds(test, infos):
    """Each progress line's speed is its nodes over the time since the search
    started, which the line shows cut to whole milliseconds."""
    for info in infos:
        time, nodes, nps = (int(info.group(i)) for i in (1, 2, 3))
        if time > 0:
            test.assertLessEqual(nps, nodes * 1000 / time + 0.5, info.group(0))


def parse_full_form(test, out):
    """[(number, count, text, info matches, bestmove)], [summary figures]."""
    lines = out.split("\n")
    test.assertEqual(lines[-1], "", "the output ends with a line end")
    lines = lines[:-1]
    positions = []
    i = 0
    while i + 1 < len(lines) and lines[i] == "" and lines[i + 1].startswith("Position: "):
        match = POSITION_LINE.match(lines[i + 1])
        test.assertIsNotNone(match, lines[i + 1])
        i += 2
        infos = []
        while i < len(lines) and INFO_LINE.match(lines[i]):
            infos.append(INFO_LINE.match(lines[i]))
            i += 1
        test.assertLess(i, len(lines), "no bestmove line")
        best = BESTMOVE_LINE.match(lines[i])
        test.assertIsNotNone(best, lines[i])
        i += 1
        positions.append((int(match.group(1)), int(match.group(2)), match.group(3), infos,
                          best.group(1)))
    summary = lines[i:]
    test.assertEqual(len(summary), 5, summary)
    test.assertEqual(summary[0], "")
    test.assertEqual(summary[1], "=" * 27)
    figures = []
    for line, label in zip(summary[2:], ["Total time (ms) : ", "Nodes searched  : ",
                                         "Nodes/second    : "]):
        test.assertTrue(line.startswith(label), line)
        test.assertRegex(line[len(label):], r"^\d+$")
        figures.append(int(line[len(label):]))
    total_time, nodes, speed = figures
    # The engine rounds halves away from zero (Python's round() goes to even).
    divisor = total_time + 1
    test.assertEqual(speed, (2 * nodes * 1000 + divisor) // (2 * divisor))
    return positions, figures


class BenchmarkTest(zq4.SmallNetworkTestCase):
    @zq4.needs_program("zq4-dx12")
    def test_full_form_on_random_and_cpu_backends(self):
        for backend in (["--backend=random"], ["--backend=eigen", "--weights=" + self.network]):
            with self.subTest(backend=backend[0]):
                status, out, err = zq4.run_program(
                    "zq4-dx12", ["benchmark", "--threads=1", "--nodes=40", "--movetime=-1",
                                 "--num-positions=3"] + backend)
                self.assertEqual(status, 0, err)
                positions, (total_time, nodes, _) = parse_full_form(self, out)
                self.assertEqual([p[:3] for p in positions],
                                 [(i + 1, 3, FIRST_ROWS[i]) for i in range(3)])
                for _, _, _, infos, best in positions:
                    self.assertTrue(infos)
                    # The progress lines count up; the last one shows the move played.
                    counts = [int(m.group(2)) for m in infos]
                    self.assertEqual(counts, sorted(counts))
                    self.assertEqual(infos[-1].group(4), best)
                    check_progress_speeds(self, infos)
                # The totals are the searches at their answers: their last lines.
                self.assertEqual(nodes, sum(int(p[3][-1].group(2)) for p in positions))
                self.assertGreaterEqual(total_time,
                                        sum(int(p[3][-1].group(1)) for p in positions))
                # 40 visits per search, a few more from batches in flight.
                self.assertGreaterEqual(nodes, 3 * 39)
                self.assertLessEqual(nodes, 3 * (40 + 256))
                self.assertGreaterEqual(total_time, 0)

    @zq4.needs_program("zq4-dx12")
    @unittest.skipUnless(zq4.stockfish_available(), "stockfish is not installed")
    def test_best_moves_are_legal_in_the_fen_positions(self):
        # Rows 5 and 6 are searched from their FEN: the move tails stay unplayed.
        status, out, err = zq4.run_program(
            "zq4-dx12", ["benchmark", "--backend=random", "--threads=2", "--nodes=20",
                         "--movetime=-1", "--num-positions=6"])
        self.assertEqual(status, 0, err)
        positions, _ = parse_full_form(self, out)
        self.assertEqual(len(positions), 6)
        rules = zq4.Rules()
        try:
            for number, _, text, _, best in positions:
                with self.subTest(position=number):
                    fen = text.split(" moves ")[0]
                    self.assertIn(best, rules.legal_moves(fen))
        finally:
            rules.close()

    @zq4.needs_program("zq4-dx12")
    def test_fen_flag_searches_that_position_only(self):
        fen = "8/8/4k3/8/8/3QK3/8/8 b - - 3 40"
        status, out, err = zq4.run_program(
            "zq4-dx12", ["benchmark", "--backend=random", "--threads=1", "--nodes=10",
                         "--movetime=-1", "--num-positions=7", "--fen=" + fen])
        self.assertEqual(status, 0, err)
        positions, _ = parse_full_form(self, out)
        self.assertEqual([p[:3] for p in positions], [(1, 1, fen)])

    @zq4.needs_program("zq4-dx12")
    def test_time_limit_ends_each_search(self):
        status, out, err = zq4.run_program(
            "zq4-dx12", ["benchmark", "--backend=random", "--threads=1", "--movetime=200",
                         "--num-positions=2"])
        self.assertEqual(status, 0, err)
        positions, (total_time, _, _) = parse_full_form(self, out)
        self.assertEqual(len(positions), 2)
        self.assertGreaterEqual(total_time, 2 * 200)

    def test_one_position_form(self):
        # zq4-blas and zq4-opencl: the fen flag's position (the start position
        # by default), no position line, a final speed line.
        for program in ["zq4-blas", "zq4-opencl"]:
            with self.subTest(program=program):
                if not os.access(zq4.program_path(program), os.X_OK):
                    self.skipTest(program + " is not built")
                status, out, err = zq4.run_program(
                    program, ["benchmark", "--weights=" + self.network, "--threads=1",
                              "--nodes=30", "--movetime=-1"])
                self.assertEqual(status, 0, err)
                lines = out.split("\n")
                self.assertEqual(lines[-1], "")
                lines = lines[:-1]
                self.assertGreaterEqual(len(lines), 3, out)
                for line in lines[:-2]:
                    self.assertRegex(line, INFO_LINE)
                best = BESTMOVE_LINE.match(lines[-2])
                self.assertIsNotNone(best, lines[-2])
                self.assertIn(best.group(1)[:2], "a2 b2 c2 d2 e2 f2 g2 h2 b1 g1".split())
                final = FINAL_LINE.match(lines[-1])
                self.assertIsNotNone(final, lines[-1])
                self.assertGreater(float(final.group(1)), 0.0)
                self.assertGreater(float(final.group(2)), 0.0)
                infos = [INFO_LINE.match(line) for line in lines[:-2]]
                check_progress_speeds(self, infos)
                # The final line is the search at its answer, which its last
                # progress line shows (both numbers have six significant digits).
                last_time, last_nodes = int(infos[-1].group(1)), int(infos[-1].group(2))
                seconds, speed = float(final.group(1)), float(final.group(2))
                self.assertGreaterEqual(seconds * 1000, last_time)
                self.assertAlmostEqual(seconds * speed, last_nodes,
                                       delta=max(0.5, 2e-5 * last_nodes))

    def test_no_legal_move_is_answered_at_once(self):
        # With the default 10 seconds per search: no search runs, no node is
        # counted.
        for program in ["zq4-blas", "zq4-dx12"]:
            with self.subTest(program=program):
                if not os.access(zq4.program_path(program), os.X_OK):
                    self.skipTest(program + " is not built")
                backend = ["--backend=random"] if program == "zq4-dx12" else []
                status, out, err = zq4.run_program(
                    program, ["benchmark", "--weights=" + self.network, "--fen=" + MATED_FEN]
                    + backend)
                self.assertEqual(status, 0, err)
                if program == "zq4-blas":
                    lines = out.split("\n")
                    self.assertEqual(lines[0], "bestmove 0000")
                    final = FINAL_LINE.match(lines[1])
                    self.assertIsNotNone(final, lines[1])
                    self.assertLess(float(final.group(1)), 10.0)
                    self.assertEqual(final.group(2), "0")
                    self.assertEqual(lines[2:], [""])
                else:
                    self.assertEqual(out.split("\n")[:3],
                                     ["", "Position: 1/1 " + MATED_FEN, "bestmove 0000"])
                    self.assertIn("Nodes searched  : 0\nNodes/second    : 0\n", out)

    @zq4.needs_program("zq4-blas")
    def test_zq4_blas_runs_with_the_demonstration_network(self):
        # As a user would start it, with a shorter time: the network is found
        # next to the program.
        status, out, err = zq4.run_program("zq4-blas", ["benchmark", "--movetime=300"])
        self.assertEqual(status, 0, err)
        self.assertIn("demo-6x64-se.pb.gz", err)
        self.assertRegex(out.splitlines()[-1], FINAL_LINE)

    def test_failures_exit_non_zero(self):
        missing = os.path.join(self.tmp.name, "missing.pb.gz")
        cases = [
            ("zq4-dx12", ["--backend=random", "--fen=8/8/9 w"], "Bad fen string", 1),
            ("zq4-dx12", ["--weights=" + missing], "missing.pb.gz", 0),
            ("zq4-dx12", ["--backend=random", "--backend-opts=colour=blue"],
             "Unknown string option: random.colour", 0),
            ("zq4-dx12", ["--num-positions=35"],
             "Unhandled exception: Flag '--num-positions' must be between 1 and 34.", 0),
            ("zq4-dx12", ["--batches=3"], "Unknown command line flag: --batches=3.", 0),
            ("zq4-blas", ["--weights=" + self.network, "--num-positions=3"],
             "Unknown command line flag: --num-positions=3.", 0),
            ("zq4-blas", ["--weights=" + self.network, "--fen=8/8/9 w"], "Bad fen string", 0),
        ]
        for program, flags, error, position_lines in cases:
            with self.subTest(program=program, flags=flags):
                if not os.access(zq4.program_path(program), os.X_OK):
                    self.skipTest(program + " is not built")
                status, out, err = zq4.run_program(
                    program, ["benchmark", "--nodes=5", "--movetime=-1"] + flags)
                self.assertEqual(status, 1, err)
                self.assertIn(error, err)
                self.assertNotIn("=" * 27, out)
                self.assertNotIn("Benchmark final time", out)
                self.assertEqual(out.count("Position: "), position_lines)

    @zq4.needs_program("zq4-dx12")
    def test_help_shows_the_mode_options(self):
        status, out, _ = zq4.run_program("zq4-dx12", ["benchmark", "--help"])
        self.assertEqual(status, 0)
        for text in ["Number of nodes to run as a benchmark.",
                     "Benchmark time allocation, in milliseconds.", "Benchmark position FEN.",
                     "The number of benchmark positions to test.", "--num-positions=1..34",
                     "--nodes=-1..999999999", "--movetime=-1..999999999",
                     "Number of (CPU) worker threads to use.", "NNCacheSize"]:
            self.assertIn(text, out)

    @zq4.needs_program("zq4-dx12")
    def test_mode_word_counts_only_first(self):
        status, out, err = zq4.run_program("zq4-dx12", ["--threads=1", "benchmark"], "")
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        self.assertIn("Unknown command line argument: benchmark.", err)


if __name__ == "__main__":
    unittest.main()
