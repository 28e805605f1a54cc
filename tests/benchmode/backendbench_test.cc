#include "backendbench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "common/fake_network.h"
#include "common/test_util.h"
#include "line_match.h"
#include "neural/factory.h"
#include "neural/network_random.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace vantal {
namespace {

using std::chrono::seconds;

// A backend whose computations fail when evaluated, from the given batch on
// (backend option `fail_from`, counted from 1 over the whole network).
const BackendRegistration kFailingBackend(
    "failing-for-bench",
    [](const std::shared_ptr<const NetworkDescription>&, const OptionsDict& options) {
      testing::FakeNetworkSettings s;
      s.q = s.d = s.m = [](uint64_t) { return 0.0f; };
      s.p = [](uint64_t, int) { return 0.0f; };
      s.fail_from = std::max(0, options.GetIntOr("fail_from", 1) - 1);
      s.failure = "backend went away";
      return std::make_unique<testing::FakeNetwork>(std::move(s));
    },
    -1000);

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

RunResult RunMode(std::vector<std::string> arguments) {
  std::ostringstream out;
  ::testing::internal::CaptureStderr();
  const int status = RunBackendBench({}, arguments, out);
  return {status, out.str(), ::testing::internal::GetCapturedStderr()};
}

constexpr std::string_view kSizeLine =
    "Benchmark batch size {int} with inference average time {num}ms - throughput {num} nps.";

TEST(ClippyFigure, DrawsTheBubbleAroundTheText) {
  std::ostringstream out;
  ShowClippyMessage("hello", out);
  EXPECT_EQ(out.str(),
            "  __\n"
            " /  \\\n"
            " |  |\n"
            " +  +    _______\n"
            "(@)(@) _|       |\n"
            " |  |  \\  hello |\n"
            " || |/  |_______|\n"
            " || ||\n"
            " |\\_/|\n"
            " \\___/\n");
}

// One measured size fed to the assistant: seconds since the run's start,
// throughput, and what the assistant must hold afterwards.
struct AssistantCase {
  int size;
  int at_seconds;
  double throughput;
  int best_after;
  bool ready_after;
  bool advice;  // the interim advice is shown
};

void RunAssistant(const std::vector<AssistantCase>& steps) {
  BackendBenchAssistant assistant;
  const auto start = SteadyClock::now();
  for (const auto& step : steps) {
    SCOPED_TRACE("size " + std::to_string(step.size));
    const auto advice =
        assistant.Step(step.size, step.throughput, 0.05f, 0.03f, start + seconds(step.at_seconds));
    EXPECT_EQ(assistant.best_batch_size(), step.best_after);
    EXPECT_EQ(assistant.ready(), step.ready_after);
    EXPECT_EQ(advice.has_value(), step.advice);
    if (advice) {
      EXPECT_EQ(*advice, std::to_string(step.best_after) +
                             " looks like the best minibatch-size for this net (so far).");
    }
  }
}

TEST(BackendBenchAssistant, FirstSizeIsBestAndSmallGainsCountOnlyBeforeADrop) {
  RunAssistant({
      {1, 0, 100.0, 1, true, false},   // anything beats 0
      {2, 0, 101.0, 2, true, false},   // a small gain while ready
      {3, 0, 97.0, 2, false, false},   // a drop of more than 3 %
      {4, 0, 104.0, 2, false, false},  // 3 % above the best: below the threshold
      {5, 0, 107.0, 5, true, false},   // more than 5 % above: the new best
      {6, 0, 106.0, 5, true, false},   // a drop within the tolerance keeps it ready
      {7, 0, 107.5, 7, true, false},
  });
  BackendBenchAssistant assistant;
  EXPECT_EQ(assistant.FinalAdvice(), "0 looks like the best minibatch-size for this net.");
}

TEST(BackendBenchAssistant, InterimAdviceTenSecondsAfterTheFirstBestThenTimerRestarts) {
  RunAssistant({
      {1, 0, 100.0, 1, true, false},
      {2, 5, 50.0, 1, false, false},
      {3, 10, 60.0, 1, false, false},  // exactly 10 s: not yet
      {4, 11, 70.0, 1, false, true},   // more than 10 s: shown once, timer stops
      {5, 30, 80.0, 1, false, false},  // no timer, no advice
      {6, 31, 200.0, 6, true, false},  // a new best starts the timer again
      {7, 42, 150.0, 6, false, true},
  });
}

TEST(BackendBenchMode, PrintsOneLinePerSizeOnTheRandomBackend) {
  const auto result =
      RunMode({"--backend=random", "--weights=", "--batches=2", "--max-batch-size=3"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 3u) << result.out;
  for (int i = 0; i < 3; ++i) {
    const auto match = testing::MatchLine(lines[i], kSizeLine);
    ASSERT_TRUE(match) << lines[i];
    EXPECT_EQ((*match)[0], std::to_string(i + 1));
  }
}

TEST(BackendBenchMode, ClippyNamesTheOnlySize) {
  const auto result =
      RunMode({"--backend=random", "--weights=", "--batches=1", "--max-batch-size=1", "--clippy"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 11u) << result.out;
  EXPECT_TRUE(testing::MatchLine(lines[0], kSizeLine)) << lines[0];
  EXPECT_EQ(lines[6], " |  |  \\  1 looks like the best minibatch-size for this net. |");
}

TEST(BackendBenchMode, FailuresEndTheModeWithStatusOne) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;     // standard error holds this
    size_t printed_lines;  // lines on the output before the failure
  };
  const std::vector<Case> cases = {
      {{"--backend=random", "--weights=", "--fen=8/8/8 w"}, "Bad fen string", 0},
      {{"--backend=random", "--weights=/nonexistent/net.pb.gz"}, "/nonexistent/net.pb.gz", 0},
      {{"--backend=random", "--weights=", "--backend-opts=colour=blue"},
       "Unknown string option: random.colour",
       0},
      // The second batch fails: size 1 is reported, then the loop ends
      // without the assistant's final figure.
      {{"--backend=failing-for-bench", "--weights=", "--backend-opts=fail_from=2", "--batches=1",
        "--max-batch-size=4", "--clippy"},
       "backend went away",
       1},
      {{"--batches=1", "--no-such-flag"}, "Unknown command line flag: --no-such-flag.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const auto result = RunMode(c.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    EXPECT_EQ(Lines(result.out).size(), c.printed_lines) << result.out;
  }
}

TEST(BackendBenchMode, RejectedFlagValueThrows) {
  std::ostringstream out;
  EXPECT_THROW(RunBackendBench({}, {"--max-batch-size=1025"}, out), Exception);
  EXPECT_THROW(RunBackendBench({}, {"--clippy-threshold=1.5"}, out), Exception);
  EXPECT_THROW(RunBackendBench({}, {"--backend=nosuch"}, out), Exception);
}

TEST(BackendBenchMode, HelpListsTheOptionsAndEndsWithStatusZero) {
  ::testing::internal::CaptureStdout();
  std::ostringstream out;
  const int status = RunBackendBench({}, {"--help"}, out);
  const std::string help = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(out.str().empty());
  for (const char* text : {"--max-batch-size=1..1024", "Maximum batch size to benchmark.",
                           "Enable helpful assistant.", "Benchmark initial position FEN.",
                           "After this nps drop (relative to best) wait for next peak."}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vantal
