/*
 * Checks the exact text of the UCI info and bestmove lines, and that the loop writes batches
 * whole. The first tests turn single reports into text and fix which fields are left out and in
 * which order the rest appear. The last test lets several threads write to one loop and then reads
 * the joined output back, looking for batches that were torn apart.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "uci/uciloop.h"
#include "utils/text.h"

namespace vantal {
namespace {

Move M(const char* text) { return Move::FromText(text, false); }

// Lets a case inside a braced list set a few fields of a default report. The parameter is a plain
// function pointer, so the lambdas passed in cannot capture anything.
ThinkingInfo Info(void (*fill)(ThinkingInfo&)) {
  ThinkingInfo info;
  fill(info);
  return info;
}

struct InfoCase {
  const char* name;
  ThinkingInfo info;
  std::string line;
};

class UciInfoLineTest : public ::testing::TestWithParam<InfoCase> {};

TEST_P(UciInfoLineTest, WritesPresentFieldsInOrder) {
  EXPECT_EQ(UciInfoLine(GetParam().info), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, UciInfoLineTest,
    ::testing::Values(
        InfoCase{"Empty", ThinkingInfo{}, "info"},
        InfoCase{"DepthZeroShownAsOne", Info([](ThinkingInfo& i) { i.depth = 0; }), "info depth 1"},
        InfoCase{"DepthMinusOneAbsent", Info([](ThinkingInfo& i) { i.depth = -1; }), "info"},
        InfoCase{"BelowZeroAbsent", Info([](ThinkingInfo& i) {
                   // Any number below zero counts as absent here, not just -1.
                   i.depth = -5;
                   i.seldepth = -2;
                   i.time = -3;
                   i.nodes = -4;
                   i.nps = -7;
                   i.hashfull = -8;
                   i.tbhits = -9;
                   i.multipv = -2;
                 }),
                 "info"},
        InfoCase{"ZeroesPresent", Info([](ThinkingInfo& i) {
                   // Zero is a real value for these fields and is printed. Depth is not in this
                   // list because its zero shows as 1.
                   i.seldepth = 0;
                   i.time = 0;
                   i.nodes = 0;
                   i.nps = 0;
                   i.hashfull = 0;
                   i.tbhits = 0;
                   i.multipv = 0;
                 }),
                 "info seldepth 0 time 0 nodes 0 hashfull 0 nps 0 tbhits 0 multipv 0"},
        InfoCase{"EngineLine", Info([](ThinkingInfo& i) {
                   i.depth = 12;
                   i.seldepth = 30;
                   i.time = 5432;
                   // Larger than 32 bits can hold, so the node count must be kept and printed as a
                   // wider number.
                   i.nodes = 10000000000;
                   i.score = -25;
                   i.wdl = WdlPermille{100, 700, 200};
                   i.hashfull = 321;
                   i.nps = 123456;
                   i.tbhits = 5;
                   i.pv = {M("e2e4"), M("e7e5"), M("g1f3")};
                 }),
                 "info depth 12 seldepth 30 time 5432 nodes 10000000000 score cp -25 wdl 100 "
                 "700 200 hashfull 321 nps 123456 tbhits 5 pv e2e4 e7e5 g1f3"},
        InfoCase{"MateFirstThenScore", Info([](ThinkingInfo& i) {
                   // Set in the opposite order to the output: the writer decides the order, and
                   // both scores are printed.
                   i.score = 500;
                   i.mate = -3;
                 }),
                 "info score mate -3 score cp 500"},
        InfoCase{"MovesLeftAfterWdl", Info([](ThinkingInfo& i) {
                   i.moves_left = 42;
                   i.wdl = WdlPermille{0, 1000, 0};
                   i.mate = 2;
                 }),
                 "info score mate 2 wdl 0 1000 0 movesleft 42"},
        InfoCase{"SelfPlayFieldsFirst", Info([](ThinkingInfo& i) {
                   i.player = 1;
                   i.game_id = 7;
                   // False still means that a side is known, so "side white" has to appear;
                   // leaving the field unset prints no side.
                   i.is_black = false;
                   i.depth = 3;
                 }),
                 "info player 1 gameid 7 side white depth 3"},
        InfoCase{"SideAloneBlack", Info([](ThinkingInfo& i) { i.is_black = true; }),
                 "info side black"},
        InfoCase{"GameZeroPlayerZero", Info([](ThinkingInfo& i) {
                   i.player = 0;
                   i.game_id = 0;
                 }),
                 "info player 0 gameid 0"},
        InfoCase{"MultipvBeforePvThenString", Info([](ThinkingInfo& i) {
                   i.multipv = 2;
                   i.pv = {M("a7a8q")};
                   // The two blanks must survive. The comment goes last, since "string" in UCI
                   // takes the rest of the line.
                   i.comment = "hello  world";
                 }),
                 "info multipv 2 pv a7a8q string hello  world"},
        InfoCase{"CommentOnly", Info([](ThinkingInfo& i) { i.comment = "x"; }), "info string x"}),
    [](const auto& test) { return std::string(test.param.name); });

struct BestMoveCase {
  const char* name;
  BestMoveInfo info;
  std::string line;
};

// The defaults stand for absent parts: without a ponder text the null move is used, and -1 or an
// empty side prints nothing.
BestMoveInfo Best(const char* best, const char* ponder = nullptr, int player = -1, int game = -1,
                  std::optional<bool> black = std::nullopt) {
  BestMoveInfo info(M(best), ponder ? M(ponder) : Move());
  info.player = player;
  info.game_id = game;
  info.is_black = black;
  return info;
}

class UciBestMoveLineTest : public ::testing::TestWithParam<BestMoveCase> {};

TEST_P(UciBestMoveLineTest, WritesPresentPartsInOrder) {
  EXPECT_EQ(UciBestMoveLine(GetParam().info), GetParam().line);
}

// The writer prints moves as given, so castling stays e1h1 here, and a null move becomes 0000. The
// self-play fields follow the moves, whereas an info line has them in front.
INSTANTIATE_TEST_SUITE_P(
    Parts, UciBestMoveLineTest,
    ::testing::Values(BestMoveCase{"BestOnly", Best("e2e4"), "bestmove e2e4"},
                      BestMoveCase{"Ponder", Best("e2e4", "e7e5"), "bestmove e2e4 ponder e7e5"},
                      BestMoveCase{"Promotion", Best("b7b8n"), "bestmove b7b8n"},
                      BestMoveCase{"CastlingAsGiven", Best("e1h1"), "bestmove e1h1"},
                      BestMoveCase{"NoMove", BestMoveInfo(Move(), Move()), "bestmove 0000"},
                      BestMoveCase{"SelfPlay", Best("e7e5", "g1f3", 1, 7, true),
                                   "bestmove e7e5 ponder g1f3 player 1 gameid 7 side black"},
                      BestMoveCase{"SelfPlayNoPonder", Best("d2d4", nullptr, 0, 12, false),
                                   "bestmove d2d4 player 0 gameid 12 side white"},
                      BestMoveCase{"SideOnly", Best("d2d4", nullptr, -1, -1, true),
                                   "bestmove d2d4 side black"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(UciWriters, WriteBatchesToTheOutput) {
  std::istringstream in;
  std::ostringstream out;
  UciLoop loop(in, out);
  // An empty batch must write nothing, not even an empty line.
  loop.WriteInfo({});
  EXPECT_EQ(out.str(), "");
  ThinkingInfo first;
  first.depth = 2;
  ThinkingInfo second;
  second.comment = "two";
  loop.WriteInfo({first, second});
  loop.WriteBestMove(Best("g1f3", "g8f6"));
  loop.WriteId();
  EXPECT_EQ(out.str(),
            "info depth 2\n"
            "info string two\n"
            "bestmove g1f3 ponder g8f6\n"
            "id name Tall Brudo (in zq4)\n"
            "id author Mirren devs (zq4), R. Holm (NN)\n");
}

// Several threads write batches at once: every batch must come out whole.
TEST(UciOutputConcurrent, BatchesAreNeverInterleaved) {
  constexpr int kThreads = 6;
  constexpr int kBatches = 200;
  constexpr int kLinesPerBatch = 5;
  std::istringstream in;
  std::ostringstream out;
  UciLoop loop(in, out);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([&loop, t] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<ThinkingInfo> batch(kLinesPerBatch);
        for (int l = 0; l < kLinesPerBatch; ++l) {
          batch[l].player = t;
          batch[l].game_id = b;
          batch[l].multipv = l;
        }
        // Odd batches write several lines in one call and even ones a single line, so single lines
        // get the chance to fall into a batch.
        if (b % 2) {
          loop.WriteInfo(batch);
        } else {
          loop.WriteLine("bestmove e2e4 player " + std::to_string(t));
        }
      }
    });
  }
  // All writers must have finished before the output string is read.
  for (auto& thread : threads) thread.join();

  std::vector<std::string> lines = SplitOn(out.str(), "\n");
  // The text ends with a line break, so the split leaves one empty piece at the end, which is
  // removed before counting.
  ASSERT_EQ(lines.back(), "");
  lines.pop_back();
  // Half of the 200 batches give five info lines and the other half one bestmove line: 6 * 100 * 6
  // = 3600 lines.
  EXPECT_EQ(lines.size(), size_t{kThreads} * (kBatches / 2) * (kLinesPerBatch + 1));
  // The header does not advance i; both branches below do, by one line or by a whole batch.
  for (size_t i = 0; i < lines.size();) {
    if (lines[i].rfind("bestmove", 0) == 0) {
      ++i;
      continue;
    }
    // A batch: kLinesPerBatch lines of one thread and batch, multipv 0 up.
    const std::string prefix = lines[i].substr(0, lines[i].find(" multipv"));
    for (int l = 0; l < kLinesPerBatch; ++l, ++i) {
      // Stops at a batch cut short at the end instead of reading past the last line.
      ASSERT_LT(i, lines.size());
      EXPECT_EQ(lines[i], prefix + " multipv " + std::to_string(l));
    }
  }
}

}  // namespace
}  // namespace vantal
