#include "benchmark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chess/board.h"
#include "chess/policy.h"
#include "common/fake_network.h"
#include "common/test_util.h"
#include "line_match.h"
#include "mcts/node_tree.h"
#include "neural/factory.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace vantal {
namespace {

// A backend for the benchmark's tests: every position gets Q 0 and a policy
// that favours the king side castling (as e1g1 and as e1h1) far above every
// other move. Option `fail` makes every evaluation throw.
const BackendRegistration kFixedBackend(
    "castling-lover",
    [](const std::shared_ptr<const NetworkDescription>&, const OptionsDict& options) {
      testing::FakeNetworkSettings s;
      s.q = s.d = s.m = [](uint64_t) { return 0.0f; };
      s.p = [](uint64_t, int move_index) {
        static const int kCastleToG = MoveToPolicyIndex(Move::FromText("e1g1", false));
        static const int kCastleToH = MoveToPolicyIndex(Move::FromText("e1h1", false));
        return move_index == kCastleToG || move_index == kCastleToH ? 20.0f : 0.0f;
      };
      if (options.GetBoolOr("fail", false)) s.fail_from = 0;
      s.failure = "evaluation failed on purpose";
      return std::make_unique<testing::FakeNetwork>(std::move(s));
    },
    -1000);

// A backend whose evaluations take time: the first one of the network
// `first_ms` (as a device that builds its kernels at first use), every other
// one `each_ms`.
const BackendRegistration kSlowStartBackend(
    "slow-start",
    [](const std::shared_ptr<const NetworkDescription>&, const OptionsDict& options) {
      const int first_ms = options.GetIntOr("first_ms", 0);
      const int each_ms = options.GetIntOr("each_ms", 0);
      auto evaluations = std::make_shared<std::atomic<int>>(0);
      testing::FakeNetworkSettings s;
      s.on_evaluate = [=](int) {
        const int delay = evaluations->fetch_add(1) == 0 ? first_ms : each_ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      };
      return std::make_unique<testing::FakeNetwork>(std::move(s));
    },
    -1000);

struct RunResult {
  int status;
  std::vector<std::string> lines;
  std::string err;
};

RunResult RunBenchmark(std::vector<std::string> arguments, const BenchmarkProfile& profile = {}) {
  std::ostringstream out;
  Benchmark benchmark(out, profile);
  ::testing::internal::CaptureStderr();
  const int status = benchmark.Run({}, arguments);
  return {status, Lines(out.str()), ::testing::internal::GetCapturedStderr()};
}

// A progress line, with or without the move.
bool IsInfoLine(const std::string& line) {
  return testing::MatchLine(line, "Benchmark time {int}ms, {int} nodes, {int} nps, move {move}") ||
         testing::MatchLine(line, "Benchmark time {int}ms, {int} nodes, {int} nps");
}
constexpr std::string_view kBestMoveLine = "bestmove {move}";

// One searched position of the output: its position line (if any), info
// lines and best move.
struct SearchedPosition {
  std::string header;
  std::vector<std::string> infos;
  std::string bestmove;
};

// Splits the 34-position form's output into positions and the summary; fails
// the test on any line out of form.
std::vector<SearchedPosition> ParsePositions(const std::vector<std::string>& lines,
                                             std::vector<std::string>* summary) {
  std::vector<SearchedPosition> positions;
  size_t i = 0;
  while (i + 1 < lines.size() && lines[i].empty() && lines[i + 1].starts_with("Position: ")) {
    SearchedPosition position;
    position.header = lines[i + 1];
    i += 2;
    for (; i < lines.size() && IsInfoLine(lines[i]); ++i) {
      position.infos.push_back(lines[i]);
    }
    const auto match =
        i < lines.size() ? testing::MatchLine(lines[i], kBestMoveLine) : std::nullopt;
    if (match || (i < lines.size() && lines[i] == "bestmove 0000")) {
      position.bestmove = match ? (*match)[0] : "0000";
      ++i;
    } else {
      ADD_FAILURE() << "no bestmove line at " << i << ": " << (i < lines.size() ? lines[i] : "");
    }
    positions.push_back(position);
  }
  summary->assign(lines.begin() + i, lines.end());
  return positions;
}

int64_t SummaryFigure(const std::string& line, const std::string& label) {
  EXPECT_TRUE(line.starts_with(label)) << line;
  return std::stoll(line.substr(label.size()));
}

struct ProgressFigures {
  int64_t time_ms, nodes, nps;
};

ProgressFigures ProgressOf(const std::string& line) {
  auto match =
      testing::MatchLine(line, "Benchmark time {int}ms, {int} nodes, {int} nps, move {move}");
  if (!match) match = testing::MatchLine(line, "Benchmark time {int}ms, {int} nodes, {int} nps");
  if (!match) {
    ADD_FAILURE() << "not a progress line: " << line;
    return {0, 0, 0};
  }
  return {std::stoll((*match)[0]), std::stoll((*match)[1]), std::stoll((*match)[2])};
}

// A progress line's speed is its nodes over the time since the search's
// start, which the line shows cut to whole milliseconds: never faster than
// nodes / time, and never -1.
void ExpectSpeedOfItsOwnFigures(const std::string& line) {
  const ProgressFigures f = ProgressOf(line);
  EXPECT_GE(f.nps, 0) << line;
  if (f.time_ms > 0) {
    EXPECT_LE(static_cast<double>(f.nps), f.nodes * 1000.0 / f.time_ms + 0.5) << line;
  }
}

TEST(BenchmarkPositions, EveryPositionIsAValidFen) {
  ASSERT_EQ(kBenchmarkPositions.size(), 34u);
  for (const auto position : kBenchmarkPositions) {
    NodeTree tree;
    EXPECT_NO_THROW(tree.SetPosition(std::string(position), {})) << position;
  }
}

TEST(BenchmarkTotals, SumsPassThirtyTwoBitsAndSpeedRounds) {
  BenchmarkTotals totals;
  // Three long searches: 3.3 billion nodes in 3 billion ms.
  for (int i = 0; i < 3; ++i) totals.Add(1000000000, 1100000000);
  EXPECT_EQ(totals.time_ms, 3000000000);
  EXPECT_EQ(totals.nodes, 3300000000);
  EXPECT_EQ(totals.NodesPerSecond(), 1100);  // 3.3e12 / 3000000001

  struct Case {
    int64_t time_ms, nodes, speed;
  };
  for (const auto& c : std::vector<Case>{{0, 7, 7000},    // 0 ms divides by 1
                                         {2, 1, 333},     // 333.3 down
                                         {1, 1, 500},     // exactly 500
                                         {5, 1, 167}}) {  // 166.7 up
    BenchmarkTotals small;
    small.Add(c.time_ms, c.nodes);
    EXPECT_EQ(small.NodesPerSecond(), c.speed) << c.time_ms << " ms, " << c.nodes << " nodes";
  }
}

TEST(BenchmarkStopper, LimitsInOrderAndNodesZeroMeansFourBillion) {
  EXPECT_EQ(MakeBenchmarkStopper(-1, -1)->size(), 0u);
  EXPECT_EQ(MakeBenchmarkStopper(10, -1)->size(), 1u);
  EXPECT_EQ(MakeBenchmarkStopper(-1, 5)->size(), 1u);

  StopHints hints;
  SearchProgressStats stats;
  auto nodes_zero = MakeBenchmarkStopper(-1, 0);
  ASSERT_EQ(nodes_zero->size(), 1u);
  stats.total_nodes = 3999999999;
  EXPECT_FALSE(nodes_zero->CheckStop(stats, &hints));
  stats.total_nodes = 4000000000;
  EXPECT_TRUE(nodes_zero->CheckStop(stats, &hints));

  // Time first, then visits: both present, and either one stops.
  auto both = MakeBenchmarkStopper(100, 50);
  ASSERT_EQ(both->size(), 2u);
  stats = SearchProgressStats();
  stats.time_since_movestart = 99;
  stats.total_nodes = 49;
  EXPECT_FALSE(both->CheckStop(stats, &hints));
  stats.time_since_movestart = 100;
  EXPECT_TRUE(both->CheckStop(stats, &hints));
  stats.time_since_movestart = 0;
  stats.total_nodes = 50;
  EXPECT_TRUE(both->CheckStop(stats, &hints));
}

// Two search threads report to the benchmark's callbacks at once.
TEST(BenchmarkModeConcurrent, SearchesTheFirstPositionsAndSumsUp) {
  const auto result = RunBenchmark({"--backend=random", "--weights=", "--threads=2", "--nodes=30",
                                    "--movetime=-1", "--num-positions=3"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<std::string> summary;
  const auto positions = ParsePositions(result.lines, &summary);
  ASSERT_EQ(positions.size(), 3u);
  for (size_t i = 0; i < positions.size(); ++i) {
    EXPECT_EQ(positions[i].header,
              "Position: " + std::to_string(i + 1) + "/3 " + std::string(kBenchmarkPositions[i]));
    EXPECT_FALSE(positions[i].infos.empty());
  }
  ASSERT_EQ(summary.size(), 5u);
  EXPECT_EQ(summary[0], "");
  EXPECT_EQ(summary[1], "===========================");
  const int64_t time = SummaryFigure(summary[2], "Total time (ms) : ");
  const int64_t nodes = SummaryFigure(summary[3], "Nodes searched  : ");
  const int64_t speed = SummaryFigure(summary[4], "Nodes/second    : ");
  // Each search stops at its 30 visits: the gathering takes no more.
  EXPECT_EQ(nodes, 3 * 30);
  EXPECT_EQ(speed, std::llround(nodes * 1000.0 / (time + 1)));
}

TEST(BenchmarkMode, FenFlagReplacesTheListAndCastlingIsKingTakesRook) {
  const std::string fen = "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1";
  const auto result =
      RunBenchmark({"--backend=castling-lover", "--weights=", "--threads=1", "--nodes=2",
                    "--movetime=-1", "--num-positions=5", "--fen=" + fen});
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<std::string> summary;
  const auto positions = ParsePositions(result.lines, &summary);
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].header, "Position: 1/1 " + fen);
  EXPECT_EQ(positions[0].bestmove, "e1h1");
  EXPECT_EQ(summary.size(), 5u);
}

// A position without a legal move has no best move: the benchmark prints
// UCI's null move at once, not at the time limit (a search that went on would
// only revisit the terminal root), and counts no nodes.
TEST(BenchmarkMode, NoLegalMoveIsAnsweredAtOnceWithTheNullMove) {
  constexpr int kMovetime = 5000;
  for (const std::string fen : {"7k/6Q1/6K1/8/8/8/8/8 b - - 0 1",     // mated
                                "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"}) {  // stalemated
    SCOPED_TRACE(fen);
    const auto result =
        RunBenchmark({"--backend=random", "--weights=", "--threads=2",
                      "--movetime=" + std::to_string(kMovetime), "--nodes=-1", "--fen=" + fen});
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> summary;
    const auto positions = ParsePositions(result.lines, &summary);
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].bestmove, "0000");
    EXPECT_TRUE(positions[0].infos.empty());
    ASSERT_EQ(summary.size(), 5u);
    EXPECT_LT(SummaryFigure(summary[2], "Total time (ms) : "), kMovetime);
    EXPECT_EQ(SummaryFigure(summary[3], "Nodes searched  : "), 0);
    EXPECT_EQ(SummaryFigure(summary[4], "Nodes/second    : "), 0);
  }
}

// A backend whose first evaluation is slow (kernels built at first use) and
// two threads with batches still in flight at the stop: every figure is on
// the clock of the search's start, and the summary adds up what the searches'
// last progress lines show, which is what they had when they answered.
TEST(BenchmarkMode, FiguresAgreeWithTheProgressLines) {
  const auto result =
      RunBenchmark({"--backend=slow-start", "--weights=", "--backend-opts=first_ms=250,each_ms=10",
                    "--threads=2", "--movetime=400", "--num-positions=2"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<std::string> summary;
  const auto positions = ParsePositions(result.lines, &summary);
  ASSERT_EQ(positions.size(), 2u);
  int64_t last_times = 0, last_nodes = 0;
  for (const auto& position : positions) {
    ASSERT_FALSE(position.infos.empty());
    for (const auto& line : position.infos) ExpectSpeedOfItsOwnFigures(line);
    const ProgressFigures last = ProgressOf(position.infos.back());
    last_times += last.time_ms;
    last_nodes += last.nodes;
  }
  ASSERT_EQ(summary.size(), 5u);
  EXPECT_GE(SummaryFigure(summary[2], "Total time (ms) : "), last_times);
  EXPECT_EQ(SummaryFigure(summary[3], "Nodes searched  : "), last_nodes);
}

TEST(BenchmarkMode, MoveTailsAreNotPlayed) {
  // Rows 5 and 6 are white to move in their FEN; one played move would leave
  // black to move.
  const auto result = RunBenchmark({"--backend=random", "--weights=", "--threads=1", "--nodes=3",
                                    "--movetime=-1", "--num-positions=6"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<std::string> summary;
  const auto positions = ParsePositions(result.lines, &summary);
  ASSERT_EQ(positions.size(), 6u);
  for (const int row : {4, 5}) {
    Board board;
    board.ParseFen(kBenchmarkPositions[row]);
    const Move best = Move::FromText(positions[row].bestmove, false);
    const auto legal = board.LegalMoves();
    EXPECT_NE(std::find(legal.begin(), legal.end(), best), legal.end())
        << positions[row].bestmove << " in " << kBenchmarkPositions[row];
  }
}

TEST(BenchmarkMode, FailuresEndTheRunWithStatusOne) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
    size_t positions;  // position lines printed before the failure
  };
  const std::vector<Case> cases = {
      {{"--backend=random", "--weights=/nonexistent/net.pb.gz"}, "/nonexistent/net.pb.gz", 0},
      {{"--backend=random", "--weights=", "--backend-opts=colour=blue"},
       "Unknown string option: random.colour",
       0},
      {{"--backend=random", "--weights=", "--fen=8/8/9 w"}, "Bad fen string", 1},
      {{"--backend=castling-lover", "--weights=", "--backend-opts=fail=true", "--nodes=5",
        "--num-positions=3"},
       "evaluation failed on purpose",
       1},
      {{"--backend=random", "--weights=", "--no-such-flag"},
       "Unknown command line flag: --no-such-flag.",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const auto result = RunBenchmark(c.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    EXPECT_EQ(std::count_if(result.lines.begin(), result.lines.end(),
                            [](const std::string& l) { return l.starts_with("Position: "); }),
              static_cast<long>(c.positions));
    EXPECT_EQ(std::count(result.lines.begin(), result.lines.end(), "==========================="),
              0);
  }
}

TEST(BenchmarkMode, RejectedFlagValuesThrow) {
  std::ostringstream out;
  for (const char* flag : {"--num-positions=35", "--threads=500", "--nodes=-2", "--nncache=-1"}) {
    Benchmark benchmark(out);
    EXPECT_THROW(benchmark.Run({}, {flag}), Exception) << flag;
  }
}

// zq4-blas and zq4-opencl: one position and a final speed line.
class SinglePositionBenchmark : public ::testing::Test {
 protected:
  static RunResult Run(std::vector<std::string> arguments) {
    return RunBenchmark(std::move(arguments), {.single_position = true});
  }
};

TEST_F(SinglePositionBenchmark, SearchesTheStartPositionAndReportsTheSpeed) {
  const auto result =
      Run({"--backend=random", "--weights=", "--threads=1", "--nodes=20", "--movetime=-1"});
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_GE(result.lines.size(), 2u);
  for (size_t i = 0; i + 2 < result.lines.size(); ++i) {
    EXPECT_TRUE(IsInfoLine(result.lines[i])) << result.lines[i];
  }
  EXPECT_TRUE(testing::MatchLine(result.lines[result.lines.size() - 2], kBestMoveLine));
  const auto match = testing::MatchLine(
      result.lines.back(), "Benchmark final time {num}s calculating {num} nodes per second.");
  ASSERT_TRUE(match) << result.lines.back();
  EXPECT_GT(std::stod((*match)[0]), 0.0);
  EXPECT_GT(std::stod((*match)[1]), 0.0);
}

// The final line is the search at its answer: the time and nodes of its last
// progress line, even when the first evaluation outlasts the time limit.
TEST_F(SinglePositionBenchmark, FinalLineAgreesWithTheLastProgressLine) {
  struct Case {
    std::string backend_options;
    int threads, movetime;
  };
  for (const auto& c :
       std::vector<Case>{{"first_ms=300,each_ms=0", 1, 100}, {"first_ms=200,each_ms=10", 2, 400}}) {
    SCOPED_TRACE(c.backend_options);
    const auto result =
        Run({"--backend=slow-start", "--weights=", "--backend-opts=" + c.backend_options,
             "--threads=" + std::to_string(c.threads), "--movetime=" + std::to_string(c.movetime)});
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_GE(result.lines.size(), 3u);
    for (size_t i = 0; i + 2 < result.lines.size(); ++i) {
      ExpectSpeedOfItsOwnFigures(result.lines[i]);
    }
    const ProgressFigures last = ProgressOf(result.lines[result.lines.size() - 3]);
    const auto match = testing::MatchLine(
        result.lines.back(), "Benchmark final time {num}s calculating {num} nodes per second.");
    ASSERT_TRUE(match) << result.lines.back();
    const double seconds = std::stod((*match)[0]);
    const double speed = std::stod((*match)[1]);
    EXPECT_GE(seconds * 1000.0, static_cast<double>(last.time_ms));
    // Both numbers carry six significant digits.
    EXPECT_NEAR(seconds * speed, static_cast<double>(last.nodes),
                std::max(0.5, 2e-5 * static_cast<double>(last.nodes)));
  }
}

TEST_F(SinglePositionBenchmark, NoLegalMoveCountsNoNodes) {
  const auto result = Run({"--backend=random", "--weights=", "--movetime=5000",
                           "--fen=7k/6Q1/6K1/8/8/8/8/8 b - - 0 1"});
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(result.lines.size(), 2u);
  EXPECT_EQ(result.lines[0], "bestmove 0000");
  const auto match = testing::MatchLine(
      result.lines[1], "Benchmark final time {num}s calculating {num} nodes per second.");
  ASSERT_TRUE(match) << result.lines[1];
  EXPECT_LT(std::stod((*match)[0]), 5.0);
  EXPECT_EQ((*match)[1], "0");
}

TEST_F(SinglePositionBenchmark, HasNoPositionCount) {
  const auto result = Run({"--backend=random", "--weights=", "--num-positions=3"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Unknown command line flag: --num-positions=3."), std::string::npos);
}

}  // namespace
}  // namespace vantal
