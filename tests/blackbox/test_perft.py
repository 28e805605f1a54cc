"""build/perft against the shared perft files and a file with wrong counts."""

import os
import subprocess
import sys
import tempfile

BUILD = os.environ.get("ZQ4_BUILD_DIR", "build")
TESTDATA = os.environ.get(
    "ZQ4_TESTDATA_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testdata"))
PERFT = os.path.join(BUILD, "perft")


def run(*args):
    return subprocess.run([PERFT, *args], capture_output=True, text=True, timeout=300)


def main():
    failures = []

    result = run(os.path.join(TESTDATA, "perft/tricky.perft"))
    if result.returncode != 0 or result.stdout.strip().splitlines()[-1] != "19 passed, 0 failed":
        failures.append("tricky.perft: %r %r" % (result.returncode, result.stdout))

    result = run(os.path.join(TESTDATA, "perft/chess960.perft"), "3")
    if result.returncode != 0 or result.stdout.strip() != "960 passed, 0 failed":
        failures.append("chess960.perft 3: %r %r" % (result.returncode, result.stdout))

    with tempfile.NamedTemporaryFile("w", suffix=".perft", delete=False) as f:
        f.write("# counts of which two are wrong\n"
                "id good\nepd rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -\n"
                "perft 1 20\nperft 2 400\nperft 3 8902\n\n"
                "id wrong\nepd rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -\n"
                "perft 1 20\nperft 2 401\nperft 3 8903\n\n"
                "id badfen\nepd rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq e4\n"
                "perft 1 20\n")
        name = f.name
    try:
        result = run(name)
        expected = [
            "wrong depth 2 expected 401 got 400",
            "badfen Bad fen string: rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq e4"
            " wrong en passant rank",
            "1 passed, 2 failed",
        ]
        if result.returncode == 0 or result.stdout.strip().splitlines() != expected:
            failures.append("wrong counts: %r %r" % (result.returncode, result.stdout))
        # Below the first wrong depth the position passes.
        result = run(name, "1")
        if result.returncode == 0 or result.stdout.strip().splitlines()[-1] != "2 passed, 1 failed":
            failures.append("maxdepth 1: %r %r" % (result.returncode, result.stdout))
    finally:
        os.unlink(name)

    for f in failures:
        print("FAIL", f)
    print("%d passed, %d failed" % (4 - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
