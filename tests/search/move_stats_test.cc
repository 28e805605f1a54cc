// The verbose move statistics: their lines, their order and where they go.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "common/log_capture.h"
#include "search_fixture.h"

namespace vantal {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The comment lines of the report that carried the statistics.
std::vector<std::string> StatsLines(SearchHarness& harness) {
  std::lock_guard<std::mutex> lock(harness.log().mutex);
  std::vector<std::string> lines;
  for (const auto& report : harness.log().reports) {
    if (report.empty() || report[0].comment.empty() || !report[0].pv.empty()) continue;
    if (report.back().comment.rfind("node ", 0) != 0) continue;
    lines.clear();
    for (const auto& info : report) lines.push_back(info.comment);
  }
  return lines;
}

int VisitsOf(const std::string& line) {
  std::smatch match;
  const std::regex visits("N: +([0-9]+) ");
  EXPECT_TRUE(std::regex_search(line, match, visits)) << line;
  return std::stoi(match[1]);
}

TEST(MoveStats, VerboseLinesGoToTheOutputLeastVisitedFirst) {
  LogCapture capture;
  SearchHarness harness;
  harness.Set("VerboseMoveStats", "true");
  harness.Set("MinibatchSize", "4");
  harness.SetPosition("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  auto search = harness.MakeSearch(VisitsLimit(40));
  search->LaunchThreads(1);
  search->JoinThreads();
  const std::vector<std::string> lines = StatsLines(harness);
  ASSERT_EQ(lines.size(), 21u);  // 20 moves and the root
  // One line per move: "e2e4  (322 ) N:      12 (+ 0) (P:  5.12%) (WL: ...".
  const std::regex edge_line(
      "^[a-h][1-8][a-h][1-8][qrbn ] \\([0-9 ]{4}\\) N: [ 0-9]{7} \\(\\+[ 0-9]{2}\\) "
      "\\(P: [ 0-9.]{5}%\\) \\(WL: .{8}\\) \\(D: .{5}\\) \\(M: .{4}\\) \\(Q: .{8}\\) "
      "\\(U: .{6,7}\\) \\(S: .{8}\\) \\(V: .{7}\\) (\\([TWL]\\) )?$");
  int last_visits = 0;
  bool saw_unexpanded = false;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.find("(WL:  -.-----) (D: -.---) (M:  -.-) ") != std::string::npos) {
      saw_unexpanded = true;
      EXPECT_THAT(line, HasSubstr("N:       0 (+ 0)"));
      EXPECT_THAT(line, HasSubstr("(V:  -.----) "));
      EXPECT_THAT(line, ::testing::EndsWith("(V:  -.----) "));
    } else {
      EXPECT_TRUE(std::regex_match(line, edge_line)) << line;
    }
    const int visits = VisitsOf(line);
    EXPECT_GE(visits, last_visits) << line;
    last_visits = visits;
  }
  EXPECT_TRUE(saw_unexpanded);
  EXPECT_THAT(lines.back(), StartsWith("node  (  20) N: "));
  // The most visited move stands just above the root's line and is played.
  const std::string best = harness.BestMoves()[0].bestmove.ToUciText();
  EXPECT_THAT(lines[lines.size() - 2], StartsWith(best));
  // The opponent's replies after the played move always go to the log.
  const auto log = capture.TakeMessages();
  EXPECT_THAT(log, Contains("--- Opponent moves after: " + best));
  EXPECT_THAT(log, ::testing::Not(Contains("=== Move stats:")));
}

TEST(MoveStats, LiveStatsGoToTheLogWithoutTheReplies) {
  LogCapture capture;
  SearchHarness harness;
  harness.Set("LogLiveStats", "true");
  harness.Set("MinibatchSize", "4");
  harness.SetPosition("k7/2K5/8/8/8/8/8/1R6 b - - 0 1");  // one legal move
  auto search = harness.MakeSearch(VisitsLimit(30));
  search->LaunchThreads(1);
  search->JoinThreads();
  const auto log = capture.TakeMessages();
  const auto first_stats = std::find(log.begin(), log.end(), "=== Move stats:");
  ASSERT_NE(first_stats, log.end());
  // The only move has prior 1, shown with one decimal.
  ASSERT_NE(first_stats + 1, log.end());
  EXPECT_THAT(*(first_stats + 1), StartsWith("a8a7  ("));
  EXPECT_THAT(*(first_stats + 1), HasSubstr("(P: 100.0%) "));
  // Before the reply no final move exists, so the first stats carry no
  // opponent block; the reply's stats do.
  const auto replies = std::find(log.begin(), log.end(), "--- Opponent moves after: a8a7");
  ASSERT_NE(replies, log.end());
  EXPECT_LT(first_stats, replies);
  EXPECT_EQ(std::count(log.begin(), log.end(), std::string("--- Opponent moves after: a8a7")), 1);
}

}  // namespace
}  // namespace vantal
