/*
 * Turns a game history into the network's 112 input planes. Up to eight positions, newest first,
 * fill 13 planes each (0 to 103), followed by castling and en passant or side-to-move planes, the
 * fifty-move counter and constant planes. The transformed formats also pick a board symmetry from
 * the current position alone and apply it to all steps at the end, so the whole history stays in
 * one orientation. Squares are numbered rank * 8 + file, which the bitboard helpers rely on.
 */
#include "neural/encoder.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <string>

#include "chess/board.h"
#include "chess/position.h"
#include "utils/exception.h"

namespace vantal {

// An empty `accepted` list rejects every format.
bool IsSupportedInputFormat(int format, std::span<const int> accepted) {
  return std::find(accepted.begin(), accepted.end(), format) != accepted.end();
}

void RequireSupportedInputFormat(int format, std::span<const int> accepted) {
  if (!IsSupportedInputFormat(format, accepted)) {
    throw Exception("Unsupported input plane encoding " + std::to_string(format));
  }
}

// Maps file f to 7 - f on each rank. For example b1 (bit 1) moves to bit 0, then bit 2, then bit
// 6, which is g1.
uint64_t MirrorFilesBitboard(uint64_t mask) {
  // Swap neighbouring bits, then pairs, then nibbles, within each byte.
  mask = ((mask >> 1) & 0x5555555555555555ULL) | ((mask & 0x5555555555555555ULL) << 1);
  mask = ((mask >> 2) & 0x3333333333333333ULL) | ((mask & 0x3333333333333333ULL) << 2);
  mask = ((mask >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((mask & 0x0F0F0F0F0F0F0F0FULL) << 4);
  return mask;
}

// Each byte is one rank, so reversing the bytes swaps rank 1 with rank 8 and so on, leaving files
// alone.
uint64_t MirrorRanksBitboard(uint64_t mask) { return __builtin_bswap64(mask); }

// Reflects across the h1-a8 diagonal: (file, rank) becomes (7 - rank, 7 - file), so a1 goes to h8,
// h3 to f1, and h1 stays. Applying it twice restores the mask.
uint64_t TransposeBitboard(uint64_t mask) {
  // Three masked exchanges: 4x4 blocks, 2x2 blocks, single squares.
  constexpr uint64_t k1 = 0xAA00AA00AA00AA00ULL;
  constexpr uint64_t k2 = 0xCCCC0000CCCC0000ULL;
  constexpr uint64_t k4 = 0xF0F0F0F00F0F0F0FULL;
  uint64_t t = mask ^ (mask << 36);
  mask ^= k4 & (t ^ (mask >> 36));
  t = k2 & (mask ^ (mask << 18));
  mask ^= t ^ (t >> 18);
  t = k1 & (mask ^ (mask << 9));
  mask ^= t ^ (t >> 9);
  return mask;
}

// The order is part of the meaning: the transpose acts on the already mirrored board, so a3 with
// transform 5 goes to h3 and then f1. Undoing a combined transform needs the steps in reverse
// order.
uint64_t TransformBitboard(uint64_t mask, int transform) {
  if (transform & 1) mask = MirrorFilesBitboard(mask);
  if (transform & 2) mask = MirrorRanksBitboard(mask);
  if (transform & 4) mask = TransposeBitboard(mask);
  return mask;
}

// Compares the mirrored mask with its transpose, ignoring bit 4 of `transform`. A negative result
// means the untransposed form is smaller.
int CompareTransformed(uint64_t mask, int transform) {
  const uint64_t x = TransformBitboard(mask, transform & 3);
  const uint64_t y = TransposeBitboard(x);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Brings our king to one of ten squares, the triangle e1-h1-e4, when neither castling rights nor
// pawns forbid it. A king on b6 mirrors to g6 (1), then g3 (2); 6 + 2 > 7 adds the transpose,
// giving 7.
int SelectBoardTransform(const Board& board) {
  if (board.castling_rights() != 0) return 0;
  int transform = 0;
  int file = board.our_king().file();
  int rank = board.our_king().rank();
  if (file < 4) {
    transform |= 1;
    file = 7 - file;
  }
  // Pawns move along files, so only the left-right mirror keeps their direction; the other two
  // symmetries need a pawnless board.
  if (board.pawns() != 0) return transform;
  if (rank >= 4) {
    transform |= 2;
    rank = 7 - rank;
  }
  if (file + rank > 7) return transform | 4;
  if (file + rank < 7) return transform;
  // The king is on the diagonal (h1, g2, f3, e4): reflect when that makes the
  // first differing piece set the smaller number.
  const uint64_t sets[] = {
      board.ours() | board.theirs(),
      board.ours(),
      board.kings(),
      board.queens(),
      board.rooks(),
      board.knights(),
      board.bishops(),
  };
  // The first set that is not symmetric decides. If all tie, the transpose would leave the board
  // unchanged, so either answer gives the same planes.
  for (const uint64_t set : sets) {
    const int order = CompareTransformed(set, transform);
    if (order < 0) return transform;
    if (order > 0) return transform | 4;
  }
  return transform;
}

namespace {

constexpr uint64_t kAllSquares = ~uint64_t{0};

bool IsTransformedFormat(int format) {
  return format == kInput112Transformed || format == kInput112TransformedR50Scaled ||
         format == kInput112TransformedR50ScaledStm;
}

// Planes 0..11 of a history step: our six piece kinds, then theirs, from b
// (whose "ours" is the current side to move; see EncodeInputPlanes).
void WritePieces(const Board& b, EncodedPlane* step) {
  const uint64_t sides[2] = {b.ours(), b.theirs()};
  const uint64_t kings[2] = {uint64_t{1} << b.our_king(), uint64_t{1} << b.their_king()};
  for (int side = 0; side < 2; ++side) {
    EncodedPlane* planes = step + 6 * side;
    planes[0].mask = sides[side] & b.pawns();
    planes[1].mask = sides[side] & b.knights();
    planes[2].mask = sides[side] & b.bishops();
    planes[3].mask = sides[side] & b.rooks();
    planes[4].mask = sides[side] & b.queens();
    planes[5].mask = kings[side];
  }
}

// Planes 104..108 by format; `c` is the current board.
void WriteStatePlanes(int format, const Board& c, EncodedPlanes& planes) {
  if (format == kInputClassical112Plane) {
    if (c.we_can_castle_queenside()) planes[104].mask = kAllSquares;
    if (c.we_can_castle_kingside()) planes[105].mask = kAllSquares;
    if (c.they_can_castle_queenside()) planes[106].mask = kAllSquares;
    if (c.they_can_castle_kingside()) planes[107].mask = kAllSquares;
  } else {
    // The castling rook's square: on our first rank for us, on rank 8 for them.
    const uint64_t queen_rook = uint64_t{1} << c.queenside_rook_file();
    const uint64_t king_rook = uint64_t{1} << c.kingside_rook_file();
    // Both sides share a plane here: a rook file of 0 sets bit 0 for us and bit 56 for them.
    // Planes 106 and 107 are not written in these formats.
    planes[104].mask = (c.we_can_castle_queenside() ? queen_rook : 0) |
                       (c.they_can_castle_queenside() ? queen_rook << 56 : 0);
    planes[105].mask = (c.we_can_castle_kingside() ? king_rook : 0) |
                       (c.they_can_castle_kingside() ? king_rook << 56 : 0);
  }
  if (IsTransformedFormat(format)) {
    planes[108].mask = c.en_passant();
  } else if (c.flipped()) {
    planes[108].mask = kAllSquares;
  }
}

}  // namespace

EncodedPlanes EncodeInputPlanes(int format, const GameHistory& history, int fill,
                                int* transform_out) {
  RequireSupportedInputFormat(format);
  // Checked only in builds with assertions; Last() and the index arithmetic below rely on a
  // non-empty history.
  assert(history.GetLength() > 0);
  EncodedPlanes planes = NewEncodedPlanes();
  const GamePosition& current = history.Last();
  const Board& c = current.board();
  const bool transformed = IsTransformedFormat(format);
  const int transform = transformed ? SelectBoardTransform(c) : 0;

  WriteStatePlanes(format, c, planes);
  planes[109].mask = kAllSquares;
  // The counter goes into the plane's value rather than its mask: 50 plies are stored as 0.5 in
  // the scaled formats and as 50 in the others.
  planes[109].value =
      (format == kInput112TransformedR50Scaled || format == kInput112TransformedR50ScaledStm)
          ? static_cast<float>(current.rule50_ply()) / 100.0f
          : static_cast<float>(current.rule50_ply());
  if (format == kInput112TransformedR50ScaledStm && c.flipped()) planes[110].mask = kAllSquares;
  planes[111].mask = kAllSquares;

  const int n = history.GetLength();
  int idx = n - 1;
  bool flip = false;
  for (int j = 0; j < 8; ++j) {
    const GamePosition& p = history.GetPositionAt(idx < 0 ? 0 : idx);
    // The side to move alternates between positions, so every second step back takes the
    // opponent's view to keep "ours" the current side throughout.
    const Board& b = flip ? p.opponent_board() : p.board();
    if (transformed) {
      // Older positions with other castling rights or a pending en passant capture end the
      // history; the remaining steps keep no pieces. The newest step passes both tests.
      if (b.castling_rights() != c.castling_rights()) break;
      if (idx != n - 1 && b.en_passant() != 0) break;
    }
    if (idx < 0) {
      // A step before the game's first position.
      if (fill == kFillNo) break;
      if (fill == kFillFenOnly && history.GetPositionAt(0).board() == kStartposBoard) break;
      if (fill != kFillFenOnly && fill != kFillAlways) break;
    }
    EncodedPlane* step = &planes[13 * j];
    WritePieces(b, step);
    if (p.repetitions() >= 1) step[12].mask = kAllSquares;
    if (idx < 0 && b.en_passant() != 0) {
      // Show the pawn that made the double step on its starting square.
      const uint64_t marker = b.en_passant();
      const int file = std::countr_zero(marker) & 7;
      // A marker on rank 1 means our pawn, otherwise theirs. For e8 (bit 60, file 4) their pawn is
      // removed from e5 (bit 36) and put on e7 (bit 52). Transformed formats never get here, as
      // the en passant test above has already stopped them.
      if (marker & 0xFFULL) {
        step[0].mask = (step[0].mask & ~(uint64_t{1} << (24 + file))) | (uint64_t{1} << (8 + file));
      } else {
        step[6].mask =
            (step[6].mask & ~(uint64_t{1} << (32 + file))) | (uint64_t{1} << (48 + file));
      }
    }
    // A zero counter marks an irreversible move, so nothing older can recur; the test follows the
    // writing so that this position itself is kept.
    if (transformed && p.rule50_ply() == 0) break;
    // No toggle at index 0 or below: filler steps repeat the first position from the same side as
    // its real step.
    if (idx > 0) flip = !flip;
    --idx;
  }

  if (transform != 0) {
    // Empty and full masks look the same under every symmetry and are skipped. Planes 109 to 111
    // are left out for that reason too.
    for (int i = 0; i <= 108; ++i) {
      const uint64_t mask = planes[i].mask;
      if (mask != 0 && mask != kAllSquares) planes[i].mask = TransformBitboard(mask, transform);
    }
  }
  // The out pointer is optional; it receives 0 for formats that are not transformed.
  if (transform_out) *transform_out = transform;
  return planes;
}

}  // namespace vantal
