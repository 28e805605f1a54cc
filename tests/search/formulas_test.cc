// The search's numeric building blocks against their exact counterparts.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "mcts/fast_math.h"
#include "mcts/node.h"
#include "mcts/params.h"
#include "mcts/search.h"
#include "utils/optionsparser.h"

namespace vantal {
namespace {

TEST(SearchFormulas, FastLogAndExpStayCloseToTheLibrary) {
  for (const float x : {1.0f, 1.5f, 2.0f, 3.3f, 10.0f, 1234.5f, 1e6f}) {
    EXPECT_NEAR(FastLog2(x), std::log2(x), 0.01) << x;
  }
  for (const float x : {-20.0f, -5.5f, -1.0f, -0.25f, 0.0f, 0.7f, 3.0f}) {
    EXPECT_NEAR(FastExp2(x) / std::exp2(x), 1.0, 0.005) << x;
  }
  EXPECT_EQ(FastExp2(0.0f), 1.0f);
}

// The exponents of the softmax, however many are done side by side, are the
// bits of the one-by-one formula: for every count up to a few groups, values
// far below the maximum (0), ties with it, and the cases that leave the fast
// form (a negative scale, infinities, values that are not numbers).
TEST(SearchFormulas, SoftmaxExponentsAreTheScalarFormula) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> values;
    float scale;
  };
  std::vector<float> spread;
  for (int i = 0; i < 11; ++i) spread.push_back(std::sin(static_cast<float>(i)) * 40.0f);
  const Case cases[] = {
      {spread, 1.0f},
      {spread, 2.2f},
      {spread, 0.01f},
      {spread, -1.0f},
      {{3, 3, 3, 3, 3}, 1.0f},
      {{0.5f, -inf, 0.25f, 0.0f, 0.5f, -300.0f, 0.1f, 0.2f}, 1.0f},
      {{0.5f, nan, 0.25f, 0.0f, 0.5f, 0.3f}, 1.0f},
  };
  for (const Case& c : cases) {
    for (size_t count = 0; count <= c.values.size(); ++count) {
      float max = -inf;
      for (size_t i = 0; i < count; ++i) max = std::max(max, c.values[i]);
      std::vector<float> fast(c.values.begin(), c.values.begin() + count);
      SoftmaxExponents(fast.data(), count, max, c.scale);
      for (size_t i = 0; i < count; ++i) {
        const float u = (c.values[i] - max) * c.scale * kLog2E;
        const float expected = u < -126.0f ? 0.0f : FastExp2(u);
        EXPECT_EQ(std::bit_cast<uint32_t>(fast[i]), std::bit_cast<uint32_t>(expected))
            << "scale " << c.scale << ", " << count << " values, value " << i;
      }
    }
  }
}

class SearchFormulasWithOptions : public ::testing::Test {
 protected:
  SearchFormulasWithOptions() { SearchConfig::AddOptions(&parser_); }
  SearchConfig Config() { return ReadSearchConfig(parser_.ContextDict()); }
  OptionsParser parser_;
};

TEST_F(SearchFormulasWithOptions, CpuctGrowsWithVisitsUnlessItsFactorIsZero) {
  parser_.ApplyUciSetOption("CPuct", "2.5");
  parser_.ApplyUciSetOption("CPuctFactor", "0");
  parser_.ApplyUciSetOption("RootHasOwnCpuctParams", "false");
  {
    const SearchConfig config = Config();
    for (const uint32_t n : {0u, 1u, 100u, 1000000u}) {
      EXPECT_EQ(CpuctForVisits(config, n, false), 2.5f);
      EXPECT_EQ(CpuctForVisits(config, n, true), 2.5f);
    }
  }
  parser_.ApplyUciSetOption("CPuctFactor", "2");
  parser_.ApplyUciSetOption("CPuctBase", "19652");
  const SearchConfig config = Config();
  for (const uint32_t n : {0u, 1000u, 100000u, 10000000u}) {
    const double exact = 2.5 + 2.0 * std::log((n + 19652.0) / 19652.0);
    EXPECT_NEAR(CpuctForVisits(config, n, false), exact, 0.01) << n;
  }
}

TEST_F(SearchFormulasWithOptions, FirstPlayUrgencyReducesOrIsAbsolute) {
  NodeHandle node = MakeNode();
  node->SetWL(0.25);
  node->SetD(0.5f);
  node->SetVisitedPolicy(0.64f);
  parser_.ApplyUciSetOption("FpuStrategy", "reduction");
  parser_.ApplyUciSetOption("FpuValue", "0.5");
  {
    const SearchConfig config = Config();
    // -(0.25 - 0.2 * 0.5) - 0.5 * sqrt(0.64)
    EXPECT_NEAR(FirstPlayUrgency(config, node.get(), false, 0.2f), -0.15f - 0.4f, 1e-6);
  }
  parser_.ApplyUciSetOption("FpuStrategy", "absolute");
  parser_.ApplyUciSetOption("FpuValue", "-1");
  const SearchConfig config = Config();
  EXPECT_EQ(FirstPlayUrgency(config, node.get(), false, 0.2f), -1.0f);
  // "same" at the root takes the plain strategy.
  EXPECT_EQ(FirstPlayUrgency(config, node.get(), true, 0.2f), -1.0f);
}

TEST_F(SearchFormulasWithOptions, MovesLeftTermPrefersShortWinsAndLongLosses) {
  const SearchConfig config = Config();
  NodeHandle child = MakeNode();
  child->SetN(10);
  child->SetM(30.0f);
  // Child expects more plies than its parent (20): a winning side is
  // penalised, a losing one rewarded; slope 0.005 per ply, capped at 0.1.
  const float winning = MovesLeftTerm(config, child.get(), 20.0f, 0.5f);
  const float losing = MovesLeftTerm(config, child.get(), 20.0f, -0.5f);
  EXPECT_NEAR(winning, -0.05f * 0.25f, 1e-6);
  EXPECT_NEAR(losing, 0.05f * 0.25f, 1e-6);
  child->SetM(1000.0f);
  EXPECT_NEAR(MovesLeftTerm(config, child.get(), 20.0f, 1.0f), -0.1f, 1e-6);
}

}  // namespace
}  // namespace vantal
