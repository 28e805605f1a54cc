#include "engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chess/attacks.h"
#include "chess/board.h"
#include "common/test_util.h"
#include "mcts/node_tree.h"
#include "utils/exception.h"

namespace vantal {
namespace {

std::string TableDir() { return TestDataPath("syzygy"); }

Board BoardFromFen(const std::string& fen) {
  InitAttackTables();
  Board board;
  board.ParseFen(fen);
  return board;
}

TEST(SearchMovesToLegalMoves, ReadsTextsAgainstTheLegalMoves) {
  struct Case {
    std::string fen;
    std::vector<std::string> texts;
    std::vector<std::string> expected;  // as the board stores them
  };
  const std::string castling = "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1";
  const Case cases[] = {
      {castling, {}, {}},
      // The king's two-square moves become king takes rook.
      {castling, {"e1g1", "e1c1"}, {"e1h1", "e1a1"}},
      // Illegal texts are dropped, duplicates kept in the given order.
      {castling, {"a1a8", "e1e2", "h2h4", "a1a8"}, {"a1a8", "e1e2", "a1a8"}},
      // Black's moves are read in the mover's view (mirrored).
      {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", {"e8g8", "a8a1"}, {"e1h1", "a1a8"}},
      // With a promotion letter the text is no castling, and not legal.
      {castling, {"e1g1q", "e1c1"}, {"e1a1"}},
      // Our piece on g1: e1g1 stays a king move, which is not legal.
      {"r3k2r/8/8/8/8/8/8/R3K1NR w KQkq - 0 1", {"e1g1", "e1c1"}, {"e1a1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fen);
    const MoveVector moves = SearchMovesToLegalMoves(c.texts, BoardFromFen(c.fen));
    std::vector<std::string> texts;
    for (Move move : moves) texts.push_back(move.ToUciText());
    EXPECT_EQ(texts, c.expected);
  }
}

TEST(SearchMovesToLegalMoves, OnlyIllegalMovesAreAnError) {
  const Board board = BoardFromFen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  try {
    SearchMovesToLegalMoves({"e2e5", "e1g1"}, board);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "No legal searchmoves.");
  }
  EXPECT_THROW(SearchMovesToLegalMoves({"e2"}, board), Exception);
}

// A responder that forgets what it gets; the tests look at the core's state.
class NullResponder : public UciResponder {
 public:
  void EmitBestMove(BestMoveInfo&) override {}
  void EmitThinking(std::vector<ThinkingInfo>&) override {}
};

// The engine's options, set to search with the `random` backend.
void DeclareOptionsForRandomBackend(OptionsParser* parser) {
  InitAttackTables();
  EngineCore::DeclareOptions(parser);
  parser->ApplyUciSetOption("WeightsFile", "");
  parser->ApplyUciSetOption("Backend", "random");
}

class EngineCoreTest : public ::testing::Test {
 protected:
  EngineCoreTest() {
    DeclareOptionsForRandomBackend(&parser_);
    core_ = std::make_unique<EngineCore>(parser_.ContextDictForWrite(),
                                         std::make_unique<NullResponder>());
  }

  void Set(const std::string& name, const std::string& value) {
    parser_.ApplyUciSetOption(name, value);
  }

  OptionsParser parser_;
  std::unique_ptr<EngineCore> core_;
};

TEST_F(EngineCoreTest, OptionsApplyOnlyAtNewGame) {
  Set("SyzygyPath", TableDir());
  EXPECT_FALSE(core_->HasNetwork());
  EXPECT_FALSE(core_->HasTablebases());
  core_->NewGame();
  EXPECT_TRUE(core_->HasNetwork());
  EXPECT_TRUE(core_->HasTablebases());
  EXPECT_EQ(core_->network_key().backend, "random");
}

TEST_F(EngineCoreTest, FailedTablebaseLoadForgetsThePath) {
  Set("SyzygyPath", TableDir());
  core_->ApplyOptions();
  ASSERT_TRUE(core_->HasTablebases());
  EXPECT_EQ(core_->tablebase_paths(), TableDir());

  // An empty path keeps what is loaded.
  Set("SyzygyPath", "");
  core_->ApplyOptions();
  EXPECT_TRUE(core_->HasTablebases());

  Set("SyzygyPath", "/nonexistent/tables");
  core_->ApplyOptions();
  EXPECT_FALSE(core_->HasTablebases());
  EXPECT_EQ(core_->tablebase_paths(), "");

  // The path that was loaded before loads again.
  Set("SyzygyPath", TableDir());
  core_->ApplyOptions();
  EXPECT_TRUE(core_->HasTablebases());
}

TEST_F(EngineCoreTest, FailedNetworkLoadKeepsTheOldNetwork) {
  core_->ApplyOptions();
  ASSERT_TRUE(core_->HasNetwork());
  const NetworkKey loaded = core_->network_key();
  Set("WeightsFile", "/nonexistent/net.pb.gz");
  EXPECT_THROW(core_->ApplyOptions(), Exception);
  EXPECT_TRUE(core_->HasNetwork());
  EXPECT_EQ(core_->network_key(), loaded);
  // The busy lock and the pending count were released: isready returns.
  core_->WaitUntilReady();
}

TEST_F(EngineCoreTest, IllegalPositionIsRefusedAndTheOldOneStays) {
  const std::string start = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
  core_->SetPosition(start, {"e2e4"});
  ASSERT_TRUE(core_->requested_position().has_value());
  const auto stamped = core_->move_start_time();
  for (const auto& moves :
       std::vector<std::vector<std::string>>{{"e2e4", "e2e4"}, {"e2e4", "x"}, {"e7e5"}}) {
    EXPECT_THROW(core_->SetPosition(start, moves), Exception);
  }
  EXPECT_THROW(core_->SetPosition("8/8/8 w - - 0 1", {}), Exception);
  EXPECT_EQ(core_->requested_position()->moves, std::vector<std::string>{"e2e4"});
  EXPECT_EQ(core_->move_start_time(), stamped);
}

TEST_F(EngineCoreTest, IsReadyAndPositionStampTheClock) {
  EXPECT_FALSE(core_->move_start_time().has_value());
  core_->WaitUntilReady();
  const auto first = core_->move_start_time();
  ASSERT_TRUE(first.has_value());
  core_->SetPosition("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", {});
  EXPECT_GE(*core_->move_start_time(), *first);
}

TEST_F(EngineCoreTest, CacheSizeChangesAtAGoThatPreparesAPosition) {
  const std::string start = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
  GoArguments go;
  go.nodes = 200;
  core_->Go(go);  // no position since start-up: the start position
  core_->WaitForSearch();
  const int32_t filled = core_->cache().GetSize();
  ASSERT_GT(filled, 10);

  // Another go with no position since start-up searches the same tree and
  // leaves the options alone.
  Set("NNCacheSize", "10");
  go.nodes = 400;
  core_->Go(go);
  core_->WaitForSearch();
  EXPECT_GE(core_->cache().GetSize(), filled);

  // After a position the new size applies: entries are evicted, not cleared.
  core_->SetPosition(start, {"e2e4"});
  go.nodes = 1;
  core_->Go(go);
  core_->WaitForSearch();
  EXPECT_GT(core_->cache().GetSize(), 0);
  EXPECT_LE(core_->cache().GetSize(), 10);

  core_->NewGame();
  EXPECT_EQ(core_->cache().GetSize(), 0);
}

// Keeps the info lines of every search; called from search threads.
class InfoRecorder : public UciResponder {
 public:
  void EmitBestMove(BestMoveInfo&) override {}
  void EmitThinking(std::vector<ThinkingInfo>& infos) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ThinkingInfo& info : infos) {
      if (!info.pv.empty()) lines_.push_back(info);
    }
  }
  std::vector<ThinkingInfo> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<ThinkingInfo> lines_;
};

// A "go" after a "go" with no "position" applies no changed option, neither
// the responder chain's nor the search's; the next "go" that prepares a
// position applies them all.
TEST(EngineCoreOptions, AGoAfterAGoKeepsTheAppliedOptions) {
  OptionsParser parser;
  DeclareOptionsForRandomBackend(&parser);
  auto recorder = std::make_unique<InfoRecorder>();
  InfoRecorder& lines = *recorder;
  EngineCore core(parser.ContextDictForWrite(), std::move(recorder));
  const auto search = [&](int nodes) {
    GoArguments go;
    go.nodes = nodes;
    core.Go(go);
    core.WaitForSearch();
    const std::vector<ThinkingInfo> infos = lines.Take();
    EXPECT_FALSE(infos.empty());
    return infos;
  };
  const auto all = [](const std::vector<ThinkingInfo>& infos, auto test) {
    return std::all_of(infos.begin(), infos.end(), test);
  };
  const auto has_wdl = [](const ThinkingInfo& info) { return info.wdl.has_value(); };
  const auto single_line = [](const ThinkingInfo& info) { return info.multipv == -1; };

  auto infos = search(40);  // No position since start-up: the start position.
  EXPECT_TRUE(all(infos, has_wdl));
  EXPECT_TRUE(all(infos, single_line));

  parser.ApplyUciSetOption("UCI_ShowWDL", "false");
  parser.ApplyUciSetOption("MultiPV", "3");
  infos = search(80);  // The same tree again, with the options of the first go.
  EXPECT_TRUE(all(infos, has_wdl));
  EXPECT_TRUE(all(infos, single_line));

  core.SetPosition(std::string(kStartposFen), {});
  infos = search(40);
  EXPECT_TRUE(all(infos, [](const ThinkingInfo& info) { return !info.wdl; }));
  EXPECT_TRUE(all(infos, [](const ThinkingInfo& info) { return info.multipv >= 1; }));

  // A go after a position always prepares it: the options apply again.
  parser.ApplyUciSetOption("UCI_ShowWDL", "true");
  parser.ApplyUciSetOption("MultiPV", "1");
  infos = search(40);
  EXPECT_TRUE(all(infos, has_wdl));
  EXPECT_TRUE(all(infos, single_line));
}

TEST_F(EngineCoreTest, FailedTimeManagerLeavesNoTreeBehind) {
  Set("TimeManager", "no-such-manager");
  EXPECT_THROW(core_->NewGame(), Exception);
  GoArguments go;
  go.nodes = 10;
  EXPECT_THROW(core_->Go(go), Exception);
  EXPECT_EQ(core_->tree(), nullptr);
  EXPECT_THROW(core_->Go(go), Exception);
  EXPECT_EQ(core_->tree(), nullptr);
  EXPECT_FALSE(core_->HasSearch());
  Set("TimeManager", "legacy");
  core_->Go(go);
  EXPECT_TRUE(core_->HasSearch());
  core_->WaitForSearch();
}

}  // namespace
}  // namespace vantal

namespace vantal {
namespace {

// Counts the replies; called from search threads.
class CountingResponder : public UciResponder {
 public:
  explicit CountingResponder(std::atomic<int>* bestmoves) : bestmoves_(bestmoves) {}
  void EmitBestMove(BestMoveInfo& info) override {
    EXPECT_FALSE(info.bestmove.is_null());
    bestmoves_->fetch_add(1);
  }
  void EmitThinking(std::vector<ThinkingInfo>&) override {}

 private:
  std::atomic<int>* bestmoves_;
};

// Commands on the main thread while searches run on theirs: every finished
// or stopped search replies once, every aborted one never.
TEST(EngineCoreConcurrent, CommandsWhileSearching) {
  OptionsParser parser;
  DeclareOptionsForRandomBackend(&parser);
  parser.ApplyUciSetOption("Threads", "2");
  std::atomic<int> bestmoves{0};
  EngineCore core(parser.ContextDictForWrite(), std::make_unique<CountingResponder>(&bestmoves));
  const std::string start = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
  int expected = 0;
  for (int round = 0; round < 8; ++round) {
    core.SetPosition(start, {"e2e4", "e7e5"});
    GoArguments go;
    go.nodes = 60;
    core.Go(go);
    core.WaitForSearch();  // the limit ends it: one reply
    ++expected;

    GoArguments infinite;
    infinite.infinite = true;
    core.Go(infinite);  // no position since: the same tree again
    core.WaitUntilReady();
    core.Stop();  // an infinite search replies on stop
    core.WaitForSearch();
    ++expected;

    GoArguments ponder;
    ponder.ponder = true;
    ponder.wtime = 1000;
    ponder.btime = 1000;
    core.Go(ponder);
    core.PonderHit();  // the ponder search is aborted without a reply
    core.WaitForSearch();
    ++expected;

    core.Go(infinite);
    if (round % 2 == 0) core.NewGame();  // aborted: no reply
  }
  EXPECT_EQ(bestmoves.load(), expected);
}

}  // namespace
}  // namespace vantal
