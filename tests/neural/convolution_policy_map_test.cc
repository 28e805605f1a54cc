/*
 * Checks the table that maps each plane and square of a convolutional policy output to a policy
 * index, or to -1 where no move fits. Worked entries and a count of the indices test the table by
 * itself. The later tests compute a move's plane from its displacement and compare it with the
 * table.
 */
#include "neural/convolution_policy_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "chess/policy.h"

namespace vantal {
namespace {

struct MapCase {
  int entry;  // plane * 64 + square
  int index;  // policy index, or -1
  const char* move;
};

// For example, 3584 = 56 * 64 + 0 is the first knight plane on a1, and 4145 = 64 * 64 + 49 is the
// first promotion plane on b7.
TEST(ConvolutionPolicyMap, WorkedEntries) {
  // clang-format off
  const MapCase cases[] = {
      {0, 7, "a1a2"},        {384, 21, "a1a8"},     {56, -1, "a8, nothing north"},
      {832, 22, "a1h8"},     {3584, 11, "a1b3"},    {3585, 36, "b1c3"},
      {4032, -1, "a1, knight plane 63"},            {52, 1515, "e7e8"},
      {4145, 1799, "b7a8r"}, {4273, 1798, "b7a8q"}, {4340, 1829, "e7e8r"},
      {4468, 1828, "e7e8q"}, {4662, 1849, "g7h8q"}, {4144, -1, "a7, no file to the left"},
      {4671, -1, "h8 on the last plane"},           {7 * 64 + 7, -1, "h1 north-east"},
      {0 * 64 + 56, -1, "a8 north"},
  };
  // clang-format on
  for (const MapCase& c : cases) {
    EXPECT_EQ(ConvolutionPolicyMap[c.entry], c.index) << "entry " << c.entry << " " << c.move;
  }
}

TEST(ConvolutionPolicyMap, IsABijectionOntoThePolicyIndices) {
  std::vector<int> seen(1858, 0);
  int used = 0;
  for (int16_t e : ConvolutionPolicyMap) {
    if (e == -1) continue;
    // Fatal checks, because the value is used as an index into seen right after.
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
      // The nine promotion planes come in threes by file step: left, straight, right. A left step
      // from the a-file or a right step from the h-file leaves the board.
      const bool off_board =
          (square % 8 == 0 && (plane - 64) / 3 == 0) || (square % 8 == 7 && (plane - 64) / 3 == 2);
      EXPECT_EQ(ConvolutionPolicyMap[plane * 64 + square] >= 0, seventh && !off_board)
          << "plane " << plane << " square " << square;
    }
  }
}

// The plane that scores a move, from the move's displacement alone.
int PlaneOfMove(Move move) {
  const int df = move.to() % 8 - move.from() % 8;
  const int dr = move.to() / 8 - move.from() / 8;
  switch (move.promotion()) {
    case Move::Promotion::kRook:
      // df runs from -1 to 1. For b7a8q it is -1, which gives plane 64 + 0 + 2 = 66 and entry 66 *
      // 64 + 49 = 4273.
      return 64 + 3 * (df + 1) + 0;
    case Move::Promotion::kBishop:
      return 64 + 3 * (df + 1) + 1;
    case Move::Promotion::kQueen:
      return 64 + 3 * (df + 1) + 2;
    default:
      break;
  }
  // The order fixes the plane numbers. Jumps are tried before the directions, which compare signs
  // only and would take (1, 2) for a north-east move.
  const int jumps[8][2] = {{1, 2}, {2, 1}, {2, -1}, {1, -2}, {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}};
  for (int k = 0; k < 8; ++k) {
    if (df == jumps[k][0] && dr == jumps[k][1]) return 56 + k;
  }
  const int sf = (df > 0) - (df < 0);
  const int sr = (dr > 0) - (dr < 0);
  const int directions[8][2] = {{0, 1},  {1, 1},   {1, 0},  {1, -1},
                                {0, -1}, {-1, -1}, {-1, 0}, {-1, 1}};
  for (int d = 0; d < 8; ++d) {
    if (sf == directions[d][0] && sr == directions[d][1]) {
      // Seven distances per direction: a1h8 is direction 1 at distance 7, so plane 7 + 7 - 1 = 13
      // and entry 832.
      return 7 * d + std::max(std::abs(df), std::abs(dr)) - 1;
    }
  }
  // Reached only when from and to are the same square.
  return -1;
}

TEST(ConvolutionPolicyMap, EveryEntryScoresThePolicyMoveOfItsPlaneAndSquare) {
  for (int j = 0; j < 73 * 64; ++j) {
    const int e = ConvolutionPolicyMap[j];
    if (e < 0) continue;
    const Move move = PolicyMoveTable[e];
    EXPECT_EQ(move.from(), j % 64) << "entry " << j << ": " << move.ToUciText();
    EXPECT_EQ(PlaneOfMove(move), j / 64) << "entry " << j << ": " << move.ToUciText();
    EXPECT_EQ(MoveToPolicyIndex(move), e);
  }
}

TEST(ConvolutionPolicyMap, KnightPromotionsAreScoredByThePlainMovePlanes) {
  // e7e8n, e7d8n, e7f8n: planes 0 (north), 49 (north-west), 7 (north-east).
  const struct {
    int to;
    int plane;
  } cases[] = {{60, 0}, {59, 49}, {61, 7}};
  // Square 52 is e7. Each move is one step long, so its plane is the first of its direction, such
  // as 7 * 7 = 49 for north-west.
  for (const auto& c : cases) {
    const Move knight(52, c.to, Move::Promotion::kKnight);
    EXPECT_EQ(ConvolutionPolicyMap[c.plane * 64 + 52], MoveToPolicyIndex(knight))
        << knight.ToUciText();
  }
}

}  // namespace
}  // namespace vantal
