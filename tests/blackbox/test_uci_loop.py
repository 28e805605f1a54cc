"""The UCI engine's command loop, option list, log and exit statuses, driven over
stdin/stdout of the built programs (no search needed)."""

import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zq4  # noqa: E402


@zq4.needs_program()
class CommandResponses(unittest.TestCase):
    def test_each_line_gets_its_responses(self):
        # One input line, then the lines it is answered with (none for a
        # position, whose error comes with the next go; a failed go ponder or
        # go infinite gets its bestmove at ponderhit, stop or the next
        # position, and a ponderhit with no ponder go gets nothing).
        cases = [l.split("\t") for l in zq4.read_golden("loop_responses.tsv").splitlines()]
        engine = zq4.Engine()
        try:
            for line, *responses in cases:
                with self.subTest(line=line):
                    engine.send(line)
                    for response in responses:
                        self.assertEqual(engine.read_line(), response)
            engine.send("xyzzy")
            self.assertEqual(engine.read_line(), "Nothing happens.")
        finally:
            self.assertEqual(engine.close(), 0)

    def test_empty_and_blank_lines_give_nothing(self):
        status, out, _ = zq4.run_program("zq4-blas", [], "\n   \n\t\nxyzzy\n")
        self.assertEqual(status, 0)
        self.assertEqual(out, "Nothing happens.\n")

    def test_nothing_is_read_after_quit(self):
        status, out, _ = zq4.run_program("zq4-blas", [], "isready\nquit\nxyzzy\n")
        self.assertEqual((status, out), (0, "readyok\n"))

    def test_end_of_input_ends_the_program(self):
        status, out, _ = zq4.run_program("zq4-blas", [], "isready\n")
        self.assertEqual((status, out), (0, "readyok\n"))

    def test_stop_and_isready_without_search(self):
        # "stop" with no search gives no response; "isready" answers at once.
        status, out, _ = zq4.run_program("zq4-blas", [], "stop\nisready\n")
        self.assertEqual((status, out), (0, "readyok\n"))


class UciOptionList(unittest.TestCase):
    def test_uci_block_per_program(self):
        for program in zq4.PROGRAMS:
            with self.subTest(program=program):
                if not os.access(zq4.program_path(program), os.X_OK):
                    self.skipTest(program + " is not built")
                status, out, _ = zq4.run_program(program, [], "uci\n")
                self.assertEqual(status, 0)
                self.assertEqual(out, zq4.read_golden("uci_%s.txt" % program))

    @zq4.needs_program()
    def test_uci_first_word_is_no_mode_word(self):
        plain = zq4.run_program("zq4-blas", [], "uci\n")
        with_word = zq4.run_program("zq4-blas", ["uci"], "uci\n")
        self.assertEqual(plain[:2], with_word[:2])

    @zq4.needs_program()
    def test_option_values_show_in_the_list(self):
        # Flags and setoption change the value the list shows; the hidden
        # StrictTiming stays settable but unlisted.
        _, out, _ = zq4.run_program(
            "zq4-blas", ["--threads=3"],
            "uci\nsetoption name threads value 5\nsetoption name StrictTiming value true\nuci\n")
        threads = [l for l in out.splitlines() if l.startswith("option name Threads ")]
        self.assertEqual(threads, ["option name Threads type spin default 3 min 1 max 128",
                                   "option name Threads type spin default 5 min 1 max 128"])
        self.assertNotIn("StrictTiming", out)
        self.assertNotIn("error", out)


@zq4.needs_program()
class StartupAndExitStatus(unittest.TestCase):
    def test_bad_command_lines(self):
        cases = [
            (["--no-such-flag"], "Unknown command line flag: --no-such-flag."),
            (["--threads=500"], "Flag '--threads' must be between 1 and 128."),
            (["--threads=abc"], "--threads"),
            (["--config=/nonexistent/zq4.config"], "/nonexistent/zq4.config"),
            (["--threads=2", "benchmark"], "Unknown command line argument: benchmark."),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = zq4.run_program("zq4-blas", args, "uci\n")
                self.assertNotEqual(status, 0)
                self.assertGreater(status, 0, "ended by a signal")
                self.assertIn(message, err)
                self.assertEqual(out, "", "the UCI loop must not start")

    def test_first_word_chooses_the_mode(self):
        # A mode word first runs that mode (or says it is not in this build),
        # never the UCI loop.
        for args in (["benchmark", "--threads=2", "--nodes=10"], ["selfplay", "--games=0"]):
            with self.subTest(args=args):
                _, out, _ = zq4.run_program("zq4-blas", args, "isready\nquit\n", timeout=120)
                self.assertNotIn("readyok", out)
        status, out, err = zq4.run_program("zq4-blas", ["backendbench"], "isready\n")
        self.assertEqual(status, 1)  # zq4-blas has no backendbench: an argument it does not know
        self.assertIn("Unknown command line argument: backendbench.", err)

    def test_help_ends_with_status_zero_without_reading_input(self):
        status, out, err = zq4.run_program("zq4-blas", ["--help"], "xyzzy\n")
        self.assertEqual(status, 0)
        self.assertIn("(default) Act as UCI engine", out)
        self.assertIn("--threads", out)
        self.assertNotIn("Nothing happens.", out)
        self.assertNotIn("backendbench", out)  # zq4-blas has three modes
        if os.access(zq4.program_path("zq4-dx12"), os.X_OK):
            _, out, _ = zq4.run_program("zq4-dx12", ["--help"])
            self.assertIn("backendbench", out)

    def test_banner_before_anything_else(self):
        _, _, err = zq4.run_program("zq4-cuda", [], "")
        self.assertEqual(err.splitlines()[0], "Tall Brudo (in zq4)")

    def test_configuration_file_flags_come_before_the_command_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            config = os.path.join(tmp, "engine.config")
            with open(config, "w") as f:
                f.write("# comment\n\n--threads=7\nnncache=1234\n")
            _, out, _ = zq4.run_program("zq4-blas", ["--config=" + config, "--nncache=99"], "uci\n")
            self.assertIn("option name Threads type spin default 7 min", out)
            self.assertIn("option name NNCacheSize type spin default 99 min", out)
            with open(config, "w") as f:
                f.write("-t 3\n")
            status, out, err = zq4.run_program("zq4-blas", ["-c", config], "uci\n")
            self.assertNotEqual(status, 0)
            self.assertEqual(out, "")

    def test_missing_default_configuration_file_is_skipped(self):
        with tempfile.TemporaryDirectory() as tmp:
            status, out, _ = zq4.run_program_in("zq4-blas", [], "isready\n", tmp)
            self.assertEqual((status, out), (0, "readyok\n"))


LOG_LINE = re.compile(r"^\d{4} \d\d:\d\d:\d\d\.\d{6} \d+ \S+:\d+\] (.*)$")


@zq4.needs_program()
class LogFile(unittest.TestCase):
    def read_log(self, path):
        with open(path) as f:
            return f.read().splitlines()

    def test_log_holds_input_and_output_lines(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "engine.log")
            zq4.run_program("zq4-blas", ["--logfile=" + log], "isready\n\nfoo\nquit\n")
            lines = self.read_log(log)
            self.assertEqual(lines[:3], ["", "", "============= Log started. ============="])
            texts = []
            for line in lines[3:]:
                match = LOG_LINE.match(line)
                self.assertIsNotNone(match, line)
                texts.append(match.group(1))
            self.assertIn("Zq4 started.", texts)  # held in memory until the file was set
            wanted = [">> isready", "<< readyok", ">> ", ">> foo", "<< error Unknown command: foo",
                      ">> quit"]
            self.assertEqual([t for t in texts if t[:3] in (">> ", "<< ")], wanted)

    def test_setoption_logfile_takes_effect_at_once(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "later.log")
            engine = zq4.Engine()
            engine.send("setoption name LogFile value " + log)
            engine.isready()
            self.assertTrue(os.path.exists(log))
            engine.close()
            texts = [LOG_LINE.match(l).group(1) for l in self.read_log(log)[3:]]
            self.assertIn(">> setoption name LogFile value " + log, texts)
            self.assertIn("<< readyok", texts)


if __name__ == "__main__":
    unittest.main()
