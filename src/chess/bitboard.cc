/*
 * Names squares and applies board symmetries to whole sets with word-wide shifts and masks, not
 * square by square.
 */
#include "chess/bitboard.h"

namespace vantal {

std::string Square::ToText() const {
  return std::string{static_cast<char>('a' + file()), static_cast<char>('1' + rank())};
}

SquareSet TransformSquareSet(SquareSet set, BoardTransform transform) {
  if (transform & kMirrorFiles) {
    // Reverse the bits inside every byte.
    set = ((set >> 1) & 0x5555555555555555ULL) | ((set & 0x5555555555555555ULL) << 1);
    set = ((set >> 2) & 0x3333333333333333ULL) | ((set & 0x3333333333333333ULL) << 2);
    set = ((set >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((set & 0x0F0F0F0F0F0F0F0FULL) << 4);
  }
  if (transform & kMirrorRanks) set = MirrorRanks(set);
  // Swaps 4x4 quadrants, then 2x2 blocks, then single squares: a1 goes to e5, g7, h8. Must stay
  // after the mirrors: a1 with files mirrored first ends on h1, otherwise on a8.
  if (transform & kReflectDiagonal) {
    // Flip across the a8-h1 anti-diagonal with three delta swaps.
    SquareSet t = set ^ (set << 36);
    set ^= 0xf0f0f0f00f0f0f0fULL & (t ^ (set >> 36));
    t = 0xcccc0000cccc0000ULL & (set ^ (set << 18));
    set ^= t ^ (t >> 18);
    t = 0xaa00aa00aa00aa00ULL & (set ^ (set << 9));
    set ^= t ^ (t >> 9);
  }
  return set;
}

}  // namespace vantal
