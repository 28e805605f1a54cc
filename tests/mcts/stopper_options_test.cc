/*
 * Checks which options the stopper code declares and which stoppers a go command then puts into a
 * chain. The option tests compare the lines the parser prints; the limit tests feed hand-made
 * search statistics to a finished chain and look at its verdict and hints. Options must be set
 * before a chain is built, so a test that changes one builds a new chain afterwards. The last
 * tests cover the smaller option set and a parser that lacks the cache size.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/test_util.h"
#include "mcts/nn_cache.h"
#include "mcts/stoppers/common.h"
#include "utils/exception.h"

namespace vantal {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

TEST(StopperOptions, UciEngineSetHidesThreeAndAddsTheRamLimit) {
  OptionsParser parser;
  AddStopperOptions(false, &parser);
  EXPECT_THAT(
      parser.UciOptionLines(),
      ElementsAre("option name SmartPruningFactor type string default 1.330000",
                  "option name SmartPruningMinimumBatches type spin default 0 min 0 max 10000",
                  "option name RamLimitMb type spin default 0 min 0 max 100000000"));
  // Hidden options are declared as well: revealed, they appear among the others in the order of
  // declaration.
  parser.UnhideAll();
  EXPECT_THAT(
      parser.UciOptionLines(),
      ElementsAre("option name KLDGainAverageInterval type spin default 100 min 1 max 10000000",
                  "option name MinimumKLDGainPerNode type string default 0.000000",
                  "option name SmartPruningFactor type string default 1.330000",
                  "option name SmartPruningMinimumBatches type spin default 0 min 0 max 10000",
                  "option name NodesAsPlayouts type check default false",
                  "option name RamLimitMb type spin default 0 min 0 max 100000000"));
}

TEST(StopperOptions, SelfPlaySetTurnsSmartPruningOff) {
  OptionsParser parser;
  AddStopperOptions(true, &parser);
  EXPECT_THAT(
      parser.UciOptionLines(),
      ElementsAre("option name KLDGainAverageInterval type spin default 100 min 1 max 10000000",
                  "option name MinimumKLDGainPerNode type string default 0.000000",
                  "option name SmartPruningFactor type string default 0.000000",
                  "option name SmartPruningMinimumBatches type spin default 0 min 0 max 10000",
                  "option name NodesAsPlayouts type check default false"));
  // With gain and pruning factor both 0 by default, neither stopper is added. Setting both above
  // zero adds two to the same, still empty chain.
  ChainedSearchStopper chain;
  AddInSearchStoppers(&chain, parser.ContextDict());
  EXPECT_EQ(chain.size(), 0u);
  parser.ApplyUciSetOption("MinimumKLDGainPerNode", "0.5");
  parser.ApplyUciSetOption("SmartPruningFactor", "1");
  AddInSearchStoppers(&chain, parser.ContextDict());
  EXPECT_EQ(chain.size(), 2u);
}

// Two root edges with equal visits by default: smart pruning, on at 1.33, then sees neither a lone
// move nor a leader, and the verdict comes from the limit under test.
SearchProgressStats Stats(int64_t time, int64_t total, int64_t playouts,
                          std::vector<uint32_t> root = {10, 10}) {
  SearchProgressStats stats;
  stats.time_since_movestart = time;
  stats.total_nodes = total;
  stats.nodes_since_movestart = playouts;
  stats.edge_n = std::move(root);
  return stats;
}

// The UCI engine's options with the stopper options and the cache size.
class UciLimitsTest : public ::testing::Test {
 protected:
  UciLimitsTest() {
    // AddUciLimitStoppers reads this option and throws if it was not declared.
    parser_.AddIntOption(kNNCacheSizeId, 0, 999999999) = 5000000;
    AddStopperOptions(false, &parser_);
  }
  std::unique_ptr<ChainedSearchStopper> Build(const GoArguments& go, int64_t overhead = 0) {
    auto chain = std::make_unique<ChainedSearchStopper>();
    AddUciLimitStoppers(chain.get(), parser_.ContextDict(), go, overhead);
    return chain;
  }
  // New hints for each check, so no estimate from an earlier one can influence the next.
  static bool Stops(SearchStopper& stopper, const SearchProgressStats& stats) {
    StopHints hints;
    return stopper.CheckStop(stats, &hints);
  }
  OptionsParser parser_;
};

TEST_F(UciLimitsTest, NodesLimitCountsTheReusedTreeUnlessPlayouts) {
  GoArguments go;
  go.nodes = 1000;
  auto visits = Build(go);
  EXPECT_FALSE(Stops(*visits, Stats(0, 999, 10)));
  EXPECT_TRUE(Stops(*visits, Stats(0, 1000, 10)));  // 990 visits came with the tree.

  parser_.ApplyUciSetOption("NodesAsPlayouts", "true");
  auto playouts = Build(go);
  // The 5000 nodes in the tree are far above the limit of 1000, but now only the playouts of this
  // search count.
  EXPECT_FALSE(Stops(*playouts, Stats(0, 5000, 999)));
  EXPECT_TRUE(Stops(*playouts, Stats(0, 5000, 1000)));
}

TEST_F(UciLimitsTest, NodesZeroMeansNoVisitsLimit) {
  GoArguments go;
  go.nodes = 0;
  auto chain = Build(go);
  // Zero does not stop the search at its start. A ceiling of 4000000000 nodes remains, a number
  // beyond the range of a signed 32-bit integer.
  EXPECT_FALSE(Stops(*chain, Stats(0, 3999999999, 10)));
  EXPECT_TRUE(Stops(*chain, Stats(0, 4000000000, 10)));
}

TEST_F(UciLimitsTest, InfiniteSearchKeepsOnlyDepthAndNodeLimits) {
  GoArguments go;
  go.infinite = true;
  go.movetime = 5000;
  auto chain = Build(go);
  // The time is twenty times the movetime and the root has a single edge, so either a time limit
  // or smart pruning would have stopped here.
  EXPECT_FALSE(Stops(*chain, Stats(100000, 10, 10, {5})));  // No time, no smart pruning.
  go.depth = 3;
  auto with_depth = Build(go);
  auto stats = Stats(0, 10, 10);
  stats.average_depth = 3;
  EXPECT_TRUE(Stops(*with_depth, stats));
}

TEST_F(UciLimitsTest, MoveTimeLessOverheadIsTheDeadline) {
  GoArguments go;
  go.movetime = 100;
  auto late = Build(go, 200);
  EXPECT_TRUE(Stops(*late, Stats(0, 1, 0)));  // Deadline -100 ms.
  auto fine = Build(go, 30);
  StopHints hints;
  // The deadline is 100 - 30 = 70 ms, so 50 ms remain at 20 ms.
  EXPECT_FALSE(fine->CheckStop(Stats(20, 1, 0), &hints));
  EXPECT_EQ(hints.GetEstimatedRemainingTimeMs(), 50);
  EXPECT_TRUE(Stops(*fine, Stats(70, 1, 0)));
}

TEST_F(UciLimitsTest, SmartPruningHintsTheRemainingPlayouts) {
  GoArguments go;
  go.nodes = 500;
  auto chain = Build(go);
  StopHints hints;
  // 500 allowed less 100 visited gives 400. The pruning factor has not been applied on this first
  // check; 400 / 1.33 would have given 300.
  EXPECT_FALSE(chain->CheckStop(Stats(0, 100, 100), &hints));
  EXPECT_EQ(hints.GetEstimatedRemainingPlayouts(), 400);
  // One legal move at the root: smart pruning stops at once.
  EXPECT_TRUE(Stops(*chain, Stats(0, 100, 100, {100})));
}

TEST_F(UciLimitsTest, RamLimitAddsTheMemoryStopper) {
  parser_.ApplyUciSetOption("RamLimitMb", "1000");
  parser_.ApplyUciSetOption("NNCacheSize", "1000000");
  // Capturing starts before the chain is built, because the message is logged during the build.
  // Its numbers: 1000000 cache entries take 320 MB, and the other 680 MB hold 3400000 nodes of 200
  // bytes.
  LogCapture capture;
  auto chain = Build(GoArguments{});
  EXPECT_THAT(capture.TakeMessages(),
              ElementsAre("RAM limit 1000MB. Cache takes 320MB. Remaining memory is enough for "
                          "3400000 nodes."));
  EXPECT_FALSE(Stops(*chain, Stats(0, 3399999, 0)));
  EXPECT_TRUE(Stops(*chain, Stats(0, 3400000, 0)));
}

// zq4-blas and zq4-opencl have neither nodes-as-playouts nor
// smart-pruning-minimum-batches; the assemblies read their defaults.
TEST(StopperOptionsLegacy, OlderSetWorksWithoutTheNewerOptions) {
  const StopperOptionSet older = StopperOptionSet::kOlder;
  OptionsParser parser;
  parser.AddIntOption(kNNCacheSizeId, 0, 999999999) = 5000000;
  // The same option set goes to the declaration here and to the assembly below, so that both agree
  // on which options exist.
  AddStopperOptions(false, &parser, older);
  // NodesAsPlayouts is hidden in the full set, so its absence would prove nothing without this
  // call.
  parser.UnhideAll();
  for (const auto& line : parser.UciOptionLines()) {
    EXPECT_EQ(line.find("NodesAsPlayouts"), std::string::npos);
    EXPECT_EQ(line.find("SmartPruningMinimumBatches"), std::string::npos);
  }
  GoArguments go;
  go.nodes = 50;
  ChainedSearchStopper chain;
  AddUciLimitStoppers(&chain, parser.ContextDict(), go, 0, older);
  StopHints hints;
  EXPECT_TRUE(chain.CheckStop(Stats(0, 50, 1), &hints));  // A visits limit, not playouts.
}

TEST(UciLimitsWithoutEngineOptions, ThrowsForTheMissingCacheSize) {
  OptionsParser parser;
  AddStopperOptions(false, &parser);
  ChainedSearchStopper chain;
  // The RAM limit is at its default of 0 here, so the cache size is needed even when no memory
  // budget was set.
  EXPECT_THROW(AddUciLimitStoppers(&chain, parser.ContextDict(), GoArguments{}, 0), Exception);
}

}  // namespace
}  // namespace vantal
