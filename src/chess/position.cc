/*
 * Keeps a game as a list of positions, each made from the one before it by playing a move. Push
 * also records how often the new position occurred before, which Outcome uses for draws and
 * HashRecent mixes into its hash. Reset has to supply the first position before Push, Outcome or
 * HashRecent is called.
 */
#include "chess/position.h"

#include "chess/hash.h"

namespace vantal {

GamePosition::GamePosition(const Board& board, int rule50_ply, int game_ply)
    : board_(board), opponent_board_(board), rule50_ply_(rule50_ply), game_ply_(game_ply) {
  opponent_board_.SwapSides();
}

GamePosition::GamePosition(const GamePosition& parent, Move move)
    : board_(parent.board_), game_ply_(parent.game_ply_ + 1) {
  const bool reset = board_.PlayMove(move);
  // Copied between the move and the swap, so opponent_board_ shows the new position from the
  // mover's side and board_ from the side now to move.
  opponent_board_ = board_;
  board_.SwapSides();
  rule50_ply_ = reset ? 0 : parent.rule50_ply_ + 1;
}

void GameHistory::Reset(const Board& board, int rule50_ply, int game_ply) {
  positions_.clear();
  positions_.emplace_back(board, rule50_ply, game_ply);
}

void GameHistory::Push(Move move) {
  positions_.emplace_back(positions_.back(), move);
  GamePosition& last = positions_.back();
  const int n = static_cast<int>(positions_.size());
  if (last.rule50_ply() < 4) return;
  // Steps of two keep the same side to move. The nearest match is enough, as its own count covers
  // older ones; a match at i = n - 5 is 4 plies back.
  for (int i = n - 3; i >= 0; i -= 2) {
    const GamePosition& earlier = positions_[i];
    if (earlier.board() == last.board()) {
      last.SetRepetitions(earlier.repetitions() + 1, n - 1 - i);
      return;
    }
    // With a count of 0 or 1 here, the position two plies further back lies before a move that
    // reset the counter, so it cannot recur.
    if (earlier.rule50_ply() < 2) return;
  }
}

GameOutcome GameHistory::Outcome() const {
  const GamePosition& last = Last();
  const Board& board = last.board();
  // Tested before the draw limits, so a mate delivered on the 100th ply still wins.
  if (board.CountLegalMoves() == 0) {
    if (board.IsInCheck()) {
      return board.flipped() ? GameOutcome::kWhiteWon : GameOutcome::kBlackWon;
    }
    return GameOutcome::kDraw;
  }
  if (!board.HasMaterialToMate() || last.rule50_ply() >= 100 || last.game_ply() >= 450 ||
      last.repetitions() >= 2) {
    return GameOutcome::kDraw;
  }
  return GameOutcome::kUndecided;
}

std::uint64_t GameHistory::HashRecent(int count) const {
  // Seeding with the requested count separates requests that cover the same positions, such as 5
  // and 8 in a history of 3.
  std::uint64_t h = static_cast<std::uint64_t>(static_cast<std::int64_t>(count));
  const int n = static_cast<int>(positions_.size());
  for (int i = n - 1; i >= 0 && i >= n - count; --i) {
    const GamePosition& p = positions_[i];
    const Board& b = p.board();
    const std::uint64_t state = (static_cast<std::uint64_t>(b.our_king()) << 24) |
                                (static_cast<std::uint64_t>(b.their_king()) << 16) |
                                (std::uint64_t{b.castling_rights()} << 8) | (b.flipped() ? 1 : 0);
    const std::uint64_t w = HashWordList({b.ours(), b.theirs(), b.rooks_and_queens(),
                                          b.bishops_and_queens(), b.pawns_and_marker(), state});
    const std::uint64_t v =
        HashWordList({w, static_cast<std::uint64_t>(static_cast<std::int64_t>(p.repetitions()))});
    h = HashCombine(h, v);
  }
  return HashCombine(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(Last().rule50_ply())));
}

}  // namespace vantal
