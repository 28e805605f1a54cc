/*
 * Runs each stopper on hand-made search statistics and checks its verdict, its log text and the
 * hints it leaves. Most tests go through one helper that captures the log around a single check.
 * The visit, playout, time, depth and memory stoppers are tested against plain limits, while the
 * KLD gain and smart pruning stoppers remember earlier checks, so the order of calls within their
 * tests matters. The chain tests at the end show how verdicts and hints combine when several
 * stoppers share one hints object.
 */
#include "mcts/stoppers/stoppers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log_capture.h"

namespace vantal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

SearchProgressStats Stats(int64_t time = 0, int64_t total = 0, int64_t playouts = 0) {
  SearchProgressStats stats;
  stats.time_since_movestart = time;
  stats.total_nodes = total;
  stats.nodes_since_movestart = playouts;
  return stats;
}

// One check of a stopper: its verdict, the log lines and the hints it left.
struct Check {
  bool stop;
  std::vector<std::string> log;
  StopHints hints;
};

// The hints come in by value: a test can pass the same starting hints to several checks, and what
// the stopper wrote is seen only in the returned copy. The capture lives for one call, so the log
// holds the messages of this check alone.
Check Ask(SearchStopper& stopper, const SearchProgressStats& stats, StopHints hints = {}) {
  LogCapture capture;
  const bool stop = stopper.CheckStop(stats, &hints);
  return {stop, capture.TakeMessages(), hints};
}

TEST(VisitsStopper, StopsAtTheLimitOfTotalVisits) {
  VisitsStopper stopper(1000, true);
  auto below = Ask(stopper, Stats(0, 999, 10));
  EXPECT_FALSE(below.stop);
  EXPECT_THAT(below.log, IsEmpty());
  EXPECT_EQ(below.hints.GetEstimatedRemainingPlayouts(), 1);
  auto at = Ask(stopper, Stats(0, 1000, 10));
  EXPECT_TRUE(at.stop);
  EXPECT_THAT(at.log, ElementsAre("Stopped search: Reached visits limit: 1000>=1000"));
  // The hint is brought up to date on the stopping check too, not only while the search goes on.
  EXPECT_EQ(at.hints.GetEstimatedRemainingPlayouts(), 0);
}

TEST(VisitsStopper, WithoutPopulateLeavesTheHints) {
  VisitsStopper stopper(1000, false);
  auto check = Ask(stopper, Stats(0, 10, 10));
  EXPECT_EQ(check.hints.GetEstimatedRemainingPlayouts(), StopHints::kDefaultRemainingPlayouts);
}

TEST(PlayoutsStopper, CountsOnlyThisSearchsPlayouts) {
  // The tree holds 100000 nodes, far above 500, yet only the 499 playouts of this search are
  // compared with the limit.
  PlayoutsStopper stopper(500, true);
  auto below = Ask(stopper, Stats(0, 100000, 499));
  EXPECT_FALSE(below.stop);
  EXPECT_EQ(below.hints.GetEstimatedRemainingPlayouts(), 1);
  auto at = Ask(stopper, Stats(0, 100001, 500));
  EXPECT_TRUE(at.stop);
  EXPECT_THAT(at.log, ElementsAre("Stopped search: Reached playouts limit: 500>=500"));
}

TEST(TimeLimitStopper, StopsAtTheDeadlineAndHintsTheRemainingTime) {
  TimeLimitStopper stopper(1000);
  auto early = Ask(stopper, Stats(400));
  EXPECT_FALSE(early.stop);
  EXPECT_EQ(early.hints.GetEstimatedRemainingTimeMs(), 600);
  auto late = Ask(stopper, Stats(1000));
  EXPECT_TRUE(late.stop);
  EXPECT_THAT(late.log, ElementsAre("Stopping search: Ran out of time."));
  // A negative deadline (move overhead above the move time) stops at once.
  TimeLimitStopper negative(-100);
  EXPECT_TRUE(Ask(negative, Stats(0)).stop);
}

TEST(DepthStopper, StopsAtTheAverageDepth) {
  DepthStopper stopper(5);
  auto stats = Stats();
  stats.average_depth = 4;
  EXPECT_FALSE(Ask(stopper, stats).stop);
  stats.average_depth = 5;
  auto check = Ask(stopper, stats);
  EXPECT_TRUE(check.stop);
  EXPECT_THAT(check.log, ElementsAre("Stopped search: Reached depth."));
  // Depth says nothing about time, so the time hint keeps its default even when this stopper ends
  // the search.
  EXPECT_EQ(check.hints.GetEstimatedRemainingTimeMs(), StopHints::kDefaultRemainingTimeMs);
}

TEST(MemoryWatchingStopper, LimitFollowsTheRamBudget) {
  struct Case {
    int cache;
    int ram_mb;
    int64_t limit;
    const char* log;
  };
  // The limits follow from 320 bytes per cache entry and 200 bytes per node. First case:
  // 1000000000 - 320000000 = 680000000 bytes, divided by 200 is 3400000. Without a cache, 1 MB
  // gives 1000000 / 200 = 5000. When nothing is left, or the difference is negative as with 1 MB
  // against 1600 MB, the limit is 1.
  const Case cases[] = {
      {1000000, 1000, 3400000,
       "RAM limit 1000MB. Cache takes 320MB. Remaining memory is enough for 3400000 nodes."},
      // The cache takes the whole budget, or more: the search may only
      // evaluate its root; never an unlimited search.
      {1000000, 320, 1,
       "RAM limit 320MB. Cache takes 320MB. Remaining memory is enough for 1 nodes."},
      {5000000, 1, 1, "RAM limit 1MB. Cache takes 1600MB. Remaining memory is enough for 1 nodes."},
      {0, 1, 5000, "RAM limit 1MB. Cache takes 0MB. Remaining memory is enough for 5000 nodes."},
  };
  for (const auto& c : cases) {
    // Must exist before the stopper, whose constructor writes the message.
    LogCapture capture;
    MemoryWatchingStopper stopper(c.cache, c.ram_mb, false);
    EXPECT_EQ(stopper.GetVisitsLimit(), c.limit) << c.ram_mb;
    EXPECT_THAT(capture.TakeMessages(), ElementsAre(c.log));
    EXPECT_TRUE(Ask(stopper, Stats(0, c.limit, 0)).stop);
    // For a limit of 1 this asks with zero nodes, which has to go on so that the root can still be
    // evaluated.
    EXPECT_FALSE(Ask(stopper, Stats(0, c.limit - 1, 0)).stop);
  }
}

TEST(KldGainStopper, MeasuresEveryIntervalAndStopsOnSmallGain) {
  // Stops below a gain of 0.001 per node, measured at least 100 nodes apart.
  KldGainStopper stopper(0.001f, 100);
  auto stats = Stats(0, 100);
  stats.edge_n = {50, 49};
  EXPECT_FALSE(Ask(stopper, stats).stop);  // 99 child nodes: too few.
  // One more than the 50 + 50 child visits: the root's own visit is in the total but in no edge.
  stats.total_nodes = 101;
  stats.edge_n = {50, 50};
  auto first = Ask(stopper, stats);  // Records the distribution.
  EXPECT_FALSE(first.stop);
  EXPECT_THAT(first.log, IsEmpty());
  stats.total_nodes = 200;
  // A lopsided distribution only 99 nodes after the first measurement. It must not replace the
  // recorded one: measured against it, the even split at 201 nodes would look like a large gain
  // and the search would go on.
  stats.edge_n = {199, 0};
  EXPECT_FALSE(Ask(stopper, stats).stop);  // Too early for the next measurement.
  // Same distribution 100 nodes later: zero gain stops.
  stats.total_nodes = 201;
  stats.edge_n = {100, 100};
  auto second = Ask(stopper, stats);
  EXPECT_TRUE(second.stop);
  EXPECT_THAT(second.log, ElementsAre("Stopping search: KLDGain per node too small."));
}

TEST(KldGainStopper, LargeShiftOfVisitsGoesOn) {
  KldGainStopper stopper(0.001f, 100);
  auto stats = Stats(0, 101);
  stats.edge_n = {50, 50};
  EXPECT_FALSE(Ask(stopper, stats).stop);
  // Gain = 0.5 ln(0.5/0.75) + 0.5 ln(0.5/0.25) = 0.1438 over 100 nodes.
  stats.total_nodes = 201;
  stats.edge_n = {150, 50};
  // 0.1438 / 100 is about 0.0014 per node, above the minimum of 0.001.
  EXPECT_FALSE(Ask(stopper, stats).stop);
  // And then nothing changes any more: the next measurement stops.
  stats.total_nodes = 401;
  // 300 to 100 is the same 0.75 to 0.25 split as 150 to 50, so the gain is zero.
  stats.edge_n = {300, 100};
  EXPECT_TRUE(Ask(stopper, stats).stop);
}

class SmartPruningTest : public ::testing::Test {
 protected:
  // Nodes and playouts stay at 1000 whatever the visits are, which keeps the speed estimate
  // independent of the visit pattern. Ten batches satisfy the minimums used in these tests, so
  // only a test that passes a smaller number meets that condition.
  SearchProgressStats RootStats(int64_t time, std::vector<uint32_t> visits, int64_t batches = 10) {
    auto stats = Stats(time, 1000, 1000);
    stats.edge_n = std::move(visits);
    stats.batches_since_movestart = batches;
    return stats;
  }
};

TEST_F(SmartPruningTest, OnlyMoveStopsAtOnce) {
  SmartPruningStopper stopper(1.33f, 0);
  // The number of edges decides, not their visits: one edge with 0 visits stops on the very first
  // check, without waiting for the grace period.
  auto check = Ask(stopper, RootStats(0, {0}));
  EXPECT_TRUE(check.stop);
  EXPECT_THAT(check.log, ElementsAre("Only one possible move. Moving immediately."));
}

TEST_F(SmartPruningTest, ProvenWinStops) {
  SmartPruningStopper stopper(1.33f, 0);
  auto stats = RootStats(0, {3, 4});
  // A found win needs no lead in visits: 3 against 4 would not stop by itself.
  stats.win_found = true;
  auto check = Ask(stopper, stats);
  EXPECT_TRUE(check.stop);
  EXPECT_THAT(check.log, ElementsAre("Terminal win found, stopping search."));
}

TEST_F(SmartPruningTest, FactorZeroNeverStops) {
  SmartPruningStopper stopper(0.0f, 0);
  // The factor 0 switches off the whole stopper, including the rule for a single move.
  EXPECT_FALSE(Ask(stopper, RootStats(0, {0})).stop);
}

TEST_F(SmartPruningTest, StopsWhenTheLeadCannotBeCaught) {
  SmartPruningStopper stopper(1.33f, 5);
  StopHints hints;
  hints.UpdateEstimatedRemainingPlayouts(1000);
  // First call records the first evaluation time (100 ms); then 200 ms grace.
  EXPECT_FALSE(Ask(stopper, RootStats(100, {900, 100}), hints).stop);
  // 299 ms is 199 ms after the first evaluation, one short of the grace period. The lead of 800
  // already exceeds 751.88, so only the grace period holds the stop back.
  EXPECT_FALSE(Ask(stopper, RootStats(299, {900, 100}), hints).stop);
  // r = min(1000 / 1.33, nps * 100000000 s / 1.33) = 751.88.
  auto behind = Ask(stopper, RootStats(300, {700, 100}), hints);
  // The lead is 700 - 100 = 600, which the remaining 751.88 playouts could still make up. The hint
  // below is that number cut to an integer.
  EXPECT_FALSE(behind.stop);
  EXPECT_EQ(behind.hints.GetEstimatedRemainingPlayouts(), 751);
  EXPECT_FALSE(Ask(stopper, RootStats(300, {900, 100}, 4), hints).stop);  // Too few batches.
  // The leader stands between two others, so the best and second best are found whatever the order
  // of the edges. Five batches is exactly the minimum, and the lead of 800 exceeds 751.88.
  auto ahead = Ask(stopper, RootStats(300, {100, 900, 100}, 5), hints);
  EXPECT_TRUE(ahead.stop);
  EXPECT_THAT(ahead.log, ElementsAre("751.88 playouts remaining. Best move has 900 visits, second "
                                     "best -- 100. Difference is 800, so stopping the search "
                                     "after 5 batches."));
}

TEST_F(SmartPruningTest, SpeedEstimateBoundsTheRemainingPlayouts) {
  SmartPruningStopper stopper(1.0f, 0);
  StopHints hints;
  hints.UpdateEstimatedRemainingTimeMs(1000);
  // Sets the first evaluation time to 0, from which the speed estimate below counts its 1000 ms.
  EXPECT_FALSE(Ask(stopper, RootStats(0, {1, 1})).stop);
  // nps = (1000 + 300) * 1000 / 1000 + 1 = 1301; one second left: r = 1301.
  auto check = Ask(stopper, RootStats(1000, {800, 800}), hints);
  EXPECT_FALSE(check.stop);  // Two equal leaders: difference 0.
  EXPECT_EQ(check.hints.GetEstimatedRemainingPlayouts(), 1301);
  hints.UpdateEstimatedNps(100.0f);  // A time manager's estimate wins.
  // 100 nodes per second for the one second left, divided by the factor 1, gives 100.
  EXPECT_EQ(Ask(stopper, RootStats(1000, {800, 800}), hints).hints.GetEstimatedRemainingPlayouts(),
            100);
}

// A stopper that records that it was asked and can be told to stop.
class ProbeStopper : public SearchStopper {
 public:
  // The counters belong to the test and are only pointed to, so they must outlive the probe; the
  // test below declares them before the chain.
  ProbeStopper(bool stop, int* asked, int* ended) : stop_(stop), asked_(asked), ended_(ended) {}
  bool CheckStop(const SearchProgressStats&, StopHints* hints) override {
    ++*asked_;
    hints->UpdateEstimatedRemainingTimeMs(5);
    return stop_;
  }
  void OnSearchEnd(const SearchProgressStats&) override { ++*ended_; }

 private:
  bool stop_;
  int* asked_;
  int* ended_;
};

TEST(ChainedSearchStopper, StopsAtTheFirstThatStopsAndPassesTheEnd) {
  ChainedSearchStopper empty;
  StopHints hints;
  // An empty chain lets the search go on.
  EXPECT_FALSE(empty.CheckStop(Stats(), &hints));

  int asked[3] = {0, 0, 0};
  int ended[3] = {0, 0, 0};
  ChainedSearchStopper chain;
  chain.Append(std::make_unique<ProbeStopper>(false, &asked[0], &ended[0]));
  // A null stopper is dropped without taking a place: four calls leave a size of 3.
  chain.Append(nullptr);
  chain.Append(std::make_unique<ProbeStopper>(true, &asked[1], &ended[1]));
  chain.Append(std::make_unique<ProbeStopper>(false, &asked[2], &ended[2]));
  EXPECT_EQ(chain.size(), 3u);
  EXPECT_TRUE(chain.CheckStop(Stats(), &hints));
  EXPECT_EQ(asked[0], 1);
  EXPECT_EQ(asked[1], 1);
  // The second probe stopped, so the third is not asked.
  EXPECT_EQ(asked[2], 0);
  // Unlike CheckStop, the end of the search is passed on beyond the stopper that ended it: the
  // total of 3 includes the probe that was never asked.
  chain.OnSearchEnd(Stats());
  EXPECT_EQ(ended[0] + ended[1] + ended[2], 3);
}

TEST(ChainedSearchStopper, FirstStopperStoppingKeepsLaterHintsOut) {
  ChainedSearchStopper chain;
  chain.Append(std::make_unique<VisitsStopper>(10, true));
  chain.Append(std::make_unique<TimeLimitStopper>(1000));
  // Ten visits reach the first stopper's limit, so the time stopper is not reached and its hint
  // stays at the default.
  auto stopped = Ask(chain, Stats(0, 10, 0));
  EXPECT_TRUE(stopped.stop);
  EXPECT_EQ(stopped.hints.GetEstimatedRemainingTimeMs(), StopHints::kDefaultRemainingTimeMs);
  // Neither limit is reached, so both stoppers write to the same hints: 1000 - 100 = 900 ms and 10
  // - 5 = 5 playouts.
  auto going = Ask(chain, Stats(100, 5, 0));
  EXPECT_FALSE(going.stop);
  EXPECT_EQ(going.hints.GetEstimatedRemainingTimeMs(), 900);
  EXPECT_EQ(going.hints.GetEstimatedRemainingPlayouts(), 5);
}

}  // namespace
}  // namespace vantal
