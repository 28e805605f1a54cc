#pragma once

// The 1858 moves in the network's policy order and the map from a move to its
// index there. Both are constant-initialised (computed at compile time), so
// they are complete before any code runs, static initialisers of other files
// included, and any thread may read them without locking.

#include <array>
#include <cstdint>
#include <memory>

#include "chess/bitboard.h"
#include "chess/move.h"

namespace vantal {

inline constexpr int kPolicySize = 1858;

// Moves from white's view: entries 0-1791 every queen-line or knight move by
// from-square then to-square, 1792-1857 the promotions to queen, rook and
// bishop from rank 7 to rank 8. A knight promotion shares the plain move's
// index.
extern const std::array<Move, kPolicySize> PolicyMoveTable;

// 16384 entries, key (promotion * 64 + from) * 64 + to with a knight
// promotion counted as none; unfilled keys hold 0.
using PolicyIndexMapType = std::array<std::uint16_t, 16384>;
extern const PolicyIndexMapType PolicyIndexMap;

// A fresh zero-filled map, for code that builds maps of its own.
std::unique_ptr<PolicyIndexMapType> AllocatePolicyIndexMap();

// The index of the move after the board symmetry `transform` (the one the
// input encoder applied), 0..1857. A move no entry fills gives 0.
inline std::uint16_t MoveToPolicyIndex(Move move, BoardTransform transform = kNoTransform) {
  int promotion = static_cast<int>(move.promotion());
  if (promotion == static_cast<int>(Move::Promotion::kKnight)) promotion = 0;
  int from = move.from();
  int to = move.to();
  if (transform != kNoTransform) {
    from = TransformSquare(from, transform);
    to = TransformSquare(to, transform);
  }
  return PolicyIndexMap[(promotion * 64 + from) * 64 + to];
}

}  // namespace vantal
