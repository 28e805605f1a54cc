/*
 * Checks how two time managers turn a clock and a game tree into a deadline for one move. The
 * tests ask a manager for a stopper, compare the logged budget word for word, and then probe the
 * stopper with made-up search times instead of real waiting. The legacy manager also carries a
 * time bank from move to move: it is read when a stopper is made and settled in OnSearchEnd, so
 * the order of these calls matters. The AlphaZero manager is given just the overhead and a
 * percentage, and its cases need no earlier move.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "mcts/stoppers/alphazero.h"
#include "mcts/stoppers/legacy.h"
#include "time_test_util.h"

namespace vantal {
namespace {

using ::testing::ElementsAre;

// The guess is for moves still to come. With a midpoint of 51.5 it falls by about one per move at
// first, from 51.5 at move 0 to 41.5 at move 10, but at move 51.5 it is still 8.75 and not 0. The
// budget is divided by this number, so it must stay above zero however long the game lasts.
TEST(RemainingMovesGuess, FollowsTheCurveOfTheDefaults) {
  const RemainingMovesGuess guess(51.5f, 7.0f);
  EXPECT_FLOAT_EQ(guess(0.0f), 51.5f);
  EXPECT_NEAR(guess(10.0f), 41.5f, 0.01f);  // about midpoint - m in the opening
  EXPECT_NEAR(guess(51.5f), 8.75f, 0.01f);
  // Lowest near m = 60, then a tenth of a move more per move played.
  float lowest = 1e9f;
  int lowest_at = 0;
  for (int m = 0; m <= 200; ++m) {
    // The comma keeps both assignments under the one `if`, so the minimum and its move number stay
    // in step.
    if (guess(m) < lowest) lowest = guess(m), lowest_at = m;
  }
  EXPECT_NEAR(lowest, 7.8f, 0.1f);
  EXPECT_NEAR(lowest_at, 60, 3);
  EXPECT_NEAR(guess(200.0f) - guess(199.0f), 0.1f, 0.01f);
  // Very long games neither overflow nor run out of moves.
  const RemainingMovesGuess steep(1.0f, 100.0f);
  EXPECT_GT(steep(1e6f), 0.0f);
  EXPECT_TRUE(std::isfinite(steep(1e6f)));
  // Half the game ply of the tree's head.
  EXPECT_FLOAT_EQ(guess(*TreeAtPly(21)), guess(10.5f));
}

// One move of a fresh legacy manager, or a second one after the first ended
// at `first_move_took` ms.
struct LegacyCase {
  const char* name;
  float slowmover;
  // Share of a positive bank that is added to this move; the rest stays in the bank.
  float immediate_use;
  GoArguments go;
  int ply;
  // A first move with this go that took this long (its deadline's rest goes
  // into the bank); none when absent.
  std::optional<std::pair<GoArguments, int64_t>> first_move;
  std::string log;  // of the (last) move
  // Milliseconds since the start of the search, with the fraction cut off. It can lie below the
  // logged budget, which is not yet limited by the clock.
  int64_t deadline;
  // Read right after the last stopper is made, before that move ends.
  int64_t bank_after;
};

// Without a bank the budget is the time left after the overhead, divided by the guessed moves:
// 59800 / 51.5 = 1161.17. An increment counts for all those moves but one: (59800 + 50.5 x 1000) /
// 51.5 = 2141.75.
TEST(LegacyTimeManager, BudgetsTheMoveAsTheTableSays) {
  const std::string overhead = "ms(-200ms overhead)";
  // Slowmover moves the bank as well: 1000 ms x 1.5 gives 1500 and takes 1500 x 0.5 = 750 from it,
  // while 1000 x 0.5 gives 500 and adds 250. Squandered time is taken out before the division and
  // added back whole: (59800 - 1000) / 51.5 + 1000 = 2141.75.
  const LegacyCase cases[] = {
      {"60 s, no increment, ply 0",
       1.0f,
       1.0f,
       Clock(60000),
       0,
       {},
       "Budgeted time for the move: 1161.17ms(+0ms to squander). Remaining time 60000" + overhead,
       1161,
       0},
      {"increment of 1 s",
       1.0f,
       1.0f,
       Clock(60000, 1000),
       0,
       {},
       "Budgeted time for the move: 2141.75ms(+0ms to squander). Remaining time 60000" + overhead,
       2141,
       0},
      {"black to move reads btime",
       1.0f,
       1.0f,
       [] {
         // White's clock is set to a very different value, so reading the wrong side would show in
         // the log and the deadline.
         GoArguments go;
         go.wtime = 1000;
         go.btime = 60000;
         return go;
       }(),
       // Half a move played: 59800 / 51.0.
       1,
       {},
       "Budgeted time for the move: 1172.55ms(+0ms to squander). Remaining time 60000" + overhead,
       1172,
       0},
      {"movestogo 1 budgets the whole clock",
       1.0f,
       1.0f,
       WithMovesToGo(Clock(10200), 1),
       0,
       {},
       "Budgeted time for the move: 10000ms(+0ms to squander). Remaining time 10200" + overhead,
       10000,
       0},
      {"slowmover 1.5 leaves 100 ms alone",
       1.5f,
       1.0f,
       WithMovesToGo(Clock(300), 1),
       0,
       {},
       "Budgeted time for the move: 100ms(+0ms to squander). Remaining time 300" + overhead,
       100,
       0},
      {"slowmover 1.5 stretches 1000 ms",
       1.5f,
       1.0f,
       WithMovesToGo(Clock(1200), 1),
       0,
       {},
       "Budgeted time for the move: 1500ms(+0ms to squander). Remaining time 1200" + overhead,
       1000,
       -750},
      {"slowmover 0.5 saves into the bank",
       0.5f,
       1.0f,
       WithMovesToGo(Clock(1200), 1),
       0,
       {},
       "Budgeted time for the move: 500ms(+0ms to squander). Remaining time 1200" + overhead,
       500,
       250},
      {"a bank of 1000 ms is squandered at once", 1.0f, 1.0f, Clock(60000), 0,
       std::pair{Clock(60000), 161},
       "Budgeted time for the move: 1141.75ms(+1000ms to squander). Remaining time 60000" +
           overhead,
       2141, 0},
      {"immediate-use 0.5 spends half the bank", 1.0f, 0.5f, Clock(60000), 0,
       std::pair{Clock(60000), 161},
       "Budgeted time for the move: 1151.46ms(+500ms to squander). Remaining time 60000" + overhead,
       1651, 500},
      {"the bank never lifts the deadline above the clock", 1.0f, 1.0f,
       WithMovesToGo(Clock(1200), 1), 0, std::pair{WithMovesToGo(Clock(200200), 1), 100000},
       "Budgeted time for the move: -99000ms(+100000ms to squander). Remaining time 1200" +
           overhead,
       1000, 0},
      {"less time than the overhead",
       1.0f,
       1.0f,
       Clock(100),
       0,
       {},
       "Budgeted time for the move: 0ms(+0ms to squander). Remaining time 100" + overhead,
       -100,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LegacyTimeManager manager(200, c.slowmover, 51.5f, 7.0f, c.immediate_use);
    auto tree = TreeAtPly(c.ply);
    if (c.first_move) {
      auto first = manager.MakeStopper(c.first_move->first, *tree);
      // Ending the first move books deadline minus time used, here 1161 - 161 = 1000 ms. Both
      // moves use the same tree, so the guess of remaining moves does not change between them.
      first->OnSearchEnd(StatsAt({.since_start = c.first_move->second}));
    }
    // Starts after the first move, so that just the message of the move under test is collected.
    LogCapture capture;
    auto stopper = manager.MakeStopper(c.go, *tree);
    ASSERT_NE(stopper, nullptr);
    EXPECT_THAT(capture.TakeMessages(), ElementsAre(c.log));
    EXPECT_EQ(DeadlineOf(*stopper), c.deadline);
    EXPECT_EQ(manager.time_bank_ms(), c.bank_after);
  }
}

// The deadline itself already stops the search: 1160 ms goes on, 1161 ms does not. Ending at 1261
// books 1161 - 1261 = -100. The second move is again budgeted 1161 ms, and ending at 161 brings
// the bank to -100 + 1000 = 900.
TEST(LegacyTimeManager, StopperBooksTheRestOrTheOverrunIntoTheBank) {
  LegacyTimeManager manager(200, 1.0f, 51.5f, 7.0f, 1.0f);
  auto tree = TreeAtPly(0);
  auto stopper = manager.MakeStopper(Clock(60000), *tree);
  EXPECT_FALSE(CheckAt(*stopper, {.since_start = 1160}).stop);
  const auto at_deadline = CheckAt(*stopper, {.since_start = 1161});
  EXPECT_TRUE(at_deadline.stop);
  EXPECT_THAT(at_deadline.log, ElementsAre("Stopping search: Ran out of time."));
  stopper->OnSearchEnd(StatsAt({.since_start = 1261}));
  EXPECT_EQ(manager.time_bank_ms(), -100);
  // A negative bank is not squandered; it waits for moves that end early.
  auto next = manager.MakeStopper(Clock(60000), *tree);
  EXPECT_EQ(manager.time_bank_ms(), -100);
  next->OnSearchEnd(StatsAt({.since_start = 161}));
  EXPECT_EQ(manager.time_bank_ms(), 900);
}

TEST(LegacyTimeManager, NoStopperForOpenEndedSearchesOrWithoutClock) {
  LegacyTimeManager manager(200, 1.0f, 51.5f, 7.0f, 1.0f);
  auto tree = TreeAtPly(0);
  // The infinite and ponder searches carry a full clock, so the null result must come from their
  // flags. With `only_black` it is white's turn at ply 0, and white has no time given.
  GoArguments infinite = Clock(60000);
  infinite.infinite = true;
  GoArguments ponder = Clock(60000);
  ponder.ponder = true;
  GoArguments only_black;
  only_black.btime = 60000;
  for (const auto& go : {infinite, ponder, only_black, GoArguments{}}) {
    EXPECT_EQ(manager.MakeStopper(go, *tree), nullptr);
  }
}

// The budget is the percentage of the clock after the overhead: 5% of 60000 - 200 is 2990, and
// 2.5% of 1000 - 200 is 20. Below the overhead the sign carries through: 5% of 100 - 200 is -5.
TEST(AlphazeroTimeManager, SpendsAFixedShareOfTheClock) {
  struct Case {
    float pct;
    GoArguments go;
    std::string log;
    int64_t deadline;
  };
  const Case cases[] = {
      {5.0f, Clock(60000),
       "Budgeted time for the move: 2990msRemaining time 60000ms(-200ms overhead)", 2990},
      // The increment and movestogo play no part.
      {5.0f, WithMovesToGo(Clock(60000, 5000), 1),
       "Budgeted time for the move: 2990msRemaining time 60000ms(-200ms overhead)", 2990},
      {8.0f, Clock(60000),
       "Budgeted time for the move: 4784msRemaining time 60000ms(-200ms overhead)", 4784},
      {2.5f, Clock(1000), "Budgeted time for the move: 20msRemaining time 1000ms(-200ms overhead)",
       20},
      // Below the overhead the budget is negative: the first check stops.
      {5.0f, Clock(100), "Budgeted time for the move: -5msRemaining time 100ms(-200ms overhead)",
       -5},
  };
  auto tree = TreeAtPly(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    AlphazeroTimeManager manager(200, c.pct);
    LogCapture capture;
    auto stopper = manager.MakeStopper(c.go, *tree);
    ASSERT_NE(stopper, nullptr);
    EXPECT_THAT(capture.TakeMessages(), ElementsAre(c.log));
    EXPECT_EQ(DeadlineOf(*stopper), c.deadline);
    // A deadline at or below zero must stop the search at its very first check; a positive one
    // must not.
    EXPECT_EQ(CheckAt(*stopper, {.since_start = 0}).stop, c.deadline <= 0);
  }
  GoArguments ponder = Clock(60000);
  ponder.ponder = true;
  EXPECT_EQ(AlphazeroTimeManager(200, 5.0f).MakeStopper(ponder, *tree), nullptr);
}

}  // namespace
}  // namespace vantal
