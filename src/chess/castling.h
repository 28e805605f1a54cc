#pragma once

// The two notations of castling. Inside the engine (legal moves, tree edges,
// search results) castling is the king taking its own rook ("e1h1"); the UCI
// standard notation writes the king's two-square move ("e1g1"). Every move
// read from a GUI goes through CastlingAsKingTakesRook and every move shown
// in standard notation through CastlingAsKingTwoSquares, so that both
// directions follow one rule.
//
// Both work in the board's view (the side to move's, mirrored for black) and
// return any other move unchanged. Neither checks legality.

#include "chess/board.h"
#include "chess/move.h"
#include "utils/optionspec.h"

namespace vantal {

// "UCI_Chess960": castling moves are shown as the king taking its rook
// (declared by the UCI engine and by self-play).
extern const OptionSpec kUciChess960Id;

// With the mover's king on e1, e1g1 becomes e1h1 and e1c1 becomes e1a1 when
// the target square holds none of the mover's pieces (when it does, the move
// already is the king taking a rook there, as in a Chess960 start). A move
// with a promotion is never castling.
Move CastlingAsKingTakesRook(const Board& board, Move move);

// The reverse: with the mover's king on e1, the king taking its own piece on
// h1 becomes e1g1 and on a1 becomes e1c1. Castling from other king or rook
// squares (Chess960 starts) stays in the king-takes-rook form, which is the
// only way to write it.
Move CastlingAsKingTwoSquares(const Board& board, Move move);

}  // namespace vantal
