/*
 * Tests a time manager that learns from each move how to budget the next. A test plans a move with
 * MakeStopper, feeds the stopper made-up times and node counts, and ends the move with
 * OnSearchEnd. The stopper writes speed, time use and the piggybank back into its manager, so the
 * next plan depends on how the last move ended, and the manager has to outlive its stoppers.
 * Further tests cover plans without usable time, several threads on one manager, and whole games
 * on a simulated clock.
 */
#include "mcts/stoppers/smooth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "time_test_util.h"

namespace vantal {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Takes settings as comma-separated name=value pairs; those not named keep their defaults.
SmoothTimeParams Params(const std::string& text = "") {
  OptionsDict group;
  group.ParseConfigText(text);
  return SmoothTimeParams::FromGroup(group);
}

struct Plan {
  std::unique_ptr<SmoothStopper> stopper;
  std::vector<std::string> log;
};

// Returns the concrete stopper type, so that tests can read the deadline and the long think apart.
// The capture has to start before MakeStopper, which logs while it plans. A null stopper passes
// through the cast as null, so callers must check before using it.
Plan MakePlan(SmoothTimeManager& manager, const GoArguments& go, const NodeTree& tree) {
  LogCapture capture;
  auto stopper = manager.MakeStopper(go, tree);
  auto* smooth = dynamic_cast<SmoothStopper*>(stopper.release());
  return {std::unique_ptr<SmoothStopper>(smooth), capture.TakeMessages()};
}

// Ends the move and returns what was logged. This call also updates the manager's averages and
// piggybank, so a test that needs the old values must take them first.
std::vector<std::string> EndSearch(SmoothStopper& stopper, const FakeSearchTime& t) {
  LogCapture capture;
  stopper.OnSearchEnd(StatsAt(t));
  return capture.TakeMessages();
}

struct FirstMoveCase {
  const char* name;
  const char* params;
  GoArguments go;
  // Nodes already in the tree at the current position. They are subtracted from the nodes this
  // move needs.
  uint32_t reused;
  std::vector<std::string> log;
  int64_t deadline;
  // Extra milliseconds past the deadline, used only while the search hints that it needs more
  // time.
  int64_t long_think;
  int64_t piggybank_after;
};

// The default case, traced: 59.8 s at 20000 nps is 1196000 nodes, over 51.5 moves 23223.3 each.
// Half the tree is expected to be reused, so the target is 23223.3 / 0.5 = 46446.6 nodes, or
// 2322.3 ms. Of that 18% (418 ms) goes to the piggybank, and the other 1904.3 ms are divided by
// the time use of 0.5 to give 3808.6.
TEST(SmoothTimeManager, PlansTheFirstMoveAsTheTableSays) {
  // An initial piggybank of 0.1 sets aside 6000 of 60000 ms before the rest is shared out. Long
  // think may use 95% of what was there before this move's increment: 5700 ms. Whole milliseconds
  // are cut towards zero, so 28.8 becomes 28 and -481.98 becomes -481.
  const FirstMoveCase cases[] = {
      {"defaults, 60 s",
       "",
       Clock(60000),
       0,
       {"TMGR: MOVE TIME: allocated()=3808.6ms, expected(brutto)=2322.3ms, "
        "expected(netto)=1904.3ms, timeuse=0.50000",
        "TMGR: MOVE NODES: avg_total_with_reuse(brutto)=46446.6, "
        "avg_total_without_reuse(brutto)=23223.3, reused=0, expected_new(brutto)=46446.6, "
        "tree_reuse=0.50000",
        "TMGR: PIGGYBANK: total=418ms, increment=418.0ms, longthink=0ms, max=31351.5ms",
        "TMGR: REMAINING GAME: nodes=1196000.0, moves=51.5, time=59800.0ms, nps=20000.0"},
       3808,
       0,
       418},
      {"init-piggybank 0.1",
       "init-piggybank=0.1",
       Clock(60000),
       0,
       {"TMGR: MOVE TIME: allocated()=3426.5ms, expected(brutto)=2089.3ms, "
        "expected(netto)=1713.2ms, timeuse=0.50000",
        "TMGR: MOVE NODES: avg_total_with_reuse(brutto)=41786.4, "
        "avg_total_without_reuse(brutto)=20893.2, reused=0, expected_new(brutto)=41786.4, "
        "tree_reuse=0.50000",
        "TMGR: PIGGYBANK: total=6376ms, increment=376.1ms, longthink=5700ms, max=31351.5ms",
        "TMGR: REMAINING GAME: nodes=1076000.0, moves=51.5, time=53800.0ms, nps=20000.0"},
       3426,
       5700,
       6376},
      {"reused nodes beyond the need: negative time",
       "",
       Clock(60000),
       100000,
       {"TMGR: MOVE TIME: allocated()=-4391.4ms, expected(brutto)=-2677.7ms, "
        "expected(netto)=-2195.7ms, timeuse=0.50000",
        "TMGR: MOVE NODES: avg_total_with_reuse(brutto)=46446.6, "
        "avg_total_without_reuse(brutto)=23223.3, reused=100000, expected_new(brutto)=-53553.4, "
        "tree_reuse=0.50000",
        "TMGR: PIGGYBANK: total=-481ms, increment=-482.0ms, longthink=0ms, max=31351.5ms",
        "TMGR: REMAINING GAME: nodes=1196000.0, moves=51.5, time=59800.0ms, nps=20000.0"},
       -4391,
       0,
       -481},
      // 0.3 x 280 = 84 ms would overrun a clock of 280 ms with 200 ms overhead.
      {"the deadline stays within the clock",
       "",
       WithMovesToGo(Clock(280), 1),
       0,
       {"TMGR: MOVE TIME: allocated()=80.0ms, expected(brutto)=160.0ms, "
        "expected(netto)=131.2ms, timeuse=0.50000",
        "TMGR: MOVE NODES: avg_total_with_reuse(brutto)=3200.0, "
        "avg_total_without_reuse(brutto)=1600.0, reused=0, expected_new(brutto)=3200.0, "
        "tree_reuse=0.50000",
        "TMGR: PIGGYBANK: total=28ms, increment=28.8ms, longthink=0ms, max=2160.0ms",
        "TMGR: REMAINING GAME: nodes=1600.0, moves=1.0, time=80.0ms, nps=20000.0"},
       80,
       0,
       28},
      // A full piggybank would allow 950 ms of long think; only 800 ms are on the clock.
      {"the long think stays within the clock",
       "init-piggybank=1.0",
       WithMovesToGo(Clock(1000), 1),
       0,
       {"TMGR: MOVE TIME: allocated()=0.0ms, expected(brutto)=0.0ms, expected(netto)=0.0ms, "
        "timeuse=0.50000",
        "TMGR: MOVE NODES: avg_total_with_reuse(brutto)=0.0, avg_total_without_reuse(brutto)=0.0, "
        "reused=0, expected_new(brutto)=0.0, tree_reuse=0.50000",
        "TMGR: PIGGYBANK: total=1000ms, increment=0.0ms, longthink=800ms, max=21600.0ms",
        "TMGR: REMAINING GAME: nodes=0.0, moves=1.0, time=0.0ms, nps=20000.0"},
       0,
       800,
       1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each case, since the initial piggybank and the default averages apply to a
    // first move only.
    SmoothTimeManager manager(200, Params(c.params));
    auto tree = TreeAtPly(0, c.reused);
    auto plan = MakePlan(manager, c.go, *tree);
    ASSERT_NE(plan.stopper, nullptr);
    EXPECT_THAT(plan.log, ElementsAreArray(c.log));
    EXPECT_EQ(plan.stopper->deadline_ms(), c.deadline);
    EXPECT_EQ(plan.stopper->long_think_ms(), c.long_think);
    // The increment is booked while planning, so it is visible before the move has ended.
    EXPECT_EQ(manager.Snapshot().piggybank_ms, c.piggybank_after);
    // Never beyond the clock: deadline + long think <= time left - overhead.
    EXPECT_LE(plan.stopper->deadline_ms() + plan.stopper->long_think_ms(),
              std::max<int64_t>(0, *c.go.wtime - 200));
  }
}

// The expected values of the second plan build on those of the first, so a change to any average
// shifts the later numbers too.
TEST(SmoothTimeManager, LearnsFromOneMoveForTheNext) {
  SmoothTimeManager manager(200, Params());
  auto first_tree = TreeAtPly(0);
  auto first = MakePlan(manager, Clock(60000), *first_tree);
  // First move: the speed is the plain measurement, 87000 playouts in 2.9 s.
  const auto check = CheckAt(
      *first.stopper,
      {.since_start = 3000, .since_first_batch = 2900, .playouts = 87000, .total_nodes = 87000});
  // Speed is measured from the first batch (2900 ms), but the time left counts from the start of
  // the search: 3808 - 3000 = 808.
  EXPECT_FALSE(check.stop);
  EXPECT_EQ(check.hints.GetEstimatedNps(), 30000.0f);
  EXPECT_EQ(check.hints.GetEstimatedRemainingTimeMs(), 808);
  // The move used 3000 of 3808.6 ms, a ratio of 0.788, and the average moves about 45% of the way
  // there from 0.5. Its weight grows with the length of the move: the update rate is 3000 /
  // 1161.17 = 2.58 average moves.
  EXPECT_THAT(EndSearch(*first.stopper, {.since_start = 3000, .total_nodes = 87000}),
              ElementsAre("TMGR: Updating endmove stats. actual_move_time=3000ms, "
                          "allocated_move_time=3808.621338ms (ratio=0.787687), "
                          "expected_move_time=1904.310669ms. New time_use=0.629317, "
                          "update_rate=2.583612 (avg_move_time=1161.165039ms). "
                          "piggybank_used=0ms"));

  // Second move: a third of the last move's nodes are reused.
  auto second_tree = TreeAtPly(2, 29000);
  // The 418 ms in the piggybank are not shared out again: 57000 - 200 - 418 = 56382. The long
  // think is 95% of 418, which is 397.
  auto second = MakePlan(manager, Clock(57000), *second_tree);
  EXPECT_THAT(second.log,
              ElementsAre("TMGR: Updating tree reuse. last_move_nodes=87000, this_move_nodes=29000 "
                          "(tree_reuse=0.333333). avg_tree_reuse=0.426926, update_rate=2.497492 "
                          "(avg_move_time=1161.165039ms, actual_move_time=2900ms)",
                          "TMGR: MOVE TIME: allocated()=1279.0ms, expected(brutto)=981.6ms, "
                          "expected(netto)=804.9ms, timeuse=0.62932",
                          "TMGR: MOVE NODES: avg_total_with_reuse(brutto)=58446.7, "
                          "avg_total_without_reuse(brutto)=33494.3, reused=29000, "
                          "expected_new(brutto)=29446.7, tree_reuse=0.42693",
                          "TMGR: PIGGYBANK: total=594ms, increment=176.7ms, longthink=397ms, "
                          "max=30368.3ms",
                          "TMGR: REMAINING GAME: nodes=1691460.0, moves=50.5, time=56382.0ms, "
                          "nps=30000.0"));
  // The value is about 1278.97, which the log rounds to 1279.0 and the deadline cuts to 1278.
  EXPECT_EQ(second.stopper->deadline_ms(), 1278);

  // From now on the speed is an average whose weight halves every 5 s.
  const auto before_batch = CheckAt(*second.stopper, {.since_start = 5});
  EXPECT_EQ(before_batch.hints.GetEstimatedNps(), 30000.0f);  // no playout: the average stays
  // The new sample is 50000 playouts in 5 s, or 10000 nps. After one half-life it counts as much
  // as the old 30000, which gives 20000.
  const auto later = CheckAt(
      *second.stopper,
      {.since_start = 5100, .since_first_batch = 5000, .playouts = 50000, .total_nodes = 79000});
  EXPECT_NEAR(*later.hints.GetEstimatedNps(), 10000 + 20000 * 0.5, 0.5);
}

TEST(SmoothTimeManager, LongThinkRunsPastTheDeadlineAndIsPaidFromThePiggybank) {
  SmoothTimeManager manager(200, Params("init-piggybank=0.1"));
  auto tree = TreeAtPly(0);
  auto plan = MakePlan(manager, Clock(60000), *tree);
  ASSERT_EQ(plan.stopper->deadline_ms(), 3426);
  ASSERT_EQ(plan.stopper->long_think_ms(), 5700);
  const float timeuse = manager.Snapshot().timeuse;

  // The best-scored move is not the most visited: the limit moves out.
  const auto at_deadline = CheckAt(*plan.stopper, {.since_start = 3426, .time_usage_hint = 1});
  EXPECT_FALSE(at_deadline.stop);
  EXPECT_EQ(at_deadline.hints.GetEstimatedRemainingTimeMs(), 5700);
  EXPECT_TRUE(CheckAt(*plan.stopper, {.since_start = 3426}).stop);  // Without the hint: stop.
  const auto at_limit = CheckAt(*plan.stopper, {.since_start = 9126, .time_usage_hint = 1});
  EXPECT_TRUE(at_limit.stop);
  EXPECT_THAT(at_limit.log, ElementsAre("Stopping search: Ran out of time."));

  // Ending at 5426 is 2000 ms past the deadline of 3426, and that excess is what the piggybank
  // pays. The stopper goes by the times it is handed, so this may lie before the limit checked
  // above.
  const auto end = EndSearch(*plan.stopper, {.since_start = 5426, .total_nodes = 1000});
  ASSERT_EQ(end.size(), 1u);
  EXPECT_THAT(end[0], HasSubstr("piggybank_used=2000ms"));
  const auto state = manager.Snapshot();
  EXPECT_EQ(state.piggybank_ms, 6376 - 2000);
  EXPECT_EQ(state.timeuse, timeuse);  // Left alone.
}

// Reused nodes beyond the need make the allocation negative, and a ratio of used to allocated time
// would then mean nothing. The ratio is logged as 0 and the time use keeps its 0.5.
TEST(SmoothTimeManager, AMoveAllocatedNoTimeDividesNothing) {
  SmoothTimeManager manager(200, Params());
  auto tree = TreeAtPly(0, 100000);
  auto plan = MakePlan(manager, Clock(60000), *tree);
  ASSERT_LT(plan.stopper->deadline_ms(), 0);
  EXPECT_TRUE(CheckAt(*plan.stopper, {}).stop);  // Played at the first check.
  const auto end = EndSearch(*plan.stopper, {.since_start = 3, .total_nodes = 100003});
  ASSERT_EQ(end.size(), 1u);
  EXPECT_THAT(end[0], HasSubstr("(ratio=0.000000)"));
  EXPECT_THAT(end[0], HasSubstr("New time_use=0.500000"));
  EXPECT_EQ(manager.Snapshot().timeuse, 0.5f);

  // A zero allocation (no time left after the overhead) is the same.
  SmoothTimeManager empty(200, Params());
  auto short_clock = MakePlan(empty, Clock(200), *TreeAtPly(0));
  EXPECT_EQ(short_clock.stopper->deadline_ms(), 0);
  EndSearch(*short_clock.stopper, {.since_start = 50, .total_nodes = 10});
  EXPECT_EQ(empty.Snapshot().timeuse, 0.5f);

  // The next plans stay finite.
  for (auto* m : {&manager, &empty}) {
    // The last moves ended with 100003 and 10 nodes, so keeping 10 gives reuse shares of almost 0
    // and of exactly 1, the two extremes for the average.
    auto next = MakePlan(*m, Clock(59000), *TreeAtPly(2, 10));
    for (const auto& line : next.log) {
      // Searching the text also catches bad values that are logged but not part of the snapshot.
      EXPECT_THAT(line, ::testing::Not(HasSubstr("nan")));
      EXPECT_THAT(line, ::testing::Not(HasSubstr("inf")));
    }
    const auto s = m->Snapshot();
    EXPECT_TRUE(std::isfinite(s.timeuse) && std::isfinite(s.tree_reuse) && std::isfinite(s.nps));
    EXPECT_TRUE(std::isfinite(s.allocated_move_time));
  }
}

// Refused searches must leave no trace. The piggybank still reads 0 despite its setting, because
// it is filled by the first real plan, which must still see `first_move` set.
TEST(SmoothTimeManager, NoStopperForOpenEndedSearchesAndNoStateChange) {
  SmoothTimeManager manager(200, Params("init-piggybank=0.1"));
  auto tree = TreeAtPly(0);
  GoArguments ponder = Clock(60000);
  ponder.ponder = true;
  EXPECT_EQ(manager.MakeStopper(ponder, *tree), nullptr);
  EXPECT_EQ(manager.MakeStopper(GoArguments{}, *tree), nullptr);
  EXPECT_TRUE(manager.Snapshot().first_move);
  EXPECT_EQ(manager.Snapshot().piggybank_ms, 0);
}

// Stoppers of one manager checked from several threads while the manager
// plans further moves: the shared state is only touched under its lock.
TEST(SmoothTimeManagerConcurrent, StoppersAndPlansShareTheStateSafely) {
  SmoothTimeManager manager(200, Params("init-piggybank=0.1"));
  auto tree = TreeAtPly(0, 10);
  std::vector<std::unique_ptr<SearchStopper>> stoppers;
  // All stoppers are made before a thread starts, so the vector no longer grows and the references
  // taken by the threads stay valid.
  for (int i = 0; i < 4; ++i) stoppers.push_back(manager.MakeStopper(Clock(60000), *tree));
  std::vector<std::thread> threads;
  for (auto& stopper : stoppers) {
    threads.emplace_back([&stopper] {
      for (int t = 1; t <= 200; ++t) {
        StopHints hints;
        // Playouts rise by 30 per ms, a steady 30000 nps, and the hint is on at every odd step, so
        // both the normal and the extended limit are used.
        stopper->CheckStop(StatsAt({.since_start = t,
                                    .since_first_batch = t,
                                    .playouts = 30 * t,
                                    .total_nodes = 30 * t,
                                    .time_usage_hint = t % 2}),
                           &hints);
      }
      stopper->OnSearchEnd(StatsAt({.since_start = 200, .total_nodes = 6000}));
    });
  }
  // Plans on the main thread while the others check and end their searches. The stoppers returned
  // are dropped at once.
  for (int i = 0; i < 20; ++i) manager.MakeStopper(Clock(60000 - i), *tree);
  for (auto& thread : threads) thread.join();
  const auto state = manager.Snapshot();
  EXPECT_TRUE(state.move_ended);
  // All four threads end with 6000 nodes, so the result does not depend on which one finishes
  // last.
  EXPECT_EQ(state.last_move_nodes, 6000);
  EXPECT_TRUE(std::isfinite(state.nps) && state.nps > 0);
}

// Whole games on a fake clock: every plan keeps deadline + long think within
// the time left minus the overhead, and no average turns NaN or infinite,
// whatever the clock, increment, reuse and search speed.
TEST(SmoothTimeManager, PlansOfAWholeGameStayWithinTheClock) {
  struct Game {
    const char* params;
    int64_t start_ms;
    int64_t increment_ms;
    int moves_to_go;     // 0: none
    int64_t nps;         // speed of the fake search
    double reuse;        // share of the last move's nodes the next move keeps
    int32_t hint_every;  // every n-th move thinks long (0: never)
  };
  const Game games[] = {
      {"", 60000, 0, 0, 20000, 0.4, 3},
      {"init-piggybank=0.5", 10000, 100, 0, 5000, 0.7, 2},
      {"init-piggybank=1.0,max-piggybank-use=1.0", 3000, 0, 0, 100000, 0.9, 1},
      {"max-move-budget=1.0,min-timeuse=0.01,init-timeuse=0.01", 5000, 0, 5, 1000, 0.0, 2},
      {"per-move-piggybank=1.0,max-piggybank-moves=1000.0", 180000, 2000, 40, 30000, 0.5, 4},
      {"", 500, 0, 0, 20000, 0.5, 1},
  };
  for (const auto& game : games) {
    SCOPED_TRACE(game.params);
    SmoothTimeManager manager(200, Params(game.params));
    int64_t clock = game.start_ms;
    int64_t last_nodes = 0;
    for (int move = 0; move < 120 && clock > 0; ++move) {
      // Two plies per move keep the same side to play. The nodes kept come from the end of the
      // previous move, which is how reuse feeds into the next plan.
      auto tree = TreeAtPly(2 * move, static_cast<uint32_t>(last_nodes * game.reuse));
      GoArguments go = Clock(clock, game.increment_ms);
      // Counts down to the next time control and starts over: with 5 it runs 5, 4, 3, 2, 1, 5.
      if (game.moves_to_go) go.movestogo = game.moves_to_go - move % game.moves_to_go;
      auto plan = MakePlan(manager, go, *tree);
      ASSERT_NE(plan.stopper, nullptr);
      for (const auto& line : plan.log) {
        ASSERT_THAT(line, ::testing::Not(HasSubstr("nan")));
        ASSERT_THAT(line, ::testing::Not(HasSubstr("inf")));
      }
      // The bound is not held at zero. With 150 ms left the sum must be at most -50, so the
      // deadline has to go negative along with the clock.
      ASSERT_LE(plan.stopper->deadline_ms() + plan.stopper->long_think_ms(), clock - 200)
          << "move " << move;
      ASSERT_GE(plan.stopper->long_think_ms(), 0);

      // Search on the fake clock until the stopper stops, 10 ms per check.
      const int32_t hint = game.hint_every && move % game.hint_every == 0 ? 1 : 0;
      FakeSearchTime t;
      while (true) {
        // The first batch comes 5 ms after the start, and max() keeps the first check, at 0 ms,
        // from going negative. At 20000 nps the check at 10 ms then sees 20000 x 5 / 1000 = 100
        // playouts.
        t.since_first_batch = std::max<int64_t>(0, t.since_start - 5);
        t.playouts = game.nps * t.since_first_batch / 1000;
        t.total_nodes = tree->GetCurrentHead()->GetN() + t.playouts;
        t.time_usage_hint = hint;
        StopHints hints;
        // The stopper is the only way out of this loop. `t` keeps the time of the stop for
        // OnSearchEnd and for the clock.
        if (plan.stopper->CheckStop(StatsAt(t), &hints)) break;
        // Steps of 10 ms let a move overrun its limit a little: a deadline of 3808 stops at 3810.
        // The overhead of 200 ms leaves room for that.
        t.since_start += 10;
      }
      plan.stopper->OnSearchEnd(StatsAt(t));
      last_nodes = t.total_nodes;
      const auto s = manager.Snapshot();
      ASSERT_TRUE(std::isfinite(s.timeuse) && std::isfinite(s.tree_reuse) && std::isfinite(s.nps));
      ASSERT_TRUE(std::isfinite(s.avg_ms_per_move) && std::isfinite(s.allocated_move_time));
      // The increment is added after the move, as on a real clock. A result of zero or less ends
      // the game in the loop condition.
      clock += game.increment_ms - t.since_start;
    }
  }
}

}  // namespace
}  // namespace vantal
