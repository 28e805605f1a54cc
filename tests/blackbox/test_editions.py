"""What each program does differently from the others where no other test
looks: the processor report, the help screen, the default configuration
file, the FEN error texts, mate in the info lines and the random backend's
input_mode. zq4-blas and zq4-opencl are the older programs; zq4-cuda,
zq4-cudnn and zq4-dx12 share the base behaviour."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zq4  # noqa: E402

OLDER = ("zq4-blas", "zq4-opencl")

# How much each program's FEN errors say: "generic", "castling" or "full".
FEN_DETAIL = {"zq4-blas": "generic", "zq4-opencl": "castling", "zq4-cuda": "full",
              "zq4-cudnn": "full", "zq4-dx12": "full"}

# A refused FEN and its error line at each detail.
FEN_ERRORS = [
    ("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkx - 0 1",
     {"generic": "error Bad fen string: %",
      "castling": "error Bad fen string (unexpected casting symbol): %",
      "full": "error Bad fen string (unexpected casting symbol): %"}),
    ("8/8/8/8/8/8/8/8/8 w - - 0 1",
     {"generic": "error Bad fen string: %", "castling": "error Bad fen string: %",
      "full": "error Bad fen string (too many rows): %"}),
    ("4k3/8/8/8/8/8/8/4K3 w - z6",
     {"generic": "error Bad fen string: % wrong en passant rank",
      "castling": "error Bad fen string: % wrong en passant rank",
      "full": "error Bad fen string: % wrong en passant square"}),
]

MATE_IN_ONE = "6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 1"


def built_programs():
    return [p for p in zq4.PROGRAMS if os.access(zq4.program_path(p), os.X_OK)]


class StartUp(unittest.TestCase):
    def test_only_programs_with_processor_groups_report_the_processors(self):
        for program in built_programs():
            with self.subTest(program=program):
                status, _, err = zq4.run_program(program, [], "quit\n")
                self.assertEqual(status, 0)
                self.assertEqual("Detected " in err, program not in OLDER, err)

    def test_help_offers_show_hidden_or_a_markdown_help(self):
        for program in built_programs():
            with self.subTest(program=program):
                _, out, _ = zq4.run_program(program, ["--help"])
                self.assertEqual("--show-hidden" in out, program not in OLDER)
                status, out, err = zq4.run_program(program, ["--help-md"])
                if program in OLDER:
                    self.assertEqual(status, 0, err)
                    self.assertIn("| `--threads=1..128` | `-t` | `Threads` |", out)
                else:
                    self.assertEqual(status, 1)
                    self.assertIn("Unknown command line flag: --help-md.", err)

    def test_default_configuration_file_place(self):
        # The older programs read tallbrudo.config in the working directory,
        # the others next to the program.
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "tallbrudo.config"), "w") as f:
                f.write("--threads=3\n")
            for program in built_programs():
                with self.subTest(program=program, place="working directory"):
                    _, out, _ = zq4.run_program_in(program, [], "uci\n", tmp)
                    default = "3" if program in OLDER else "2"
                    self.assertIn("option name Threads type spin default %s min" % default, out)
            if "zq4-dx12" in built_programs():
                beside = os.path.join(tmp, "beside")
                os.mkdir(beside)
                copy = os.path.join(beside, "zq4-dx12")
                shutil.copy(zq4.program_path("zq4-dx12"), copy)
                shutil.move(os.path.join(tmp, "tallbrudo.config"), beside)
                with self.subTest(program="zq4-dx12", place="program directory"):
                    done = subprocess.run([copy], input="uci\n", text=True,
                                              capture_output=True, timeout=30, cwd=tmp)
                    self.assertIn("option name Threads type spin default 3 min", done.stdout)


class Messages(unittest.TestCase):
    def test_fen_errors_say_as_much_as_the_program_does(self):
        for program in built_programs():
            detail = FEN_DETAIL[program]
            engine = zq4.Engine(program)
            try:
                for fen, expected in FEN_ERRORS:
                    with self.subTest(program=program, fen=fen):
                        engine.send("position fen " + fen)
                        engine.send("go nodes 1")
                        lines = engine.read_until(lambda l: l.startswith("bestmove"), 30)
                        self.assertEqual(lines, [expected[detail].replace("%", fen),
                                                 "bestmove 0000"])
            finally:
                self.assertEqual(engine.close(), 0)

    def test_mate_shows_as_mate_except_in_the_older_programs(self):
        for program in built_programs():
            with self.subTest(program=program):
                engine = zq4.Engine(program, ("--backend=random", "--threads=1"))
                try:
                    engine.isready()
                    engine.send("position fen " + MATE_IN_ONE)
                    engine.send("go nodes 200")
                    infos, best, _ = engine.bestmove(timeout=60)
                finally:
                    self.assertEqual(engine.close(), 0)
                self.assertEqual(best, "d1d8")
                last = infos[-1]
                if program in OLDER:
                    self.assertNotIn(" mate ", last)
                    self.assertIn(" score cp ", last)
                else:
                    self.assertIn(" score mate 1 ", last)

    def test_random_backend_reads_input_mode_except_in_the_older_programs(self):
        for program in built_programs():
            with self.subTest(program=program):
                engine = zq4.Engine(program, ("--backend=random", "--backend-opts=input_mode=1"))
                try:
                    engine.send("go nodes 1")
                    lines = engine.read_until(lambda l: l.startswith("bestmove"), 30)
                finally:
                    self.assertEqual(engine.close(), 0)
                refused = "error Unknown integer option: random.input_mode"
                self.assertEqual(refused in lines, program in OLDER, lines)


if __name__ == "__main__":
    unittest.main()
