// Single-threaded searches driven directly: determinism (golden file),
// proven results, info consistency, reply rules.

#include "mcts/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "common/golden_file.h"
#include "common/log_capture.h"
#include "common/test_util.h"
#include "search_fixture.h"
#include "syzygy/syzygy.h"
#include "utils/exception.h"

namespace vantal {
namespace {

using ::testing::HasSubstr;

constexpr char kMiddleGameFen[] =
    "r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP3PPP/R2QKB1R w KQ - 0 9";

// Runs one search to its end (a reply or the stop of an infinite search).
void RunToEnd(SearchHarness& /*harness*/, Search& search, int threads = 1) {
  search.LaunchThreads(threads);
  search.JoinThreads();
}

// Searches the tree's head to `visits` with one thread, plays the best move
// on the tree and returns the visits its new head keeps for the next search.
int64_t SearchAndPlayTheBestMove(SearchHarness& harness, int64_t visits) {
  auto search = harness.MakeSearch(VisitsLimit(visits));
  RunToEnd(harness, *search);
  const Move best = harness.BestMoves()[0].bestmove;
  search.reset();
  harness.tree().PlayMove(best);
  return harness.tree().GetCurrentHead()->GetN();
}

TEST(Search, FindsALegalMoveAndReportsConsistently) {
  struct Case {
    const char* fen;
    std::vector<std::string> moves;
  };
  const Case cases[] = {
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", {}},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", {"e2e4"}},
      {kMiddleGameFen, {}},
      {"8/8/8/4k3/8/8/2K5/7Q b - - 0 1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fen);
    SearchHarness harness;
    harness.SetPosition(c.fen, c.moves);
    auto search = harness.MakeSearch(VisitsLimit(300));
    RunToEnd(harness, *search);
    ExpectSoundOutput(harness, true);
    EXPECT_GE(search->GetTotalPlayouts(), 300);
    const auto lines = harness.InfoLines();
    ASSERT_FALSE(lines.empty());
    // The last line belongs to the reply and its first move is the best move.
    EXPECT_EQ(lines.back().pv.front(), harness.BestMoves()[0].bestmove);
    search.reset();
    EXPECT_EQ(SumInFlight(harness.tree().GetCurrentHead()), 0);
  }
}

// The fixed-node output of one thread with the random backend, pinned in a
// golden file: a change of search behaviour shows in its diff. Set
// ZQ4_UPDATE_GOLDEN=1 to rewrite it.
TEST(Search, FixedNodeSearchIsDeterministic) {
  struct Case {
    const char* name;
    const char* fen;
    std::vector<std::pair<std::string, std::string>> options;
  };
  const Case cases[] = {
      {"start, minibatch 1",
       "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
       {{"MinibatchSize", "1"}}},
      {"middle game, minibatch 16, no out-of-order",
       kMiddleGameFen,
       {{"MinibatchSize", "16"}, {"OutOfOrderEval", "false"}, {"MultiPV", "3"}}},
      {"black to move, minibatch 1, W-L",
       "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1",
       {{"MinibatchSize", "1"}, {"ScoreType", "W-L"}}},
  };
  std::string output;
  for (const Case& c : cases) {
    std::string first;
    for (int run = 0; run < 2; ++run) {
      SearchHarness harness;
      for (const auto& [name, value] : c.options) harness.Set(name, value);
      harness.SetPosition(c.fen);
      auto search = harness.MakeSearch(VisitsLimit(400));
      RunToEnd(harness, *search);
      std::string text = std::string("# ") + c.name + "\n";
      for (const auto& info : harness.InfoLines()) text += GoldenText(info) + "\n";
      const auto best = harness.BestMoves();
      ASSERT_EQ(best.size(), 1u);
      text += "bestmove " + best[0].bestmove.ToUciText() + " ponder " + best[0].ponder.ToUciText() +
              "\n";
      if (run == 0) {
        first = text;
      } else {
        EXPECT_EQ(text, first) << c.name;
      }
    }
    output += first;
  }
  ExpectGoldenFile("tests/search/golden/fixed_nodes.txt", output);
}

// A node limit ends the search at the limit, not a batch past it: the
// gathering takes no more new leaves than the limit still allows. One thread,
// so the count is exact; a reused tree counts its visits (visits limit) or
// not (playouts limit).
TEST(Search, NodeLimitEndsTheSearchAtTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> options;
    bool playouts;  // a playouts limit, else a visits limit
    int64_t limit;  // on top of the reused visits for a playouts limit
    bool reuse;     // a first search of 300 visits, then its best move played
  };
  const Case cases[] = {
      {"default minibatch", {}, false, 50, false},
      {"one node", {}, false, 1, false},
      {"minibatch 16, no out-of-order",
       {{"MinibatchSize", "16"}, {"OutOfOrderEval", "false"}},
       false,
       100,
       false},
      {"reused tree, visits", {{"MinibatchSize", "64"}}, false, 250, true},
      {"reused tree, playouts", {{"MinibatchSize", "64"}}, true, 70, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchHarness harness;
    for (const auto& [name, value] : c.options) harness.Set(name, value);
    harness.SetPosition(kMiddleGameFen);
    int64_t reused = 0;
    if (c.reuse) {
      reused = SearchAndPlayTheBestMove(harness, 300);
      ASSERT_GT(reused, 0);
      ASSERT_LT(reused, c.limit);
    }
    std::unique_ptr<SearchStopper> stopper;
    if (c.playouts) {
      stopper = std::make_unique<PlayoutsStopper>(c.limit, false);
    } else {
      stopper = VisitsLimit(c.limit);
    }
    auto search = harness.MakeSearch(std::move(stopper));
    RunToEnd(harness, *search);
    ExpectSoundOutput(harness, true);
    const int64_t expected_total = c.playouts ? reused + c.limit : c.limit;
    EXPECT_EQ(reused + search->GetTotalPlayouts(), expected_total);
    EXPECT_EQ(harness.InfoLines().back().nodes, expected_total);
    search.reset();
    EXPECT_EQ(SumInFlight(harness.tree().GetCurrentHead()), 0);
  }
}

// Plays a move (white's view) on a copy of the board.
Board After(const Board& board, Move white_view) {
  Board next = board;
  next.PlayMove(board.flipped() ? white_view.Mirrored() : white_view);
  next.SwapSides();
  return next;
}

bool IsMate(const Board& board) { return board.LegalMoves().empty() && board.IsInCheck(); }

// Whether the side to move mates in at most `moves` moves.
bool MatesWithin(const Board& board, int moves) {
  for (const Move move : board.LegalMoves()) {
    Board next = board;
    next.PlayMove(move);
    next.SwapSides();
    if (IsMate(next)) return true;
    if (moves <= 1) continue;
    const MoveList replies = next.LegalMoves();
    if (replies.empty()) continue;  // stalemate
    bool all = true;
    for (const Move reply : replies) {
      Board after = next;
      after.PlayMove(reply);
      after.SwapSides();
      if (!MatesWithin(after, moves - 1)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

TEST(Search, ProvesMatesAndReportsMateScores) {
  struct Case {
    const char* fen;
    int mate;
    int visits;
  };
  const Case cases[] = {
      {"6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 1", 1, 300},  // back-rank mate
      {"k7/8/2K5/8/8/8/8/1R6 w - - 0 1", 2, 20000},       // Kc7 Ka7 Ra1#
      {"3r2k1/5ppp/8/8/8/8/5PPP/6K1 b - - 0 1", 1, 300},  // the same for black
      {"r1bqkbnr/pppp1ppp/2n5/4p3/2B1P3/5Q2/PPPP1PPP/RNB1K1NR w KQkq - 4 4", 1, 2000},  // Qxf7#
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fen);
    SearchHarness harness;
    harness.SetPosition(c.fen);
    auto search = harness.MakeSearch(VisitsLimit(c.visits));
    RunToEnd(harness, *search);
    ExpectSoundOutput(harness, true);
    const auto lines = harness.InfoLines();
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(lines.back().mate.has_value());
    const int mate = *lines.back().mate;
    const Move best = harness.BestMoves()[0].bestmove;
    const Board after = After(harness.RootBoard(), best);
    if (c.mate == 1) {
      EXPECT_EQ(mate, 1);
      EXPECT_TRUE(IsMate(after)) << best.ToUciText();
    } else {
      // A proof takes the first winning reply it meets, so the distance is
      // an upper bound: the claim must hold for the move played.
      EXPECT_GE(mate, c.mate);
      EXPECT_LE(mate, c.mate + 2);
      for (const Move reply : after.LegalMoves()) {
        Board next = after;
        next.PlayMove(reply);
        next.SwapSides();
        EXPECT_TRUE(MatesWithin(next, mate - 1)) << best.ToUciText();
      }
    }
  }
}

TEST(Search, ProfilesWithoutMateReportTheScore) {
  SearchHarness harness(SearchProfile{.info_mate_and_moves_left = false});
  harness.SetPosition("6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 1");
  auto search = harness.MakeSearch(VisitsLimit(300));
  RunToEnd(harness, *search);
  const auto lines = harness.InfoLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_FALSE(lines.back().mate.has_value());
  EXPECT_EQ(lines.back().score, ScoreForType("centipawn", 1.0f, 1.0f));
  EXPECT_EQ(harness.BestMoves()[0].bestmove, Move::FromText("d1d8", false));
}

TEST(Search, ReportsTheLossWhenBeingMated) {
  // Black's only move, Ka7, allows Ra1#: the line shows a negative mate.
  SearchHarness harness;
  harness.SetPosition("k7/2K5/8/8/8/8/8/1R6 b - - 0 1");
  auto search = harness.MakeSearch(VisitsLimit(3000));
  RunToEnd(harness, *search);
  ExpectSoundOutput(harness, true);
  const auto lines = harness.InfoLines();
  ASSERT_FALSE(lines.empty());
  ASSERT_TRUE(lines.back().mate.has_value());
  EXPECT_EQ(*lines.back().mate, -1);
}

TEST(Search, RecognisesDraws) {
  struct Case {
    const char* name;
    const char* fen;
    std::vector<std::string> moves;
    const char* only_move;  // restricted with searchmoves (side to move's view text)
  };
  const Case cases[] = {
      // White's king step leaves Black without a move.
      {"stalemate", "7k/8/6Q1/8/8/8/8/K7 w - - 0 1", {}, "a1a2"},
      // The third occurrence of the start position.
      {"repetition",
       "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
       {"g1f3", "g8f6", "f3g1", "f6g8", "g1f3", "g8f6", "f3g1"},
       "f6g8"},
      // Capturing the last pawn leaves bare kings.
      {"no material", "8/8/8/8/4p3/4K3/8/k7 w - - 0 1", {}, "e3e4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchHarness harness;
    harness.SetPosition(c.fen, c.moves);
    const Board& board = harness.RootBoard();
    const Move only = Move::FromText(c.only_move, board.flipped());
    auto search = harness.MakeSearch(VisitsLimit(50), false, {only});
    RunToEnd(harness, *search);
    ExpectSoundOutput(harness, true);
    const auto lines = harness.InfoLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().score, 0);
    EXPECT_EQ(lines.back().wdl, (WdlPermille{0, 1000, 0}));
    EXPECT_FALSE(lines.back().mate.has_value());
    Node* child = nullptr;
    for (auto& cursor : harness.tree().GetCurrentHead()->Edges()) {
      if (cursor.edge()->GetMove() == only) child = cursor.node();
    }
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->IsTerminal());
    EXPECT_EQ(child->GetD(), 1.0f);
  }
}

int CountTwoFoldDraws(Node* node, int depth, int* misplaced) {
  if (node == nullptr) return 0;
  int count = 0;
  if (node->IsTwoFoldTerminal()) {
    ++count;
    // Marked only four or more plies below the root and past the cycle.
    if (depth <= 4 || depth <= node->GetM()) ++*misplaced;
  }
  for (auto& cursor : node->Edges())
    count += CountTwoFoldDraws(cursor.node(), depth + 1, misplaced);
  return count;
}

TEST(Search, TwoFoldRepetitionsInTheTreeAreDraws) {
  // Kings and rooks shuffle a lot: repetitions come up quickly.
  for (const bool on : {true, false}) {
    SearchHarness harness;
    harness.Set("TwoFoldDraws", on ? "true" : "false");
    harness.SetPosition("4k3/8/8/8/8/8/8/R3K2R w - - 0 1");
    auto search = harness.MakeSearch(VisitsLimit(20000));
    RunToEnd(harness, *search);
    ExpectSoundOutput(harness, true);
    int misplaced = 0;
    const int count = CountTwoFoldDraws(harness.tree().GetCurrentHead(), 1, &misplaced);
    if (on) {
      EXPECT_GT(count, 0);
    } else {
      EXPECT_EQ(count, 0);
    }
    EXPECT_EQ(misplaced, 0);
  }
}

TEST(Search, RootWithoutMovesRepliesWithNoMove) {
  for (const char* fen : {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", "k7/1Q6/1K6/8/8/8/8/8 b - - 0 1"}) {
    SCOPED_TRACE(fen);
    SearchHarness harness;
    harness.SetPosition(fen);
    // A limit far away: the first visit settles the root, so the search
    // ends then instead of revisiting it.
    auto search = harness.MakeSearch(VisitsLimit(100000000));
    RunToEnd(harness, *search);
    const auto best = harness.BestMoves();
    ASSERT_EQ(best.size(), 1u);
    EXPECT_TRUE(best[0].bestmove.is_null());
    EXPECT_LT(search->GetTotalPlayouts(), 1000);
    EXPECT_TRUE(harness.tree().GetCurrentHead()->IsTerminal());
    const BestEval eval = search->ReadBestEval();
    EXPECT_EQ(eval.m, 0.0f);
  }
}

TEST(Search, RefusesSearchmovesWithoutALegalMove) {
  SearchHarness harness;
  harness.SetPosition("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  try {
    harness.MakeSearch(VisitsLimit(10), false, {Move::FromText("e2e5", false)});
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "No legal searchmoves.");
  }
}

TEST(Search, SearchmovesRestrictTheRoot) {
  SearchHarness harness;
  harness.SetPosition("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  const MoveVector allowed = {Move::FromText("a2a3", false), Move::FromText("h2h4", false),
                              Move::FromText("e2e5", false)};
  auto search = harness.MakeSearch(VisitsLimit(200), false, allowed);
  EXPECT_EQ(search->root_move_filter().size(), 2u);
  RunToEnd(harness, *search);
  ExpectSoundOutput(harness, true);
  const Move best = harness.BestMoves()[0].bestmove;
  EXPECT_TRUE(best == allowed[0] || best == allowed[1]) << best.ToUciText();
  for (auto& cursor : harness.tree().GetCurrentHead()->Edges()) {
    const Move move = cursor.edge()->GetMove();
    if (move != allowed[0] && move != allowed[1]) {
      EXPECT_TRUE(cursor.node() == nullptr || cursor.node()->GetN() == 0) << move.ToUciText();
    }
  }
}

TEST(Search, MultiPvLinesComeInOrder) {
  struct Case {
    const char* fen;
    int multipv;
    size_t lines;
  };
  const Case cases[] = {
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 4, 4},
      {"k7/8/8/8/8/8/8/K6R b - - 0 1", 5, 3},  // three legal moves
  };
  for (const Case& c : cases) {
    SearchHarness harness;
    harness.Set("MultiPV", std::to_string(c.multipv));
    harness.SetPosition(c.fen);
    auto search = harness.MakeSearch(VisitsLimit(300));
    RunToEnd(harness, *search);
    ExpectSoundOutput(harness, true);
    std::lock_guard<std::mutex> lock(harness.log().mutex);
    ASSERT_FALSE(harness.log().reports.empty());
    const auto& last = harness.log().reports.back();
    ASSERT_EQ(last.size(), c.lines);
    for (size_t i = 0; i < last.size(); ++i) EXPECT_EQ(last[i].multipv, static_cast<int>(i + 1));
  }
}

TEST(Search, ScoreTypesFollowTheValue) {
  // One search per score type on the same tree state: each type's score is
  // its function of the reported value.
  for (const char* type : {"centipawn", "centipawn_2019", "centipawn_2018", "win_percentage", "Q",
                           "W-L", "centipawn_with_drawscore"}) {
    SCOPED_TRACE(type);
    SearchHarness harness;
    harness.Set("ScoreType", type);
    harness.SetPosition(kMiddleGameFen);
    auto search = harness.MakeSearch(VisitsLimit(100));
    RunToEnd(harness, *search);
    const auto lines = harness.InfoLines();
    ASSERT_FALSE(lines.empty());
    const ThinkingInfo& last = lines.back();
    ASSERT_TRUE(last.score.has_value());
    const double q = (last.wdl->w - last.wdl->l) / 1000.0;
    const std::string t = type;
    if (t == "W-L" || t == "Q") {
      EXPECT_NEAR(*last.score, q * 10000, 11);
    } else if (t == "win_percentage") {
      EXPECT_NEAR(*last.score, q * 5000 + 5000, 6);
    }
  }
  EXPECT_EQ(ScoreForType("centipawn", 0.5f, 0.5f), 89);
  EXPECT_EQ(ScoreForType("centipawn_2019", 0.5f, 0.5f), 147);
  EXPECT_EQ(ScoreForType("centipawn_2018", 0.5f, 0.5f), 284);
  EXPECT_EQ(ScoreForType("win_percentage", 0.5f, 0.5f), 7500);
  EXPECT_EQ(ScoreForType("W-L", 0.5f, 0.5f), 5000);
  EXPECT_EQ(ScoreForType("Q", 0.5f, 0.25f), 2500);
  for (const char* type : {"centipawn", "centipawn_2019", "centipawn_2018", "W-L", "Q"}) {
    EXPECT_EQ(ScoreForType(type, 0.0f, 0.0f), 0) << type;
  }
  EXPECT_EQ(ScoreForType("win_percentage", 0.0f, 0.0f), 5000);
}

TEST(Search, TablebaseRootFilterKeepsTheWinningMoves) {
  SyzygyTablebase syzygy;
  ASSERT_TRUE(syzygy.LoadPaths(TestDataPath("syzygy")));
  struct Case {
    const char* fen;
    bool excludes_some;  // some legal move does not keep the best result
  };
  // K Q v K and K R v K for the winning side (queen moves next to the king
  // give the win away) and for the losing side.
  const Case cases[] = {{"8/8/8/4k3/8/8/8/3QK3 w - - 0 1", true},
                        {"8/8/8/4k3/8/8/1R6/4K3 w - - 0 1", true},
                        {"8/8/8/4k3/8/8/8/3QK3 b - - 0 1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fen);
    SearchHarness harness;
    harness.SetPosition(c.fen);
    auto search = harness.MakeSearch(VisitsLimit(200), false, {}, &syzygy);
    const MoveVector& filter = search->root_move_filter();
    const Board& board = harness.RootBoard();
    const GamePosition& root = harness.tree().GetPositionHistory().Last();
    // The best result any move keeps, from the mover's view.
    int best = -3;
    std::vector<int> results;
    for (const Move move : board.LegalMoves()) {
      GamePosition after(root, move);
      ProbeResultCode code;
      const int wdl = -syzygy.LookupWdl(after, &code);
      ASSERT_NE(code, kProbeFailed);
      results.push_back(wdl);
      best = std::max(best, wdl);
    }
    ASSERT_FALSE(filter.empty());
    const MoveList legal = board.LegalMoves();
    for (const Move move : filter) {
      const auto it = std::find(legal.begin(), legal.end(), move);
      ASSERT_NE(it, legal.end());
      EXPECT_EQ(results[it - legal.begin()], best) << move.ToUciText();
    }
    if (c.excludes_some) {
      EXPECT_LT(filter.size(), legal.size());
    }
    EXPECT_GE(search->tb_hits(), 1);
    RunToEnd(harness, *search);
    ExpectSoundOutput(harness, true);
    const Move played = harness.BestMoves()[0].bestmove;
    const Move own = board.flipped() ? played.Mirrored() : played;
    EXPECT_NE(std::find(filter.begin(), filter.end(), own), filter.end()) << played.ToUciText();
  }
}

TEST(Search, TablebaseLeavesAreProbed) {
  SyzygyTablebase syzygy;
  ASSERT_TRUE(syzygy.LoadPaths(TestDataPath("syzygy")));
  // Five pieces with captures into four: no root probe, leaf probes.
  SearchHarness harness;
  harness.SetPosition("8/8/3k4/3p4/2PQ4/8/8/4K3 b - - 0 1");
  auto search = harness.MakeSearch(VisitsLimit(500), false, {}, &syzygy);
  EXPECT_TRUE(search->root_move_filter().empty());
  RunToEnd(harness, *search);
  ExpectSoundOutput(harness, true);
  EXPECT_GT(search->tb_hits(), 0);
  const auto lines = harness.InfoLines();
  EXPECT_GT(lines.back().tbhits, 0);
}

TEST(Search, InfiniteSearchHoldsTheReplyUntilStop) {
  LogCapture capture;
  SearchHarness harness;
  harness.SetPosition("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  // The depth limit stops the search in the batch that deepens it, so an info
  // is due right then, and it carries the warning.
  auto search = harness.MakeSearch(std::make_unique<DepthStopper>(3), /*infinite=*/true);
  search->LaunchThreads(1);
  EXPECT_FALSE(harness.WaitForBestMove(400));
  const int64_t playouts = search->GetTotalPlayouts();
  EXPECT_FALSE(harness.WaitForBestMove(200));
  EXPECT_EQ(search->GetTotalPlayouts(), playouts);  // stopped, no progress
  const auto comments = harness.Comments();
  EXPECT_THAT(comments, ::testing::Contains(
                            "WARNING: Search has reached limit and does not make any progress."));
  search->Stop();
  EXPECT_TRUE(harness.WaitForBestMove());
  search->JoinThreads();
  ExpectSoundOutput(harness, true);
  int limit_lines = 0;
  for (const std::string& line : capture.TakeMessages()) {
    if (line.find("Stopped search: Reached depth.") != std::string::npos) ++limit_lines;
  }
  EXPECT_EQ(limit_lines, 1);
}

TEST(Search, AbortSuppressesTheReply) {
  for (const bool infinite : {false, true}) {
    SearchHarness harness;
    harness.SetPosition("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
    auto search = harness.MakeSearch(VisitsLimit(1000000000), infinite);
    search->LaunchThreads(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    search->Abort();
    search->JoinThreads();
    EXPECT_TRUE(harness.BestMoves().empty());
    search.reset();
    EXPECT_TRUE(harness.BestMoves().empty());
    EXPECT_EQ(SumInFlight(harness.tree().GetCurrentHead()), 0);
  }
}

TEST(Search, AbortAfterANormalStopKeepsThePendingReply) {
  SearchHarness harness;
  harness.SetPosition("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  auto search = harness.MakeSearch(VisitsLimit(200));
  search->LaunchThreads(1);
  ASSERT_TRUE(harness.WaitForBestMove());
  search->Abort();
  search.reset();
  EXPECT_EQ(harness.BestMoves().size(), 1u);
}

TEST(Search, TreeReuseKeepsVisitsAndBalancesInFlight) {
  SearchHarness harness;
  harness.SetPosition("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  const int64_t reused = SearchAndPlayTheBestMove(harness, 500);
  auto next = harness.MakeSearch(VisitsLimit(reused + 300));
  RunToEnd(harness, *next);
  ExpectSoundOutput(harness, true);
  EXPECT_GE(harness.tree().GetCurrentHead()->GetN(), reused + 300);
  const auto lines = harness.InfoLines();
  EXPECT_GE(lines.back().nodes, reused + 300);
  next.reset();
  EXPECT_EQ(SumInFlight(harness.tree().GetCurrentHead()), 0);
}

// A search on a reused tree that its limit stops before any backup of its
// own still reports a depth and seldepth of at least 1 (the root).
TEST(Search, AReusedTreeStoppedAtOnceReportsTheRootDepth) {
  SearchHarness harness;
  harness.SetPosition("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  const int64_t reused = SearchAndPlayTheBestMove(harness, 400);
  ASSERT_GT(reused, 2);
  auto next = harness.MakeSearch(VisitsLimit(reused - 1));
  // The watchdog alone: its first stop check ends the search, and no worker
  // can back anything up before it.
  RunToEnd(harness, *next, 0);
  ExpectSoundOutput(harness, true);
  EXPECT_EQ(next->GetTotalPlayouts(), 0);
  const auto lines = harness.InfoLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].nodes, reused);
  EXPECT_EQ(lines[0].seldepth, 1);
}

TEST(Search, ReadBestEvalAndSettleForSelfPlay) {
  SearchHarness harness;
  harness.SetPosition("6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 1");
  auto search = harness.MakeSearch(VisitsLimit(300));
  RunToEnd(harness, *search);
  const BestEval eval = search->ReadBestEval();
  EXPECT_EQ(eval.q, 1.0f);
  EXPECT_EQ(eval.d, 0.0f);
  EXPECT_EQ(eval.m, 1.0f);
  EXPECT_EQ(search->SettleFinalMoveLocked(true), Move::FromText("d1d8", false));
  EXPECT_EQ(search->GetFinalBestMove(), Move::FromText("d1d8", false));
}

TEST(Search, PrefetchFillsTheCache) {
  int32_t sizes[2];
  for (const int prefetch : {0, 32}) {
    SearchHarness harness;
    harness.Set("MinibatchSize", "4");
    harness.Set("MaxPrefetch", std::to_string(prefetch));
    harness.SetPosition(kMiddleGameFen);
    auto search = harness.MakeSearch(VisitsLimit(200));
    RunToEnd(harness, *search);
    ExpectSoundOutput(harness, true);
    sizes[prefetch == 0 ? 0 : 1] = harness.cache().GetSize();
    if (prefetch == 0) {
      EXPECT_LE(sizes[0], search->GetTotalPlayouts());
    }
  }
  EXPECT_GT(sizes[1], sizes[0] + 100);
}

TEST(Search, NpsLimitThrottlesTheWorkers) {
  SearchHarness harness;
  harness.Set("NodesPerSecondLimit", "500");
  harness.Set("MinibatchSize", "4");
  harness.SetPosition(kMiddleGameFen);
  auto search = harness.MakeSearch(std::make_unique<TimeLimitStopper>(400));
  search->LaunchThreads(2);
  search->JoinThreads();
  ExpectSoundOutput(harness, true);
  // 500 per second for 0.4 s, plus what the first batches take.
  EXPECT_LE(search->GetTotalPlayouts(), 400);
}

TEST(Search, TemperatureChoosesAmongTheVisitedMoves) {
  SearchHarness plain;
  plain.SetPosition(kMiddleGameFen);
  auto reference = plain.MakeSearch(VisitsLimit(300));
  RunToEnd(plain, *reference);
  const Move best = plain.BestMoves()[0].bestmove;

  // An offset that leaves no move with positive visits plays the best move.
  SearchHarness offset;
  offset.Set("Temperature", "1");
  offset.Set("TempVisitOffset", "-1000");
  offset.SetPosition(kMiddleGameFen);
  auto search = offset.MakeSearch(VisitsLimit(300));
  RunToEnd(offset, *search);
  EXPECT_EQ(offset.BestMoves()[0].bestmove, best);

  // A high temperature spreads the choice over the visited moves.
  SearchHarness hot;
  hot.Set("Temperature", "10");
  hot.SetPosition(kMiddleGameFen);
  auto hot_search = hot.MakeSearch(VisitsLimit(300));
  RunToEnd(hot, *hot_search);
  ExpectSoundOutput(hot, true);
  std::set<uint16_t> chosen;
  for (int i = 0; i < 40; ++i) {
    const Move move = hot_search->SettleFinalMoveLocked(true);
    EXPECT_TRUE(IsLegalWhiteViewMove(hot.RootBoard(), move));
    chosen.insert(move.raw());
  }
  EXPECT_GE(chosen.size(), 2u);
}

}  // namespace
}  // namespace vantal
