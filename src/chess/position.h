#pragma once

// A game as a list of positions: repetitions, the rule-50 count, the result of
// a finished game and the key of the last positions under which the
// evaluation cache stores network results.

#include <cstdint>
#include <vector>

#include "chess/board.h"

namespace vantal {

// 0 undecided, 1 black won, 2 draw, 3 white won.
enum class GameOutcome : std::uint8_t { kUndecided = 0, kBlackWon = 1, kDraw = 2, kWhiteWon = 3 };

class GamePosition {
 public:
  // A starting position.
  GamePosition(const Board& board, int rule50_ply, int game_ply);
  // The position after `move` (of parent's side to move) has been played.
  GamePosition(const GamePosition& parent, Move move);

  // From the side to move's view.
  const Board& board() const { return board_; }
  // The same position from the other side's view.
  const Board& opponent_board() const { return opponent_board_; }
  bool is_black_to_move() const { return board_.flipped(); }
  int rule50_ply() const { return rule50_ply_; }
  // Earlier occurrences of this position: 0 the first time, 1 the second...
  int repetitions() const { return repetitions_; }
  // Plies back to the previous occurrence when repetitions() > 0, else 0.
  int cycle_length() const { return cycle_length_; }
  int game_ply() const { return game_ply_; }

  void SetRepetitions(int repetitions, int cycle_length) {
    repetitions_ = repetitions;
    cycle_length_ = cycle_length;
  }

 private:
  Board board_;
  Board opponent_board_;
  std::int32_t rule50_ply_ = 0;
  std::int32_t repetitions_ = 0;
  std::int32_t cycle_length_ = 0;
  std::int32_t game_ply_ = 0;
};

class GameHistory {
 public:
  GameHistory() = default;
  // A history holding only its starting position.
  explicit GameHistory(const GamePosition& start) { positions_.push_back(start); }

  // Drops every position and starts again from `board`.
  void Reset(const Board& board, int rule50_ply, int game_ply);
  // Appends the position after a legal move of the current side to move and
  // sets its repetition count and cycle length.
  void Push(Move move);
  // Removes the last position (the history must keep at least one).
  void Pop() { positions_.pop_back(); }
  // Keeps the first `length` positions (at least one); a longer length
  // changes nothing.
  void Trim(int length) {
    if (length < GetLength()) positions_.erase(positions_.begin() + length, positions_.end());
  }
  void Reserve(std::size_t n) { positions_.reserve(n); }

  const GamePosition& Last() const { return positions_.back(); }
  const GamePosition& GetPositionAt(int index) const { return positions_[index]; }
  int GetLength() const { return static_cast<int>(positions_.size()); }
  bool IsBlackToMove() const { return Last().is_black_to_move(); }
  const std::vector<GamePosition>& positions() const { return positions_; }

  // The result of the last position: mate and stalemate first, then the
  // draws by material, rule 50 (count >= 100), game length (ply >= 450) and
  // third occurrence.
  GameOutcome Outcome() const;
  // The key of the last `positions` positions (with their repetition counts)
  // and the last rule-50 count.
  std::uint64_t HashRecent(int positions) const;

 private:
  std::vector<GamePosition> positions_;
};

}  // namespace vantal
