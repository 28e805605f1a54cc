// Searches with several threads, stopped by every stopper and from outside
// at random moments. Short on purpose: these suites also run under
// ThreadSanitizer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <random>
#include <thread>

#include "common/fake_network.h"
#include "common/test_util.h"
#include "mcts/stoppers/timemgr.h"
#include "search_fixture.h"
#include "syzygy/syzygy.h"
#include "utils/exception.h"

namespace vantal {
namespace {

constexpr char kStartFen[] = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr char kMiddleGameFen[] =
    "r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP3PPP/R2QKB1R w KQ - 0 9";

// Holds a factory rather than a stopper because each search takes ownership of the one it is
// given; the same case is run again for every thread count and must start from a fresh stopper.
struct StopperCase {
  const char* name;
  std::function<std::unique_ptr<SearchStopper>()> make;
};

// Runs the search on `threads` threads until it replies and joins them; a
// search that does not reply is stopped, so that the test fails instead of
// hanging.
bool RunUntilReply(Search& search, SearchHarness& harness, int threads) {
  search.LaunchThreads(threads);
  // The result is saved before Stop, so a reply that only Stop brings out still counts as a
  // missing one. Joining afterwards leaves the caller free to read the search and its output
  // without racing the workers.
  const bool replied = harness.WaitForBestMove();
  if (!replied) search.Stop();
  search.JoinThreads();
  return replied;
}

std::vector<StopperCase> StopperCases() {
  return {
      {"visits", [] { return VisitsLimit(600); }},
      {"playouts", [] { return std::make_unique<PlayoutsStopper>(600, true); }},
      {"time", [] { return std::make_unique<TimeLimitStopper>(30); }},
      {"depth", [] { return std::make_unique<DepthStopper>(4); }},
      {"kld gain",
       [] {
         // The gain threshold alone might not be reached in a reasonable time, so the chain also
         // holds a limit of 5000 visits as a second way to end.
         auto chain = std::make_unique<ChainedSearchStopper>();
         chain->Append(std::make_unique<KldGainStopper>(0.5f, 100));
         chain->Append(VisitsLimit(5000));
         return std::unique_ptr<SearchStopper>(std::move(chain));
       }},
      {"smart pruning",
       [] {
         // As above, the visit limit bounds the chain when pruning finds no early decision. It is
         // appended ahead of the pruning stopper.
         auto chain = std::make_unique<ChainedSearchStopper>();
         chain->Append(std::make_unique<VisitsStopper>(800, true));
         chain->Append(std::make_unique<SmartPruningStopper>(1.33f, 0));
         return std::unique_ptr<SearchStopper>(std::move(chain));
       }},
  };
}

// Runs 4 thread counts times 6 stoppers, 24 searches in all, each with its own harness and tree.
// The thread count also picks the settings: 1 thread runs with MaxConcurrentSearchers 1 and the
// others with 0, and only the 4-thread runs use the middle game position.
TEST(SearchConcurrent, EveryStopperEndsACleanSearch) {
  for (const int threads : {1, 2, 4, 8}) {
    for (const StopperCase& stopper : StopperCases()) {
      SCOPED_TRACE(std::string(stopper.name) + ", threads " + std::to_string(threads));
      SearchHarness harness;
      harness.Set("MinibatchSize", "8");
      harness.Set("MaxConcurrentSearchers", threads % 2 == 0 ? "0" : "1");
      harness.SetPosition(threads == 4 ? kMiddleGameFen : kStartFen);
      auto search = harness.MakeSearch(stopper.make());
      search->LaunchThreads(threads);
      search->JoinThreads();
      ExpectSoundOutput(harness, true);
      // The tree belongs to the harness and outlives the search. The search is destroyed first so
      // that anything its destructor still does to the tree is done before the sum is read. A sum
      // other than 0 means that a descent marked nodes as in flight and neither completed nor
      // cancelled the visit.
      search.reset();
      EXPECT_EQ(SumInFlight(harness.tree().GetCurrentHead()), 0);
    }
  }
}

TEST(SearchConcurrent, TimeManagerStoppersEndCleanSearches) {
  for (const char* manager : {"legacy", "smooth", "alphazero"}) {
    for (const int threads : {2, 5}) {
      SCOPED_TRACE(std::string(manager) + ", threads " + std::to_string(threads));
      SearchHarness harness;
      harness.Set("TimeManager", manager);
      harness.Set("MinibatchSize", "16");
      harness.SetPosition(kMiddleGameFen);
      // Declared before the search and so destroyed after it: the manager is still alive for as
      // long as the stopper it made is in use.
      auto time_manager = CreateTimeManager(harness.options());
      GoArguments go;
      // Two seconds for 20 moves is about 100 ms a move on an even split, which keeps the six
      // searches of this test short while still letting the clock end them.
      go.wtime = 2000;
      go.btime = 2000;
      go.movestogo = 20;
      auto search = harness.MakeSearch(time_manager->MakeStopper(go, harness.tree()));
      search->LaunchThreads(threads);
      search->JoinThreads();
      ExpectSoundOutput(harness, true);
      search.reset();
      EXPECT_EQ(SumInFlight(harness.tree().GetCurrentHead()), 0);
    }
  }
}

// The round number spreads the settings over 12 runs. Round 0 is an aborted infinite search with 1
// thread and batches of 1 from the start position; round 7 is a stopped finite search with 8
// threads and batches of 32 from the middle game; round 8 wraps back to 1 thread.
TEST(SearchConcurrent, OutsideStopAndAbortAtRandomMoments) {
  // A fixed seed repeats the same delays from run to run with a given standard library; the thread
  // timing around them still varies.
  std::mt19937 random(12345);
  for (int round = 0; round < 12; ++round) {
    const int threads = 1 + round % 8;
    const bool abort = round % 3 == 0;
    const bool infinite = round % 2 == 0;
    const int delay_ms = std::uniform_int_distribution<int>(0, 25)(random);
    SCOPED_TRACE("round " + std::to_string(round));
    SearchHarness harness;
    harness.Set("MinibatchSize", round % 4 == 0 ? "1" : "32");
    harness.SetPosition(round % 2 ? kMiddleGameFen : kStartFen);
    // A billion visits cannot be reached within the 25 ms of the longest delay, so it is the
    // outside call that ends the search and not its own limit.
    auto search = harness.MakeSearch(VisitsLimit(1000000000), infinite);
    search->LaunchThreads(threads);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (abort) {
      search->Abort();
    } else {
      search->Stop();
    }
    search->JoinThreads();
    // Abort must leave no bestmove even for a finite search, as in round 3, while Stop must bring
    // one out even when the delay was 0 and the workers had barely begun.
    if (abort) {
      EXPECT_TRUE(harness.BestMoves().empty());
    } else {
      ExpectSoundOutput(harness, true);
    }
    search.reset();
    EXPECT_EQ(SumInFlight(harness.tree().GetCurrentHead()), 0);
  }
}

TEST(SearchConcurrent, DestroyingARunningSearchSendsNoReply) {
  SearchHarness harness;
  harness.SetPosition(kStartFen);
  auto search = harness.MakeSearch(VisitsLimit(1000000000));
  search->LaunchThreads(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Nothing has called Stop, Abort or JoinThreads here, so the destructor itself has to end and
  // join the four running threads. Destroying a joinable std::thread would terminate the process.
  search.reset();
  EXPECT_TRUE(harness.BestMoves().empty());
  EXPECT_EQ(SumInFlight(harness.tree().GetCurrentHead()), 0);
}

TEST(SearchConcurrent, LaunchingTwiceAddsWorkersButNoSecondWatchdog) {
  SearchHarness harness;
  harness.SetPosition(kStartFen);
  auto search = harness.MakeSearch(VisitsLimit(3000));
  search->LaunchThreads(2);
  search->LaunchThreads(2);
  // One join has to collect the workers of both launches before the output is checked.
  search->JoinThreads();
  ExpectSoundOutput(harness, true);
}

TEST(SearchConcurrent, PonderSearchStoppedByItsLimitWaitsForStop) {
  SearchHarness harness;
  harness.SetPosition(kMiddleGameFen);
  auto search = harness.MakeSearch(VisitsLimit(500), /*infinite=*/true);
  search->LaunchThreads(3);
  // This wait is expected to run out: reaching 500 visits must not release the reply of an
  // infinite search. Only the Stop below may do that, and the second wait then has to succeed.
  EXPECT_FALSE(harness.WaitForBestMove(300));
  search->Stop();
  EXPECT_TRUE(harness.WaitForBestMove());
  search->JoinThreads();
  ExpectSoundOutput(harness, true);
}

// A failed worker ends the search with its error, then a reply without a
// move when a reply is allowed: at once, or at Stop for an infinite search;
// Abort suppresses it as any reply held back.
TEST(SearchConcurrent, AWorkerErrorEndsTheSearchWithTheErrorAndANullReply) {
  // Only the infinite cases use kStop and kAbort. A finite search replies by itself after the
  // error, so its owner has nothing left to do but join.
  enum class End { kNone, kStop, kAbort };
  struct Case {
    int threads;
    int good_batches;  // evaluations before the backend fails
    bool infinite;
    End end;       // what the owner does once the error is out
    bool replies;  // one bestmove without a move
  };
  const Case cases[] = {
      {1, 5, false, End::kNone, true}, {3, 5, false, End::kNone, true},
      {2, 0, false, End::kNone, true},  // the root's own evaluation fails
      {2, 5, true, End::kStop, true},  {2, 5, true, End::kAbort, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.good_batches
                                      << " good batches, infinite " << c.infinite);
    SearchHarness harness;
    harness.Set("MinibatchSize", "4");
    harness.SetPosition(kStartFen);
    auto random = CreateRandomBackend(nullptr, OptionsDict());
    // The random backend's answers, until the evaluations fail.
    testing::FakeNetworkSettings failing;
    failing.inner = random.get();
    failing.fail_from = c.good_batches;
    failing.failure = "backend lost";
    harness.set_network(std::make_unique<testing::FakeNetwork>(std::move(failing)));
    auto search = harness.MakeSearch(VisitsLimit(1000000), c.infinite);
    search->LaunchThreads(c.threads);
    if (c.infinite) {
      // The wait has two uses: it shows that the error alone does not release a reply, and it
      // gives the workers time to fail before GetError is read while the search is not yet joined.
      EXPECT_FALSE(harness.WaitForBestMove(300));
      EXPECT_EQ(search->GetError(), "backend lost");
      if (c.end == End::kStop) search->Stop();
      if (c.end == End::kAbort) search->Abort();
    }
    search->JoinThreads();
    EXPECT_EQ(search->GetError(), "backend lost");
    const auto comments = harness.Comments();
    ASSERT_FALSE(comments.empty());
    // Checking the last comment also pins the order: no further output with a comment may follow
    // the error.
    EXPECT_EQ(comments.back(), "Unhandled exception in worker thread: backend lost");
    const auto bestmoves = harness.BestMoves();
    if (c.replies) {
      ASSERT_EQ(bestmoves.size(), 1u);
      EXPECT_TRUE(bestmoves[0].bestmove.is_null());
      EXPECT_TRUE(bestmoves[0].ponder.is_null());
    } else {
      EXPECT_TRUE(bestmoves.empty());
    }
    search.reset();
    EXPECT_EQ(SumInFlight(harness.tree().GetCurrentHead()), 0);
    // The fake network keeps a raw pointer to the random backend, and that is declared after the
    // harness and so destroyed before it. Dropping the network here keeps it from outliving the
    // backend it points to.
    harness.set_network(nullptr);
  }
}

// A backend whose outputs are not numbers fails the search like any backend
// error: the error, then a reply without a move, whichever limit it has.
TEST(SearchConcurrent, NetworkOutputsThatAreNotNumbersEndTheSearchWithAnError) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<std::unique_ptr<SearchStopper>()> limit;
    int threads;
    bool every_position;  // else one position in seven
  };
  const Case cases[] = {
      {"visits, every position", [] { return VisitsLimit(1000); }, 1, true},
      {"depth, every position", [] { return std::make_unique<DepthStopper>(5); }, 2, true},
      {"visits, some positions", [] { return VisitsLimit(100000); }, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchHarness harness;
    harness.SetPosition(kStartFen);
    testing::FakeNetworkSettings settings;
    // The condition groups as (every_position or key % 7 == 0), then the choice of value. In the
    // last case key 14 gives NaN and key 15 gives its usual FakeQ value, so the search can run for
    // a while before it meets a bad output.
    settings.q = [&c, kNaN](uint64_t key) {
      return c.every_position || key % 7 == 0 ? kNaN : testing::FakeQ(key);
    };
    harness.set_network(std::make_unique<testing::FakeNetwork>(std::move(settings)));
    auto search = harness.MakeSearch(c.limit());
    ASSERT_TRUE(RunUntilReply(*search, harness, c.threads));
    // An absent error becomes an empty text, which fails the match instead of reading an empty
    // optional. The position and batch numbers stay open in the pattern because they depend on how
    // the batches were gathered.
    EXPECT_THAT(search->GetError().value_or(""),
                ::testing::MatchesRegex("Backend error: the network's Q for position [0-9]+ of a "
                                        "batch of [0-9]+ is nan, not a finite number\\."));
    const auto bestmoves = harness.BestMoves();
    ASSERT_EQ(bestmoves.size(), 1u);
    EXPECT_TRUE(bestmoves[0].bestmove.is_null());
    search.reset();
    EXPECT_EQ(SumInFlight(harness.tree().GetCurrentHead()), 0);
    harness.set_network(nullptr);
  }
}

// Should a value that is not a number reach the tree all the same (here the
// root's, planted in the cache), the scores it spoils beat nothing, and the
// descents still go on: every limit still ends the search with a move.
TEST(SearchConcurrent, AValueThatIsNotANumberInTheTreeDoesNotStallTheSearch) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<SearchStopper>()> limit;
    int threads;
  };
  const Case cases[] = {
      {"visits", [] { return VisitsLimit(300); }, 1},
      {"depth", [] { return std::make_unique<DepthStopper>(3); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchHarness harness;
    harness.SetPosition(kStartFen);
    // The key must cover as many positions as the search's own lookup, the current one plus the
    // configured history. With another length the planted entry would not be found, and the test
    // would pass without a NaN in the tree.
    const int history = ReadSearchConfig(harness.options()).cache_history_length;
    auto planted = CachedNNRequest::Make({}, {});
    // Planted in the cache because a NaN from the network is turned into an error, as the test
    // before this one shows, and would not get as far as the tree.
    planted->q = std::numeric_limits<float>::quiet_NaN();
    harness.cache().Put(harness.tree().GetPositionHistory().HashRecent(history + 1),
                        std::move(planted));
    auto search = harness.MakeSearch(c.limit());
    ASSERT_TRUE(RunUntilReply(*search, harness, c.threads));
    EXPECT_FALSE(search->GetError());
    const auto bestmoves = harness.BestMoves();
    ASSERT_EQ(bestmoves.size(), 1u);
    EXPECT_TRUE(IsLegalWhiteViewMove(harness.RootBoard(), bestmoves[0].bestmove));
    // More than one playout shows that the search went on past the root's own evaluation.
    EXPECT_GT(search->GetTotalPlayouts(), 1);
    search.reset();
    EXPECT_EQ(SumInFlight(harness.tree().GetCurrentHead()), 0);
  }
}

// Both outputs throw, so it does not matter whether the search sends thinking info or a bestmove
// first. An exception that escapes a thread's function calls std::terminate, so the search has to
// catch it on whichever thread sends the output and keep it for GetError.
class ThrowingResponder : public UciResponder {
 public:
  void EmitBestMove(BestMoveInfo&) override { throw Exception("output closed"); }
  void EmitThinking(std::vector<ThinkingInfo>&) override { throw Exception("output closed"); }
};

TEST(SearchConcurrent, AFailingResponderEndsTheSearchWithoutTerminating) {
  SearchHarness harness;
  harness.SetPosition(kStartFen);
  auto search =
      StartSearch(harness.Inputs(VisitsLimit(100000), std::make_unique<ThrowingResponder>()), 3);
  search->JoinThreads();
  EXPECT_EQ(search->GetError(), "output closed");
}

TEST(SearchConcurrent, TablebaseProbesFromSeveralThreads) {
  // The search gets only a raw pointer to the tablebase, which therefore has to be declared first
  // and outlive it.
  SyzygyTablebase syzygy;
  ASSERT_TRUE(syzygy.LoadPaths(TestDataPath("syzygy")));
  SearchHarness harness;
  harness.Set("MinibatchSize", "16");
  harness.Set("MaxConcurrentSearchers", "0");
  // Five pieces are on the board, and White's c4xd5 brings that down to four, so positions with
  // few pieces lie close to the root for all four workers.
  harness.SetPosition("8/8/3k4/3p4/2PQ4/8/8/4K3 b - - 0 1");
  auto search = harness.MakeSearch(VisitsLimit(2000), false, {}, &syzygy);
  search->LaunchThreads(4);
  search->JoinThreads();
  ExpectSoundOutput(harness, true);
  // Without this check the test would also pass if no worker had ever found a position in the
  // tables.
  EXPECT_GT(search->tb_hits(), 0);
  search.reset();
  EXPECT_EQ(SumInFlight(harness.tree().GetCurrentHead()), 0);
}

}  // namespace
}  // namespace vantal
