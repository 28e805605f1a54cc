#include "neural/encoder.h"

#include <algorithm>
#include <bit>
#include <string>

#include "utils/edition.h"
#include "utils/exception.h"

namespace vantal {

bool IsSupportedInputFormat(int format) {
  const auto formats = CurrentEdition().input_formats;
  return std::find(formats.begin(), formats.end(), format) != formats.end();
}

void RequireSupportedInputFormat(int format) {
  if (!IsSupportedInputFormat(format)) {
    throw Exception("Unsupported input plane encoding " + std::to_string(format));
  }
}

uint64_t MirrorFilesBitboard(uint64_t mask) {
  // Swap neighbouring bits, then pairs, then nibbles, within each byte.
  mask = ((mask >> 1) & 0x5555555555555555ULL) | ((mask & 0x5555555555555555ULL) << 1);
  mask = ((mask >> 2) & 0x3333333333333333ULL) | ((mask & 0x3333333333333333ULL) << 2);
  mask = ((mask >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((mask & 0x0F0F0F0F0F0F0F0FULL) << 4);
  return mask;
}

uint64_t MirrorRanksBitboard(uint64_t mask) { return __builtin_bswap64(mask); }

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

uint64_t TransformBitboard(uint64_t mask, int transform) {
  if (transform & 1) mask = MirrorFilesBitboard(mask);
  if (transform & 2) mask = MirrorRanksBitboard(mask);
  if (transform & 4) mask = TransposeBitboard(mask);
  return mask;
}

int CompareTransformed(uint64_t mask, int transform) {
  const uint64_t x = TransformBitboard(mask, transform & 3);
  const uint64_t y = TransposeBitboard(x);
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace vantal
