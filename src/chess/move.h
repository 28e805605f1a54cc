#pragma once

// The 16-bit move and move lists. Pure values.

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chess/bitboard.h"

namespace vantal {

// A 16-bit move, always from the side to move's view (a black move has both
// ranks mirrored). Bits 0-5 to-square, 6-11 from-square, 12-14 promotion.
// Castling is the king moving onto its own rook's square ("e1h1"). The all-zero
// move stands for no move.
class Move {
 public:
  enum class Promotion : std::uint8_t {
    kNone = 0,
    kQueen = 1,
    kRook = 2,
    kBishop = 3,
    kKnight = 4
  };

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
