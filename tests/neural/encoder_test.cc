#include "neural/encoder.h"

#include <gtest/gtest.h>

#include <random>

namespace vantal {
namespace {

// Square-by-square reference for a transform: (rank, file) -> square index.
uint64_t ReferenceTransform(uint64_t mask, int transform) {
  uint64_t out = 0;
  for (int s = 0; s < 64; ++s) {
    if (!((mask >> s) & 1)) continue;
    int rank = s / 8, file = s % 8;
    if (transform & 1) file = 7 - file;
    if (transform & 2) rank = 7 - rank;
    if (transform & 4) {
      const int r = 7 - file, f = 7 - rank;
      rank = r;
      file = f;
    }
    out |= uint64_t{1} << (rank * 8 + file);
  }
  return out;
}

TEST(BitboardTransform, EveryFlagCombinationMatchesTheSquareRule) {
  std::mt19937_64 rng(12345);
  for (int transform = 0; transform < 8; ++transform) {
    for (int i = 0; i < 200; ++i) {
      const uint64_t mask = rng() & rng();
      EXPECT_EQ(TransformBitboard(mask, transform), ReferenceTransform(mask, transform))
          << "transform " << transform << " mask " << std::hex << mask;
    }
    for (int s = 0; s < 64; ++s) {
      const uint64_t mask = uint64_t{1} << s;
      EXPECT_EQ(TransformBitboard(mask, transform), ReferenceTransform(mask, transform));
    }
  }
}

struct SquareCase {
  const char* what;
  uint64_t mask;
  int transform;
  uint64_t expected;
};

// Squares: a1 = bit 0, h1 = bit 7, a8 = bit 56, h8 = bit 63.
TEST(BitboardTransform, WorkedSquares) {
  const SquareCase cases[] = {
      {"mirror files: a1 -> h1", 1ULL << 0, 1, 1ULL << 7},
      {"mirror ranks: a1 -> a8", 1ULL << 0, 2, 1ULL << 56},
      {"transpose: a1 -> h8", 1ULL << 0, 4, 1ULL << 63},
      {"transpose keeps a8", 1ULL << 56, 4, 1ULL << 56},
      {"transpose keeps h1", 1ULL << 7, 4, 1ULL << 7},
      {"transpose: e1 (r0 f4) -> h4 (r3 f7)", 1ULL << 4, 4, 1ULL << 31},
      {"flags 1 then 2 then 4: b1 -> g1 -> g8 -> a2", 1ULL << 1, 7, 1ULL << 8},
      {"rank 1 transposed is the h-file", 0xFFULL, 4, 0x8080808080808080ULL},
      {"empty stays empty", 0, 7, 0},
      {"full stays full", ~0ULL, 5, ~0ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TransformBitboard(c.mask, c.transform), c.expected) << c.what;
  }
}

TEST(BitboardTransform, CompareTransformed) {
  struct Case {
    const char* what;
    uint64_t mask;
    int transform;
    int expected;
  };
  const Case cases[] = {
      {"empty set is symmetric", 0, 0, 0},
      {"h1 lies on the diagonal", 1ULL << 7, 0, 0},
      {"a1 is smaller than its image h8", 1ULL << 0, 0, -1},
      {"h8 is larger than its image a1", 1ULL << 63, 0, 1},
      {"g1 is smaller than its image h2", 1ULL << 6, 0, -1},
      {"h2 is larger than its image g1", 1ULL << 15, 0, 1},
      {"g1 and h2 together are symmetric", (1ULL << 6) | (1ULL << 15), 0, 0},
      {"flag 4 is ignored", 1ULL << 0, 4, -1},
      {"flag 1 first: a1 becomes h1, on the diagonal", 1ULL << 0, 1, 0},
      {"flag 2 first: h1 becomes h8, larger than its image a1", 1ULL << 7, 2, 1},
      {"flags 1 and 2: b1 becomes g8 (bit 62), image a2", 1ULL << 1, 3, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareTransformed(c.mask, c.transform), c.expected) << c.what;
}

}  // namespace
}  // namespace vantal
