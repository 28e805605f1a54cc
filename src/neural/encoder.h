#pragma once

#include <cstdint>
#include <span>

#include "neural/network.h"

namespace vantal {

class Board;
class GameHistory;

// Input formats: the `input` field of the weights' network format.
inline constexpr int kInputClassical112Plane = 1;
inline constexpr int kInput112WithCastlingPlane = 2;
inline constexpr int kInput112Transformed = 3;
inline constexpr int kInput112TransformedR50Scaled = 4;
inline constexpr int kInput112TransformedR50ScaledStm = 132;
// Every input format the encoder knows.
inline constexpr int kAllInputFormats[] = {kInputClassical112Plane, kInput112WithCastlingPlane,
                                           kInput112Transformed, kInput112TransformedR50Scaled,
                                           kInput112TransformedR50ScaledStm};

// History fill: whether steps before the game's first position repeat it.
inline constexpr int kFillNo = 0;       // never
inline constexpr int kFillFenOnly = 1;  // only when the game did not begin at the start position
inline constexpr int kFillAlways = 2;   // always

// Whether the format is one of `accepted` (a program may accept fewer formats
// than the encoder knows; see NetworkProfile::input_formats).
bool IsSupportedInputFormat(int format, std::span<const int> accepted = kAllInputFormats);
// Throws Exception "Unsupported input plane encoding <format>" unless supported.
void RequireSupportedInputFormat(int format, std::span<const int> accepted = kAllInputFormats);

// The 112 input planes of the history's last position for `format`.
//
// Planes 0..103: eight history steps j = 0 (current) .. 7, step j in planes
// 13j .. 13j + 12: our pawns, knights, bishops, rooks, queens, king, then
// theirs, then a plane that is full when that position had occurred before.
// "Our" is always the side to move in the current position. Unwritten steps
// stay empty.
// Planes 104..111, by format:
//   104/105  format 1: full if we may castle queen / king side.
//            formats 2+: the castling rook's square on rank 1 if we may, on
//            rank 8 if they may (queen side in 104, king side in 105).
//   106/107  format 1: full if they may castle queen / king side; else empty.
//   108      formats 1, 2: full if black is to move; formats 3+: the
//            en-passant marker squares of the current board.
//   109      full; value = rule-50 count (formats 1..3) or count / 100 (4, 132).
//   110      format 132: full if black is to move; else empty.
//   111      full.
// Formats 3, 4 and 132 transform the board by SelectBoardTransform and cut the
// history at the last capture or pawn move, at a change of castling rights and
// before an earlier position with an en-passant marker.
//
// The transform used (0 for formats 1 and 2) is written to *transform_out when
// given; map legal moves with MoveToPolicyIndex(move, that transform). Throws
// Exception "Unsupported input plane encoding <format>" for other formats. The
// history must hold at least one position. A pure function: threads may encode
// concurrently, each with its own history.
EncodedPlanes EncodeInputPlanes(int format, const GameHistory& history, int fill,
                                int* transform_out = nullptr);

// The symmetry that normalises the board for the transformed formats: 0 when a
// castling right exists; our king onto files e..h (flag 1); without pawns also
// onto ranks 1..4 (flag 2) and below the a8-h1 diagonal (flag 4), ties on the
// diagonal broken by CompareTransformed over the piece sets.
int SelectBoardTransform(const Board& board);

// Mask operations on square sets (bit n = square n).
// File f becomes 7 - f: the bits of every byte reversed.
uint64_t MirrorFilesBitboard(uint64_t mask);
// Rank r becomes 7 - r: the bytes reversed.
uint64_t MirrorRanksBitboard(uint64_t mask);
// Reflection across the a8-h1 diagonal: square (r, f) goes to (7 - f, 7 - r).
uint64_t TransposeBitboard(uint64_t mask);
// Applies transform flags 1, 2 and 4, in that order.
uint64_t TransformBitboard(uint64_t mask, int transform);

// x = mask with flags 1 and 2 of `transform` applied (flag 4 ignored), y =
// TransposeBitboard(x): -1 if x < y, 1 if x > y, 0 if equal (unsigned).
int CompareTransformed(uint64_t mask, int transform);

}  // namespace vantal
