#pragma once

// Squares, square sets and the board symmetries. Pure values.

#include <bit>
#include <cstdint>
#include <string>

namespace vantal {

// A square: rank * 8 + file, a1 = 0, b1 = 1, h1 = 7, a2 = 8, h8 = 63.
// Converts to and from int freely so that it can index tables and shift bits.
class Square {
 public:
  constexpr Square() = default;
  constexpr Square(int index) : index_(static_cast<std::uint8_t>(index)) {}  // NOLINT
  static constexpr Square FromFileRank(int file, int rank) { return Square(rank * 8 + file); }

  constexpr operator int() const { return index_; }  // NOLINT
  constexpr int index() const { return index_; }
  constexpr int file() const { return index_ & 7; }
  constexpr int rank() const { return index_ >> 3; }
  // The same file on rank 7 - rank.
  constexpr Square Mirrored() const { return Square(index_ ^ 56); }

  // File letter then rank digit: "e4".
  std::string ToText() const;

 private:
  std::uint8_t index_ = 0;
};

// A set of squares: bit n stands for Square n (bit 0 a1; one byte is one rank,
// the a-file in its lowest bit). Walked from the lowest bit upwards.
using SquareSet = std::uint64_t;

constexpr SquareSet SquareBit(int square) { return SquareSet{1} << square; }
constexpr bool Contains(SquareSet set, int square) { return (set >> square) & 1; }
constexpr int PopCount(SquareSet set) { return std::popcount(set); }
// The lowest square of a non-empty set.
constexpr Square LowestSquare(SquareSet set) { return Square(std::countr_zero(set)); }
// Removes the lowest square of a non-empty set and returns it.
constexpr Square PopLowestSquare(SquareSet& set) {
  const Square s = LowestSquare(set);
  set &= set - 1;
  return s;
}
// Rank r becomes rank 7 - r (a byte swap).
constexpr SquareSet MirrorRanks(SquareSet set) { return __builtin_bswap64(set); }

inline constexpr SquareSet kRank1 = 0x00000000000000FFULL;
inline constexpr SquareSet kRank8 = 0xFF00000000000000ULL;
inline constexpr SquareSet kRanks2To7 = 0x00FFFFFFFFFFFF00ULL;
inline constexpr SquareSet kFileA = 0x0101010101010101ULL;
inline constexpr SquareSet kLightSquares = 0x55aa55aa55aa55aaULL;
inline constexpr SquareSet kDarkSquares = 0xaa55aa55aa55aa55ULL;

// Calls fn(Square) for every square of the set, lowest first.
template <typename Fn>
constexpr void ForEachSquare(SquareSet set, Fn&& fn) {
  while (set) fn(PopLowestSquare(set));
}

// A symmetry of the board, three flag bits applied in the order 1, 2, 4.
using BoardTransform = int;
inline constexpr BoardTransform kNoTransform = 0;
inline constexpr BoardTransform kMirrorFiles = 1;      // file f -> 7 - f
inline constexpr BoardTransform kMirrorRanks = 2;      // rank r -> 7 - r
inline constexpr BoardTransform kReflectDiagonal = 4;  // across a8-h1: (r, f) -> (7 - f, 7 - r)

constexpr Square TransformSquare(Square square, BoardTransform transform) {
  int s = square;
  if (transform & kMirrorFiles) s ^= 7;
  if (transform & kMirrorRanks) s ^= 56;
  if (transform & kReflectDiagonal) s = 63 - (s & 7) * 8 - (s >> 3);
  return Square(s);
}

// The same symmetry applied to every square of a set.
SquareSet TransformSquareSet(SquareSet set, BoardTransform transform);

}  // namespace vantal
