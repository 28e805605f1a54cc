#include "neural/convolution_policy_map.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantal {
namespace {

struct MapCase {
  int entry;   // plane * 64 + square
  int index;   // policy index, or -1
  const char* move;
};

TEST(ConvolutionPolicyMap, WorkedEntries) {
  const MapCase cases[] = {
      {0, 7, "a1a2"},        {384, 21, "a1a8"},     {56, -1, "a8, nothing north"},
      {832, 22, "a1h8"},     {3584, 11, "a1b3"},    {3585, 36, "b1c3"},
      {4032, -1, "a1, knight plane 63"},            {52, 1515, "e7e8"},
      {4145, 1799, "b7a8r"}, {4273, 1798, "b7a8q"}, {4340, 1829, "e7e8r"},
      {4468, 1828, "e7e8q"}, {4662, 1849, "g7h8q"}, {4144, -1, "a7, no file to the left"},
      {4671, -1, "h8 on the last plane"},           {7 * 64 + 7, -1, "h1 north-east"},
      {0 * 64 + 56, -1, "a8 north"},
  };
  for (const MapCase& c : cases) {
    EXPECT_EQ(ConvolutionPolicyMap[c.entry], c.index) << "entry " << c.entry << " " << c.move;
  }
}

TEST(ConvolutionPolicyMap, IsABijectionOntoThePolicyIndices) {
  std::vector<int> seen(1858, 0);
  int used = 0;
  for (int16_t e : ConvolutionPolicyMap) {
    if (e == -1) continue;
    ASSERT_GE(e, 0);
    ASSERT_LT(e, 1858);
    ++seen[e];
    ++used;
  }
  EXPECT_EQ(used, 1858);
  for (int i = 0; i < 1858; ++i) EXPECT_EQ(seen[i], 1) << "policy index " << i;
}

TEST(ConvolutionPolicyMap, PromotionPlanesScoreOnlyTheSeventhRank) {
  for (int plane = 64; plane < 73; ++plane) {
    for (int square = 0; square < 64; ++square) {
      const bool seventh = square / 8 == 6;
      const bool off_board = (square % 8 == 0 && (plane - 64) / 3 == 0) ||
                             (square % 8 == 7 && (plane - 64) / 3 == 2);
      EXPECT_EQ(ConvolutionPolicyMap[plane * 64 + square] >= 0, seventh && !off_board)
          << "plane " << plane << " square " << square;
    }
  }
}

}  // namespace
}  // namespace vantal
