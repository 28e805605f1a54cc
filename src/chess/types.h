#pragma once

// The chess vocabulary: squares, square sets, the 16-bit move, move lists and
// the board symmetries. Everything here is a pure value.

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
inline constexpr BoardTransform kMirrorFiles = 1;     // file f -> 7 - f
inline constexpr BoardTransform kMirrorRanks = 2;     // rank r -> 7 - r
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

// A 16-bit move, always from the side to move's view (a black move has both
// ranks mirrored). Bits 0-5 to-square, 6-11 from-square, 12-14 promotion.
// Castling is the king moving onto its own rook's square ("e1h1"). The all-zero
// move stands for no move.
class Move {
 public:
  enum class Promotion : std::uint8_t { kNone = 0, kQueen = 1, kRook = 2, kBishop = 3, kKnight = 4 };

  constexpr Move() = default;
  constexpr Move(Square from, Square to, Promotion promotion = Promotion::kNone)
      : data_(static_cast<std::uint16_t>(int(to) | (int(from) << 6) |
                                         (static_cast<int>(promotion) << 12))) {}
  static constexpr Move FromRaw(std::uint16_t raw) {
    Move m;
    m.data_ = raw;
    return m;
  }

  constexpr std::uint16_t raw() const { return data_; }
  constexpr Square to() const { return Square(data_ & 63); }
  constexpr Square from() const { return Square((data_ >> 6) & 63); }
  constexpr Promotion promotion() const { return static_cast<Promotion>((data_ >> 12) & 7); }
  constexpr bool is_null() const { return data_ == 0; }
  // Both ranks mirrored, promotion kept: turns a move between white's and
  // black's view.
  constexpr Move Mirrored() const { return FromRaw(data_ ^ 0x0E38); }

  constexpr bool operator==(const Move&) const = default;

  // From-square, to-square and a lower-case promotion letter: "e7e8q".
  // A promotion field of 5 to 7 gives "Error!".
  std::string ToUciText() const;
  // Reads UCI text; with black_to_move the ranks are mirrored into black's
  // view. Castling is not converted. Throws Exception "Bad move: <text>" for a
  // text of another length than 4 or 5, squares off the board or a fifth
  // character other than q, r, b, n (either case).
  static Move FromText(std::string_view text, bool black_to_move);

 private:
  std::uint16_t data_ = 0;
};

// An ordered list of moves of any length: principal variations, game moves.
using MoveVector = std::vector<Move>;

// A move list of fixed capacity that lives on the stack: what the move
// generator returns, so that generating moves never allocates. The capacity
// bounds the moves of any board with the material a game can reach (nine
// queens, two rooks, two bishops, two knights, a king and castling: 323), which
// the FEN reader enforces; the most any real position has is 218.
class MoveList {
 public:
  static constexpr std::size_t kCapacity = 336;

  constexpr MoveList() = default;

  void push_back(Move move) {
    assert(size_ < kCapacity);
    moves_[size_++] = move;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  void resize(std::size_t n) {
    assert(n <= size_);
    size_ = static_cast<std::uint16_t>(n);
  }
  Move& operator[](std::size_t i) { return moves_[i]; }
  const Move& operator[](std::size_t i) const { return moves_[i]; }
  Move* begin() { return moves_.data(); }
  Move* end() { return moves_.data() + size_; }
  const Move* begin() const { return moves_.data(); }
  const Move* end() const { return moves_.data() + size_; }
  Move* data() { return moves_.data(); }
  const Move* data() const { return moves_.data(); }

  MoveVector ToVector() const { return MoveVector(begin(), end()); }
  operator MoveVector() const { return ToVector(); }  // NOLINT

 private:
  std::array<Move, kCapacity> moves_;
  std::uint16_t size_ = 0;
};

}  // namespace vantal
