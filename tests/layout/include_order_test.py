#!/usr/bin/env python3
"""The include-order check on small made-up trees: what it lets through and what
it reports. Run by ctest; standard library only."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_order  # noqa: E402

README = """# Floors
| Floor | Folders | Includes |
|---|---|---|
| 1 | `utils/` | nothing of ours |
| 2 | `chess/` | the floors below |
| 3 | `neural/` | the floors below |
| 4 | `proto/` | the floors below |
| 5 | `neural/blas/`, `neural/dx/` | only `utils/`, `neural/` |
| 6 | `mcts/` | the floors below |
| 7 | `src/` itself | the floors below |
"""

# A tree that follows the table; each case below adds or replaces files.
GOOD = {
    "src/utils/text.h": '#include <string>\n#include "text_impl.h"\n',
    "src/utils/text_impl.h": "",
    "src/chess/board.h": '#include "utils/text.h"\n',
    "src/neural/network.h": '#include "chess/board.h"\n#include "generated/net.pb.h"\n',
    "src/neural/blas/gemm.h": '#include "neural/network.h"\n#include "utils/text.h"\n',
    "src/neural/dx/shaders/table.h": '#include "neural/dx/dx.h"\n',
    "src/neural/dx/dx.h": '#include "neural/network.h"\n',
    "proto/parser.h": '#include "neural/network.h"\n',
    "src/mcts/node.h": '#include "chess/board.h"\n// #include "main.h" in a comment\n',
    "src/main.cc": '#include "mcts/node.h"\n#include "parser.h"\n',
}

CASES = [
    # (what, files added to GOOD, the problems expected, as text pieces)
    ("the good tree", {}, []),
    ("an include one floor up", {"src/chess/pos.h": '#include "neural/network.h"\n'},
     ["src/chess/pos.h:1: includes neural/network.h: src/neural/ (floor 3) from src/chess/"]),
    ("an include of the top level from a folder",
     {"src/mcts/tree.h": '\n  #  include "main.h"\n', "src/main.h": ""},
     ["src/mcts/tree.h:2: includes main.h: src/ (floor 7)"]),
    ("two folders on one floor", {"src/neural/blas/x.h": '#include "neural/dx/dx.h"\n'},
     ["src/neural/blas/x.h:1: includes neural/dx/dx.h: src/neural/dx/ (floor 5)"]),
    ("a floor below that a row with only does not name",
     {"src/neural/blas/x.h": '#include "chess/board.h"\n'},
     ["src/neural/blas/x.h:1: includes chess/board.h: src/neural/blas/ includes only"]),
    ("a subfolder counts as its listed parent",
     {"src/neural/dx/shaders/bad.h": '#include "mcts/node.h"\n'},
     ["src/neural/dx/shaders/bad.h:1: includes mcts/node.h: src/mcts/ (floor 6) from "
      "src/neural/dx/"]),
    ("a folder with sources and no row", {"src/selfplay/game.h": '#include "mcts/node.h"\n'},
     ["src/selfplay/: a folder with sources and no row"]),
]


def make_tree(root, files):
    for path, text in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            f.write(text)


class IncludeOrderTest(unittest.TestCase):
    def test_cases(self):
        for what, added, expected in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                make_tree(root, {**GOOD, **added, "src/README.md": README})
                problems = include_order.check(root)
                self.assertEqual(len(problems), len(expected), problems)
                for problem, piece in zip(sorted(problems), expected):
                    self.assertIn(piece, problem)

    def test_a_readme_without_the_table_is_refused(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {**GOOD, "src/README.md": "# Source folders\n"})
            with self.assertRaises(ValueError):
                include_order.check(root)


if __name__ == "__main__":
    unittest.main()
