"""Whole games with clocks: two instances of the engine against each other, and
the engine against stockfish at its lowest level. The driver checks every move
for legality (stockfish as the rules oracle), keeps both clocks and ends the
game at mate, stalemate, the 50-move rule, threefold repetition or bare kings.
No crash, no illegal move, no loss on time with the default move overhead."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zq4  # noqa: E402
from test_engine_go import needs_search  # noqa: E402

# A fast time control: base and increment per side, in ms.
BASE_MS = 2000
INCREMENT_MS = 50
# Random evaluations can wander for a long time; a game that reaches this many
# plies is adjudicated a draw.
MAX_PLIES = 200


def bare_kings(fen):
    pieces = fen.split()[0]
    return all(c in "Kk/12345678" for c in pieces)


class Player:
    def __init__(self, name, process, go_extra=""):
        self.name = name
        self.process = process
        self.go_extra = go_extra


def new_engine_player(name):
    engine = zq4.Engine(args=("--backend=random", "--threads=1", "--nncache=20000"))
    engine.command("uci", "uciok")
    engine.send("ucinewgame")
    engine.isready()
    return Player(name, engine)


def new_stockfish_player():
    sf = zq4.Process([zq4.STOCKFISH])
    sf.send("uci")
    sf.read_until(lambda l: l == "uciok")
    sf.send("setoption name Skill Level value 0")
    sf.send("setoption name Threads value 1")
    sf.send("ucinewgame")
    sf.send("isready")
    sf.read_until(lambda l: l == "readyok")
    return Player("stockfish", sf, go_extra=" nodes 2000")


def play_game(test, rules, white, black):
    """Plays one game; returns its result text and its moves."""
    moves = []
    clocks = [BASE_MS, BASE_MS]
    seen = {}
    players = [white, black]
    while True:
        fen, in_check = rules.describe(None, moves)
        key = " ".join(fen.split()[:4])
        seen[key] = seen.get(key, 0) + 1
        legal = rules.legal_moves(None, moves)
        if not legal:
            return ("checkmate" if in_check else "stalemate"), moves
        if seen[key] >= 3:
            return "repetition", moves
        if int(fen.split()[4]) >= 100:
            return "fifty moves", moves
        if bare_kings(fen):
            return "bare kings", moves
        if len(moves) >= MAX_PLIES:
            return "adjudicated", moves

        side = len(moves) % 2
        player = players[side]
        proc = player.process
        proc.send("position startpos" + (" moves " + " ".join(moves) if moves else ""))
        if player.name != "stockfish":
            # The clock runs from the position command by default; isready
            # restarts it, as an interface that waits for readyok would.
            proc.send("isready")
            proc.read_until(lambda l: l == "readyok")
        start = time.monotonic()
        proc.send("go wtime %d btime %d winc %d binc %d%s" %
                  (clocks[0], clocks[1], INCREMENT_MS, INCREMENT_MS, player.go_extra))
        lines = proc.read_until(lambda l: l.startswith("bestmove"), timeout=clocks[side] / 1000 + 5)
        used_ms = (time.monotonic() - start) * 1000
        move = lines[-1].split()[1]
        test.assertIn(move, legal, "%s played an illegal move after %s" % (player.name, moves))
        if player.name != "stockfish":
            clocks[side] -= used_ms
            test.assertGreater(clocks[side], 0, "%s lost on time after %s" % (player.name, moves))
            clocks[side] += INCREMENT_MS
        moves.append(move)


@needs_search
class Games(zq4.RulesTestCase):
    def check_still_running(self, *players):
        for player in players:
            player.process.send("isready")
            player.process.read_until(lambda l: l == "readyok")

    def finish(self, *players):
        for player in players:
            status = player.process.close()
            if player.name != "stockfish":
                self.assertEqual(status, 0, "%s ended with status %s" % (player.name, status))

    def test_engine_against_engine(self):
        white, black = new_engine_player("white"), new_engine_player("black")
        try:
            result, moves = play_game(self, self.rules, white, black)
            self.check_still_running(white, black)
        finally:
            self.finish(white, black)
        print("\nengine against engine: %s after %d plies" % (result, len(moves)), file=sys.stderr)
        self.assertIn(result, ("checkmate", "stalemate", "repetition", "fifty moves", "bare kings",
                               "adjudicated"))

    def test_engine_against_stockfish(self):
        engine, sf = new_engine_player("engine"), new_stockfish_player()
        try:
            result, moves = play_game(self, self.rules, sf, engine)
            self.check_still_running(engine)
        finally:
            self.finish(engine, sf)
        print("\nengine against stockfish: %s after %d plies" % (result, len(moves)), file=sys.stderr)
        self.assertTrue(result)


if __name__ == "__main__":
    unittest.main()
