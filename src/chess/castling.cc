/*
 * Translates a king move from e1 between the two notations by its target square. An own piece
 * there marks the king-takes-rook form, its absence the two-square form, so each function rewrites
 * just one form.
 */
#include "chess/castling.h"

namespace vantal {

const OptionSpec kUciChess960Id{"chess960", "UCI_Chess960",
                                "Castling moves are encoded as \"king takes rook\"."};
namespace {

constexpr Square kA1 = 0;
constexpr Square kC1 = 2;
constexpr Square kE1 = 4;
constexpr Square kG1 = 6;
constexpr Square kH1 = 7;

// Squares are in the mover's view, so a black king on e8 counts as e1 here.
bool IsKingMoveFromE1(const Board& board, Move move) {
  return board.our_king() == kE1 && move.from() == kE1 &&
         move.promotion() == Move::Promotion::kNone;
}

}  // namespace

Move CastlingAsKingTakesRook(const Board& board, Move move) {
  if (!IsKingMoveFromE1(board, move) || Contains(board.ours(), move.to())) return move;
  if (move.to() == kG1) return Move(kE1, kH1);
  if (move.to() == kC1) return Move(kE1, kA1);
  return move;
}

Move CastlingAsKingTwoSquares(const Board& board, Move move) {
  if (!IsKingMoveFromE1(board, move) || !Contains(board.ours(), move.to())) return move;
  if (move.to() == kH1) return Move(kE1, kG1);
  if (move.to() == kA1) return Move(kE1, kC1);
  return move;
}

}  // namespace vantal
