// Probes from several threads at once on a freshly loaded tablebase: tables
// are prepared at their first use while other threads probe.

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "chess/attacks.h"
#include "syzygy/endgame_check.h"
#include "syzygy/syzygy.h"
#include "syzygy_test_util.h"

namespace vantal {
namespace {

TEST(SyzygyProbeConcurrent, ThreadsGetTheValuesOfOneThread) {
  InitAttackTables();
  const std::string fathom_file =
      std::string(ZQ4_SOURCE_DIR) + "/tests/syzygy/data/fathom-endgames.epd";
  testing::internal::CaptureStderr();
  SyzygyTablebase tb;
  ASSERT_TRUE(tb.LoadPaths(TableDir()));
  testing::internal::GetCapturedStderr();
  Board board;
  board.ParseFen("k7/8/1K6/8/8/8/8/6Q1 w - - 0 1");
  const GamePosition root(board, 0, 0);

  constexpr int kThreads = 6;
  std::vector<std::string> reports(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::ostringstream out;
      // Alternate the file order so that first uses overlap.
      const std::string first = t % 2 ? EndgamesFile() : fathom_file;
      const std::string second = t % 2 ? fathom_file : EndgamesFile();
      failures[t] += CheckEndgameFile(tb, first, out).failed;
      MoveVector moves;
      if (!tb.RankRootMovesByDtz(root, true, &moves) || moves.size() != 1) ++failures[t];
      failures[t] += CheckEndgameFile(tb, second, out).failed;
      reports[t] = out.str();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << reports[t];
}

}  // namespace
}  // namespace vantal
