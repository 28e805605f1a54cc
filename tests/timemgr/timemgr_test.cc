/*
 * Checks how the time-manager options are declared, parsed from text and turned into a manager,
 * and what the stoppers of that manager do at given fake times. The fixture keeps one options
 * parser per test; Create writes a text into its TimeManager option and builds the manager from
 * the resulting dictionary, so options set earlier in a test still apply to later managers.
 * Results are mostly read from log lines, exception messages and the remaining-time hint, hence
 * exact texts matter. The last tests bypass that route: they call constructors and TruncateToMs
 * directly, or use the older option set.
 */
#include "mcts/stoppers/timemgr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/test_util.h"
#include "mcts/nn_cache.h"
#include "mcts/stoppers/alphazero.h"
#include "mcts/stoppers/legacy.h"
#include "mcts/stoppers/smooth.h"
#include "time_test_util.h"
#include "utils/exception.h"

namespace vantal {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The UCI engine's options as far as time managers need them.
class TimeManagerOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    AddTimeManagerOptions(&parser_);
    // AddIntOption returns a reference to the default, so this assignment sets the cache size that
    // managers see; the test of the older set has to do the same on its own parser.
    parser_.AddIntOption(kNNCacheSizeId, 0, 999999999) = 5000000;
  }
  std::unique_ptr<TimeManager> Create(const std::string& text) {
    parser_.ApplyUciSetOption("TimeManager", text);
    return CreateTimeManager(parser_.ContextDict());
  }
  // Only Exception is turned into text; anything else thrown escapes and fails the test.
  std::string CreateError(const std::string& text) {
    try {
      Create(text);
    } catch (const Exception& e) {
      return e.what();
    }
    // Matches none of the expected messages, so a bad text that is accepted fails the comparison.
    return "(no error)";
  }

  // GoogleTest builds a new fixture for each test, so a changed option such as MoveOverheadMs
  // lasts to the end of its test and no further.
  OptionsParser parser_;
};

TEST_F(TimeManagerOptions, DeclaresMoveOverheadAndTimeManagerAfterTheStopperOptions) {
  const auto lines = parser_.UciOptionLines();
  // Index of the first line that contains the piece, or -1. A missing MoveOverheadMs can't pass
  // the order check by accident: it gives -1, while the other side is at least 0.
  auto position = [&lines](const std::string& piece) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(piece) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  EXPECT_THAT(lines,
              Contains("option name MoveOverheadMs type spin default 200 min 0 max 100000000"));
  EXPECT_THAT(lines, Contains("option name TimeManager type string default legacy"));
  // Right after the last stopper option, in this order.
  EXPECT_EQ(position("MoveOverheadMs"), position("RamLimitMb") + 1);
  EXPECT_EQ(position("TimeManager"), position("RamLimitMb") + 2);

  OptionsParser selfplay;
  // With true as first argument, neither the overhead nor the manager option is declared.
  AddTimeManagerOptions(true, &selfplay);
  EXPECT_THAT(selfplay.UciOptionLines(), Not(Contains(HasSubstr("MoveOverheadMs"))));
  EXPECT_THAT(selfplay.UciOptionLines(), Not(Contains(HasSubstr("TimeManager"))));
}

TEST_F(TimeManagerOptions, RefusesBadTextsWithTheirMessages) {
  // The type of a value comes from how it is written: 1 is an integer and true a boolean, so
  // neither is found as the floating point option of that name. "legacy=1.0" is a value rather
  // than a group and counts as 0 managers. Offsets count from 0: "smooth(" ends at 7, and in
  // "smooth(a=1e39)" the number starts at 9. 1e39 exceeds the largest float (about 3.4e38) and
  // fails in the parser, while 1e38 still fits and is refused by the range check.
  const std::pair<std::string, std::string> cases[] = {
      {"legacy,smooth", "Exactly one time manager should be specified, 2 specified instead."},
      {"legacy=1.0", "Exactly one time manager should be specified, 0 specified instead."},
      {"", "Exactly one time manager should be specified, 0 specified instead."},
      {"fast", "Unknown time manager: [fast]"},
      {"smooth(max-move-budget=1)", "Unknown integer option: smooth.max-move-budget"},
      {"legacy(slowmover=1.0,slowmovr=2.0)", "Unknown floating point option: legacy.slowmovr"},
      {"legacy(immediate-use=true)", "Unknown boolean option: legacy.immediate-use"},
      {"alphazero(alphazero-time-pct=100.5)",
       "alphazero-time-pct value to be in range [0.0, 100.0]"},
      {"alphazero(alphazero-time-pct=-1.0)",
       "alphazero-time-pct value to be in range [0.0, 100.0]"},
      {"legacy(steepness=0.0)", "steepness value to be in range [1.0, 100.0]"},
      {"legacy(midpoint-move=-5.0)", "midpoint-move value to be in range [1.0, 1000.0]"},
      {"legacy(immediate-use=1.5)", "immediate-use value to be in range [0.0, 1.0]"},
      {"smooth(max-tree-reuse=1.0)", "max-tree-reuse value to be in range [0.0, 0.99]"},
      {"smooth(init-tree-reuse=1.0)", "init-tree-reuse value to be in range [0.0, 0.99]"},
      {"smooth(min-timeuse=0.0)", "min-timeuse value to be in range [0.01, 10.0]"},
      {"smooth(init-timeuse=0.0)", "init-timeuse value to be in range [0.01, 10.0]"},
      {"smooth(nps-update-rate=1e38)", "nps-update-rate value to be in range [0.01, 1000.0]"},
      {"smooth(timeuse-update-rate=0.0)",
       "timeuse-update-rate value to be in range [0.01, 1000.0]"},
      {"smooth(tree-reuse-update-rate=-1.0)",
       "tree-reuse-update-rate value to be in range [0.01, 1000.0]"},
      {"smooth(max-move-budget=1.5)", "max-move-budget value to be in range [0.0, 1.0]"},
      {"smooth(mle-legacy(midpoint=0.0))", "midpoint value to be in range [1.0, 1000.0]"},
      {"smooth(steepness=0.5)", "steepness value to be in range [1.0, 100.0]"},
      {"smooth(mle-legacy(midpoint=40.0,x=1.0))",
       "Unknown floating point option: smooth.mle-legacy.x"},
      {"smooth(", "Unable to parse config at offset 7: smooth( (Expected token #5)"},
      {"smooth(a=1e39)",
       "Unable to parse config at offset 9: smooth(a=1e39) (Unable to parse number)"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(CreateError(text), message) << text;
  }
}

TEST_F(TimeManagerOptions, BuildsTheNamedManagerWithItsParameters) {
  auto tree = TreeAtPly(0);
  // The capture starts after Create, so the lines compared are those logged while the stopper is
  // made.
  auto first_log = [&](const std::string& text) {
    auto manager = Create(text);
    LogCapture capture;
    manager->MakeStopper(Clock(60000), *tree);
    return capture.TakeMessages();
  };
  // The cast to a reference throws if the outer object is no CommonTimeManager; the pointer cast
  // then tests the wrapped child. The temporary manager lives until the end of the statement, long
  // enough for both.
  EXPECT_NE(
      dynamic_cast<LegacyTimeManager*>(dynamic_cast<CommonTimeManager&>(*Create("legacy")).child()),
      nullptr);
  EXPECT_NE(dynamic_cast<AlphazeroTimeManager*>(
                dynamic_cast<CommonTimeManager&>(*Create("alphazero")).child()),
            nullptr);
  EXPECT_NE(
      dynamic_cast<SmoothTimeManager*>(dynamic_cast<CommonTimeManager&>(*Create("smooth")).child()),
      nullptr);
  // 60000 less the 200 overhead is 59800, and 8% of that is 4784.
  EXPECT_THAT(
      first_log("alphazero(alphazero-time-pct=8.0)"),
      ElementsAre("Budgeted time for the move: 4784msRemaining time 60000ms(-200ms overhead)"));
  // Half of the default budget: 2 * 580.583 is about 1161, the deadline expected of plain "legacy"
  // in the next test.
  EXPECT_THAT(first_log("legacy(slowmover=0.5)"),
              ElementsAre(HasSubstr("Budgeted time for the move: 580.583ms")));
  // The estimator reads a "mle-legacy" group, else the smooth group itself.
  EXPECT_THAT(first_log("smooth(mle-legacy(midpoint=40.0))"), Contains(HasSubstr("moves=40.0, ")));
  EXPECT_THAT(first_log("smooth(midpoint=40.0)"), Contains(HasSubstr("moves=40.0, ")));
  // Contains instead of ElementsAre, as the smooth manager's other log lines don't matter here.
  EXPECT_THAT(first_log("smooth(max-move-budget=1.0,init-piggybank=0.1)"),
              Contains("TMGR: PIGGYBANK: total=6376ms, increment=376.1ms, longthink=5700ms, "
                       "max=31351.5ms"));
  // The move overhead is read when the manager is made.
  parser_.ApplyUciSetOption("MoveOverheadMs", "1000");
  // 60000 - 1000 = 59000, of which the default 5% is 2950.
  EXPECT_THAT(
      first_log("alphazero"),
      ElementsAre("Budgeted time for the move: 2950msRemaining time 60000ms(-1000ms overhead)"));
}

TEST_F(TimeManagerOptions, ChainsTheManagersStopperBeforeTheGoLimits) {
  auto manager = Create("legacy");
  auto tree = TreeAtPly(0);
  GoArguments go = Clock(60000);
  go.nodes = 1000;
  auto stopper = manager->MakeStopper(go, *tree);
  EXPECT_EQ(dynamic_cast<ChainedSearchStopper&>(*stopper).size(), 3u);  // legacy, visits, pruning
  EXPECT_EQ(DeadlineOf(*stopper), 1161);
  // One node short of the limit and 161 ms before the deadline, so neither stopper fires.
  EXPECT_FALSE(CheckAt(*stopper, {.since_start = 1000, .total_nodes = 999}).stop);
  EXPECT_THAT(CheckAt(*stopper, {.since_start = 1000, .total_nodes = 1000}).log,
              ElementsAre("Stopped search: Reached visits limit: 1000>=1000"));
  // Both limits are reached here, yet the time message is the only one: the manager's stopper
  // comes first and ends the check.
  EXPECT_THAT(CheckAt(*stopper, {.since_start = 1161, .total_nodes = 1000}).log,
              ElementsAre("Stopping search: Ran out of time."));

  // Open-ended: no manager stopper, only the limits (and no in-search ones).
  go.infinite = true;
  auto open = manager->MakeStopper(go, *tree);
  EXPECT_EQ(dynamic_cast<ChainedSearchStopper&>(*open).size(), 1u);
  // Far past any deadline from the clock, but only 10 of the 1000 nodes are used.
  EXPECT_FALSE(CheckAt(*open, {.since_start = 10000000, .total_nodes = 10}).stop);
}

// NaN compares false with everything, so a range check of the form "below min or above max" would
// let it through; these values must be refused all the same.
TEST(TimeParameters, RefuseNanAndInfinity) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const float bad : {nan, inf, -inf}) {
    // Each call spoils one argument and keeps the others in range, so the exception can only come
    // from that one.
    EXPECT_THROW(LegacyTimeManager(200, bad, 51.5f, 7.0f, 1.0f), Exception);
    EXPECT_THROW(LegacyTimeManager(200, 1.0f, bad, 7.0f, 1.0f), Exception);
    EXPECT_THROW(LegacyTimeManager(200, 1.0f, 51.5f, bad, 1.0f), Exception);
    EXPECT_THROW(LegacyTimeManager(200, 1.0f, 51.5f, 7.0f, bad), Exception);
    EXPECT_THROW(AlphazeroTimeManager(200, bad), Exception);
    for (const char* name :
         {"init-tree-reuse", "max-tree-reuse", "tree-reuse-update-rate", "nps-update-rate",
          "init-timeuse", "min-timeuse", "timeuse-update-rate", "max-move-budget", "init-piggybank",
          "per-move-piggybank", "max-piggybank-use", "max-piggybank-moves", "midpoint",
          "steepness"}) {
      // A new dictionary for each name holds a single bad entry. It is filled directly, because
      // the values need not be expressible in the option text.
      OptionsDict group;
      group.StoreFloat(name, bad);
      EXPECT_THROW(SmoothTimeParams::FromGroup(group), Exception) << name;
    }
  }
  // The loop above already demands the throw; this pins the message, which is the same as for an
  // ordinary value out of range.
  try {
    AlphazeroTimeManager(200, nan);
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "alphazero-time-pct value to be in range [0.0, 100.0]");
  }
}

// Converting NaN or a double outside the int64_t range is undefined in C++, so those inputs get
// fixed results: 0 for NaN, the nearest limit for the others. Ordinary values are cut toward zero,
// which makes -5.5 give -5 and not -6.
TEST(TruncateToMs, NeverConvertsNanOrOverflows) {
  EXPECT_EQ(TruncateToMs(1161.9), 1161);
  EXPECT_EQ(TruncateToMs(-5.5), -5);
  EXPECT_EQ(TruncateToMs(std::nan("")), 0);
  EXPECT_EQ(TruncateToMs(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(TruncateToMs(-1e300), std::numeric_limits<int64_t>::min());
}

// Programs without the time-manager option budget the legacy way from four
// engine options of their own.
TEST(TimeManagerOlderSet, LegacyParametersAreEngineOptions) {
  OptionsParser parser;
  // The same option set goes to CreateTimeManager below, since the manager must read the options
  // that were declared here.
  AddTimeManagerOptions(&parser, StopperOptionSet::kOlder);
  parser.AddIntOption(kNNCacheSizeId, 0, 999999999) = 5000000;
  const auto lines = parser.UciOptionLines();
  EXPECT_THAT(lines, Not(Contains(HasSubstr("TimeManager"))));
  EXPECT_THAT(lines, Contains(HasSubstr("option name Slowmover type string default 1")));
  for (const char* name : {"TimeMidpointMove", "TimeSteepness", "ImmediateTimeUse"}) {
    EXPECT_THAT(lines, Contains(HasSubstr(std::string("option name ") + name)));
  }
  // Must lead to the same 580.583ms as "legacy(slowmover=0.5)" does through the TimeManager
  // option.
  parser.ApplyUciSetOption("Slowmover", "0.5");
  auto manager = CreateTimeManager(parser.ContextDict(), StopperOptionSet::kOlder);
  auto tree = TreeAtPly(0);
  LogCapture capture;
  manager->MakeStopper(Clock(60000), *tree);
  EXPECT_THAT(capture.TakeMessages(),
              ElementsAre(HasSubstr("Budgeted time for the move: 580.583ms")));
}

}  // namespace
}  // namespace vantal
