#include "engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "chess/attacks.h"
#include "chess/board.h"
#include "common/board_util.h"
#include "common/fake_network.h"
#include "common/test_util.h"
#include "mcts/node_tree.h"
#include "neural/factory.h"
#include "neural/network.h"
#include "uci/responders.h"
#include "utils/exception.h"

namespace vantal {
namespace {

std::string TableDir() { return TestDataPath("syzygy"); }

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

// Each value of SyzygyPath is loaded once: a path without tables is not
// scanned again (and its failure not reported again) at every go.
TEST_F(EngineCoreTest, EachTablebasePathIsTriedOnce) {
  struct Step {
    std::string path;  // the option's value before the update
    int loads;         // "Loading ..." lines the update writes
    int failures;      // "Failed ..." lines
    bool loaded;
  };
  const Step steps[] = {
      {"/nonexistent/tables", 1, 1, false},
      {"/nonexistent/tables", 0, 0, false},
      {"", 0, 0, false},
      {"/nonexistent/tables", 0, 0, false},
      {TableDir(), 1, 0, true},
      {TableDir(), 0, 0, true},
      {"", 0, 0, true},
      {"/nonexistent/tables", 1, 1, false},
      {"/nonexistent/tables", 0, 0, false},
      {TableDir(), 1, 0, true},
  };
  const auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  for (const Step& step : steps) {
    SCOPED_TRACE("SyzygyPath " + step.path);
    Set("SyzygyPath", step.path);
    ::testing::internal::CaptureStderr();
    core_->ApplyOptions();
    core_->NewGame();  // applies the options again
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "Loading Syzygy tablebases from"), step.loads) << err;
    EXPECT_EQ(count(err, "Failed to load Syzygy tablebases!"), step.failures) << err;
    EXPECT_EQ(core_->HasTablebases(), step.loaded);
  }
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

// A position that cannot be set up is still the client's latest: it is kept
// with its error, and every go until the next position (or ucinewgame)
// throws that error and searches nothing, neither the position before it nor
// the start position.
TEST_F(EngineCoreTest, ARefusedPositionIsKeptAndItsErrorComesAtTheNextGo) {
  const std::string start(kStartposFen);
  struct Case {
    std::string fen;
    std::vector<std::string> moves;
    std::string error;  // how the message begins (the FEN reader's detail varies by edition)
  };
  const Case cases[] = {
      {start, {"e2e4", "e2e4"}, "Illegal move: e2e4"},
      {start, {"e2e4", "x"}, "Bad move: x"},
      {start, {"e7e5"}, "Illegal move: e7e5"},
      {"8/8/8 w - - 0 1", {}, "Bad fen string"},
      // The side not to move in check.
      {"4k3/4R3/8/8/8/8/8/4K3 w - - 0 1", {}, "Bad fen string"},
  };
  for (const bool after_new_game : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.error + (after_new_game ? ", after ucinewgame" : ""));
      if (after_new_game) core_->NewGame();
      core_->SetPosition(start, {"e2e4"});
      GoArguments infinite;
      infinite.infinite = true;
      core_->Go(infinite);
      ASSERT_TRUE(core_->HasSearch());

      core_->SetPosition(c.fen, c.moves);  // no throw: the error waits for go
      EXPECT_FALSE(core_->HasSearch());
      ASSERT_TRUE(core_->requested_position().has_value());
      EXPECT_EQ(core_->requested_position()->moves, c.moves);
      ASSERT_TRUE(core_->requested_position()->error.has_value());
      const std::string error = *core_->requested_position()->error;
      EXPECT_TRUE(error.starts_with(c.error)) << error;
      for (const bool ponder : {false, true}) {
        GoArguments go;
        go.nodes = 10;
        go.ponder = ponder;
        try {
          core_->Go(go);
          ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
          EXPECT_EQ(std::string(e.what()), error);
        }
        EXPECT_FALSE(core_->HasSearch());
      }
    }
  }
  // A good position after it searches again.
  core_->SetPosition(start, {"d2d4"});
  EXPECT_FALSE(core_->requested_position()->error.has_value());
  GoArguments go;
  go.nodes = 10;
  core_->Go(go);
  EXPECT_TRUE(core_->HasSearch());
  core_->WaitForSearch();
}

TEST_F(EngineCoreTest, IsReadyAndPositionStampTheClock) {
  EXPECT_FALSE(core_->move_start_time().has_value());
  core_->WaitUntilReady();
  const auto first = core_->move_start_time();
  ASSERT_TRUE(first.has_value());
  core_->SetPosition("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", {});
  EXPECT_GE(*core_->move_start_time(), *first);
}

// StrictTiming starts the clock at the go, also at the first go, whose own
// option update is the first to read it (no ucinewgame before).
TEST_F(EngineCoreTest, StrictTimingStartsTheClockAtTheFirstGo) {
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "not strict");
    OptionsParser parser;
    DeclareOptionsForRandomBackend(&parser);
    parser.ApplyUciSetOption("StrictTiming", strict ? "true" : "false");
    EngineCore core(parser.ContextDictForWrite(), std::make_unique<NullResponder>());
    core.SetPosition(std::string(kStartposFen), {});
    const auto position_stamp = *core.move_start_time();
    const auto before_go = std::chrono::steady_clock::now();
    ASSERT_GT(before_go, position_stamp);
    GoArguments go;
    go.nodes = 10;
    core.Go(go);
    core.WaitForSearch();
    if (strict) {
      EXPECT_GE(*core.move_start_time(), before_go);
    } else {
      EXPECT_EQ(*core.move_start_time(), position_stamp);
    }
  }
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

// Keeps every reply; called from search threads (and from the loop thread
// for the reply of a go that failed).
class ReplyRecorder : public UciResponder {
 public:
  void EmitBestMove(BestMoveInfo& info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(info.bestmove);
  }
  void EmitThinking(std::vector<ThinkingInfo>&) override {}
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(replies_.size());
  }
  Move last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_.empty() ? Move() : replies_.back();
  }

 private:
  std::mutex mutex_;
  std::vector<Move> replies_;
};

class EngineCoreReplies : public ::testing::Test {
 protected:
  EngineCoreReplies() {
    DeclareOptionsForRandomBackend(&parser_);
    parser_.ApplyUciSetOption("Threads", "2");
    core_ = std::make_unique<EngineCore>(parser_.ContextDictForWrite(),
                                         std::make_unique<NonOwningUciRespondForwarder>(recorder_));
  }

  static GoArguments Infinite() {
    GoArguments go;
    go.infinite = true;
    return go;
  }
  static GoArguments Ponder() {
    GoArguments go;
    go.ponder = true;
    go.wtime = 1000;
    go.btime = 1000;
    return go;
  }
  static GoArguments Nodes(int nodes) {
    GoArguments go;
    go.nodes = nodes;
    return go;
  }

  OptionsParser parser_;
  ReplyRecorder recorder_;  // outlives the core
  ReplyRecorder* const replies_ = &recorder_;
  std::unique_ptr<EngineCore> core_;
};

// A command that supersedes a running search lets it answer, as stop does,
// and returns only once the answer is out: it comes before anything of the
// command itself.
TEST_F(EngineCoreReplies, SupersedingCommandsLetTheRunningSearchAnswerFirst) {
  const std::string start(kStartposFen);
  struct Case {
    const char* what;
    GoArguments running;
    std::function<void(EngineCore&)> command;
  };
  const Case cases[] = {
      {"go", Infinite(), [](EngineCore& core) { core.Go(Infinite()); }},
      {"go", Ponder(), [](EngineCore& core) { core.Go(Infinite()); }},
      {"position", Infinite(), [&](EngineCore& core) { core.SetPosition(start, {"e2e4"}); }},
      {"position", Ponder(), [&](EngineCore& core) { core.SetPosition(start, {"e2e4"}); }},
      {"ucinewgame", Infinite(), [](EngineCore& core) { core.NewGame(); }},
      {"stop", Infinite(), [](EngineCore& core) { core.Stop(); }},
      {"stop", Ponder(), [](EngineCore& core) { core.Stop(); }},
      {"the loop's end", Infinite(), [](EngineCore& core) { core.FinishSearch(); }},
      {"the loop's end", Ponder(), [](EngineCore& core) { core.FinishSearch(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.running.ponder ? " while pondering" : ""));
    core_->SetPosition(start, {"d2d4", "d7d5"});
    const int before = replies_->count();
    core_->Go(c.running);
    c.command(*core_);
    EXPECT_EQ(replies_->count(), before + 1);
    EXPECT_FALSE(replies_->last().is_null());
    core_->FinishSearch();  // ends what the command started
  }
}

// The destructor ends a running search as the loop's end does: it answers.
TEST_F(EngineCoreReplies, DestroyingTheCoreLetsTheSearchAnswer) {
  core_->Go(Infinite());
  core_.reset();
  EXPECT_EQ(replies_->count(), 1);
}

// ponderhit continues the ponder go: the ponder search ends without an
// answer and the go answers once, for the full position. (Nothing is read
// between the ponderhit and the end of the go: on a loaded machine the
// continued go's clock may already have run out.)
TEST_F(EngineCoreReplies, PonderHitContinuesTheGo) {
  core_->SetPosition(std::string(kStartposFen), {"e2e4"});
  core_->Go(Ponder());
  core_->PonderHit();
  core_->WaitForSearch();  // the clock ends the continued go
  EXPECT_EQ(replies_->count(), 1);
  EXPECT_EQ(core_->tree()->GetPositionHistory().GetLength(), 2);
  // Nothing is outstanding now: neither stop nor another ponderhit answers.
  core_->Stop();
  core_->PonderHit();
  core_->FinishSearch();
  EXPECT_EQ(replies_->count(), 1);
}

// A ponderhit with no ponder go outstanding starts nothing: not after
// start-up, a finished go, a stopped ponder go or a go infinite.
TEST_F(EngineCoreReplies, APonderHitWithoutAPonderGoStartsNothing) {
  core_->PonderHit();
  EXPECT_FALSE(core_->HasSearch());
  core_->Go(Nodes(20));
  core_->WaitForSearch();
  core_->PonderHit();
  core_->Go(Ponder());
  core_->Stop();
  core_->PonderHit();
  core_->Stop();
  EXPECT_EQ(replies_->count(), 2);
  core_->Go(Infinite());
  core_->PonderHit();
  EXPECT_EQ(replies_->count(), 2);
  core_->Stop();
  EXPECT_EQ(replies_->count(), 3);
}

// A go that failed owes "bestmove 0000": at once, or for go infinite and
// go ponder when their search could have answered.
TEST_F(EngineCoreReplies, AFailedGoAnswersWhenItsSearchCouldHave) {
  struct Case {
    const char* what;
    GoArguments go;
    std::function<void(EngineCore&)> then;  // after the failure was answered
    bool at_once;
  };
  const Case cases[] = {
      {"go nodes", Nodes(10), [](EngineCore&) {}, true},
      {"go infinite, stop", Infinite(), [](EngineCore& core) { core.Stop(); }, false},
      {"go ponder, ponderhit", Ponder(), [](EngineCore& core) { core.PonderHit(); }, false},
      {"go ponder, stop", Ponder(), [](EngineCore& core) { core.Stop(); }, false},
      {"go infinite, go", Infinite(),
       [](EngineCore& core) {
         try {
           core.Go(Nodes(1));
         } catch (const Exception&) {
           core.AnswerFailedGo(false);
         }
       },
       false},
      {"go ponder, new game", Ponder(), [](EngineCore& core) { core.NewGame(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core_->SetPosition(std::string(kStartposFen), {"e2e5"});
    const int before = replies_->count();
    EXPECT_THROW(core_->Go(c.go), Exception);
    core_->AnswerFailedGo(false);
    EXPECT_EQ(replies_->count(), before + (c.at_once ? 1 : 0));
    core_->PonderHit();  // nothing more for a go infinite
    if (c.go.infinite) {
      EXPECT_EQ(replies_->count(), before);
    }
    c.then(*core_);
    EXPECT_GE(replies_->count(), before + 1);
    EXPECT_TRUE(replies_->last().is_null());
    const int answered = replies_->count();
    core_->Stop();
    core_->FinishSearch();
    EXPECT_EQ(replies_->count(), answered);
  }
  // An unreadable go line answers at once; a ponderhit line that failed
  // before any go ran owes nothing.
  const int before = replies_->count();
  core_->AnswerFailedGo(true);
  EXPECT_EQ(replies_->count(), before + 1);
  core_->AnswerFailedGo(false);
  EXPECT_EQ(replies_->count(), before + 1);
}

// Commands on the main thread while searches run on theirs: every search
// replies once, also one that a new position, go or game supersedes, except
// the ponder search that ponderhit continues (its go replies once).
TEST(EngineCoreConcurrent, CommandsWhileSearching) {
  OptionsParser parser;
  DeclareOptionsForRandomBackend(&parser);
  parser.ApplyUciSetOption("Threads", "2");
  ReplyRecorder replies;
  int expected = 0;
  {
    EngineCore core(parser.ContextDictForWrite(),
                    std::make_unique<NonOwningUciRespondForwarder>(replies));
    const std::string start = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
    for (int round = 0; round < 8; ++round) {
      core.SetPosition(start, {"e2e4", "e7e5"});  // supersedes the last go of the round before
      if (round % 2 == 0 && round > 0) ++expected;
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
      ++expected;
      EXPECT_EQ(replies.count(), expected);

      GoArguments ponder;
      ponder.ponder = true;
      ponder.wtime = 1000;
      ponder.btime = 1000;
      core.Go(ponder);
      core.PonderHit();  // the ponder search ends without a reply
      core.WaitForSearch();
      ++expected;

      core.Go(infinite);
      if (round % 2 == 0) {
        core.NewGame();  // supersedes: the search replies
        ++expected;
      }
    }
    EXPECT_EQ(replies.count(), expected);
  }
  EXPECT_EQ(replies.count(), expected + 1);  // the last go answers at the end
}

// The head's subtree is reused only by a search with the root moves it was
// grown under: after searchmoves, a search of all moves (or of others)
// starts afresh, while a child of the head keeps its subtree.
TEST_F(EngineCoreReplies, ATreeGrownUnderSearchmovesIsReusedOnlyUnderTheSameMoves) {
  const std::string start(kStartposFen);
  const auto head_visits = [this] { return core_->tree()->GetCurrentHead()->GetN(); };
  const auto search = [this](GoArguments go) {
    core_->Go(go);
    core_->WaitForSearch();
  };
  GoArguments restricted = Nodes(300);
  restricted.searchmoves = {"a2a3", "h2h3"};
  GoArguments same = Nodes(10);
  same.searchmoves = {"h2h3", "a2a3", "h2h3"};  // the same set
  GoArguments other = Nodes(10);
  other.searchmoves = {"e2e4", "d2d4"};

  struct Case {
    const char* what;
    GoArguments second;
    bool reused;
  };
  const Case cases[] = {
      {"all moves", Nodes(10), false},
      {"other moves", other, false},
      {"the same moves", same, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core_->SetPosition(start, {});
    search(restricted);
    ASSERT_GE(head_visits(), 300u);
    core_->SetPosition(start, {});
    search(c.second);
    if (c.reused) {
      EXPECT_GE(head_visits(), 300u);
    } else {
      EXPECT_LT(head_visits(), 300u);
    }
  }
  // An unrestricted tree is not reused by a restricted search either.
  core_->SetPosition(start, {});
  search(Nodes(300));
  core_->SetPosition(start, {});
  search(same);
  EXPECT_LT(head_visits(), 300u);

  // The game goes on through the restricted search's move: that child was
  // searched with all its moves, so its subtree is kept.
  core_->SetPosition(start, {});
  search(restricted);
  const Move played = replies_->last();
  ASSERT_TRUE(played == Move::FromText("a2a3", false) || played == Move::FromText("h2h3", false));
  core_->SetPosition(start, {played.ToUciText()});
  search(Nodes(10));
  EXPECT_GT(head_visits(), 100u);
}

}  // namespace
}  // namespace vantal

namespace vantal {
namespace {

// A backend whose every evaluation fails: the search thread that evaluates
// throws.
const BackendRegistration kFailingBackend(
    "engine-test-failing",
    [](const std::shared_ptr<const NetworkDescription>&, const OptionsDict&) {
      testing::FakeNetworkSettings s;
      s.fail_from = 0;
      s.failure = "backend lost";
      return std::make_unique<testing::FakeNetwork>(std::move(s));
    },
    -1000);

// Runs the engine's command loop over the input (one search thread), waits
// for the last search to end and returns the output lines that are not info
// lines.
std::vector<std::string> RunEngine(const std::string& input,
                                   const std::string& backend = "random") {
  InitAttackTables();
  std::istringstream in(input);
  std::ostringstream out;
  {
    EngineLoop loop(in, out);
    loop.options().ApplyUciSetOption("WeightsFile", "");
    loop.options().ApplyUciSetOption("Backend", backend);
    loop.options().ApplyUciSetOption("Threads", "1");
    loop.UciLoop::Run();
    loop.core().WaitForSearch();
  }
  std::vector<std::string> lines;
  std::istringstream text(out.str());
  for (std::string line; std::getline(text, line);) {
    if (!line.starts_with("info")) lines.push_back(line);
  }
  return lines;
}

// Every go gets exactly one bestmove: one that cannot search gets its error
// line and then "bestmove 0000", and never a search of another position.
// Expected lines: "bestmove ?" is any real move; a line ending in "*" is a
// prefix.
TEST(EngineLoop, EveryGoIsAnsweredByOneBestmove) {
  const std::string black_to_move = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1";
  struct Case {
    std::string input;
    std::vector<std::string> expected;
    std::string backend = "random";
  };
  const Case cases[] = {
      {"go mate 1", {"error Unexpected token: mate", "bestmove 0000"}},
      {"go wtime 4294967295", {"error out of range value 4294967295", "bestmove 0000"}},
      {"go infinite 3", {"error Unexpected token 3", "bestmove 0000"}},
      {"go nodes 5 searchmoves e2e5", {"error No legal searchmoves.", "bestmove 0000"}},
      {"go nodes 5 searchmoves e2e4 z9", {"error Bad move: z9", "bestmove 0000"}},
      // A failed go ponder or go infinite answers when its search could
      // have: at ponderhit, stop or a superseding command.
      {"position startpos moves e2e4 e2e4\ngo nodes 5\ngo ponder\nisready\nponderhit",
       {"error Illegal move: e2e4", "bestmove 0000", "error Illegal move: e2e4", "readyok",
        "bestmove 0000"}},
      {"position startpos moves e2e4 e2e4\ngo infinite\nisready\nponderhit\nisready\nstop",
       {"error Illegal move: e2e4", "readyok", "readyok", "bestmove 0000"}},
      {"position startpos moves e2e4 e2e4\ngo ponder\nisready\nucinewgame\nisready",
       {"error Illegal move: e2e4", "readyok", "bestmove 0000", "readyok"}},
      {"position startpos moves e2e4 e2e4\ngo infinite",
       {"error Illegal move: e2e4", "bestmove 0000"}},
      // After ucinewgame a refused position is not replaced by the start
      // position.
      {"ucinewgame\nposition fen " + black_to_move + " moves e2e4\ngo nodes 5",
       {"error Illegal move: e2e4", "bestmove 0000"}},
      {"position fen 4k3/4R3/8/8/8/8/8/4K3 w - - 0 1\ngo nodes 5",
       {"error Bad fen string*", "bestmove 0000"}},
      // The next good position searches again.
      {"position startpos moves e2e4 e2e4\nposition startpos moves e2e4\ngo nodes 5",
       {"bestmove ?"}},
      // A go, also one that fails, ends the search before it, which answers
      // first; so do position, ucinewgame, quit and the end of input.
      {"go infinite\ngo mate 1\nstop",
       {"bestmove ?", "error Unexpected token: mate", "bestmove 0000"}},
      {"go infinite\ngo infinite\nisready\nstop\nisready",
       {"bestmove ?", "readyok", "bestmove ?", "readyok"}},
      {"go infinite\nposition startpos\nisready\nstop", {"bestmove ?", "readyok"}},
      {"go infinite\nucinewgame\nisready\nstop", {"bestmove ?", "readyok"}},
      {"go infinite\nquit\ngo nodes 5", {"bestmove ?"}},
      {"go nodes 5\ngo nodes 5\ngo nodes 5", {"bestmove ?", "bestmove ?", "bestmove ?"}},
      {"go infinite", {"bestmove ?"}},
      {"position startpos moves e2e4\ngo ponder\nstop\nponderhit\nisready\nstop",
       {"bestmove ?", "readyok"}},
      // A ponderhit with no ponder go starts nothing.
      {"ponderhit\nisready\nstop", {"readyok"}},
      {"setoption name WeightsFile value /nonexistent/net.pb.gz\nposition startpos\ngo nodes 5",
       {"error *", "bestmove 0000"}},
      // A search thread that fails: its error, then the null move.
      {"go nodes 50", {"error backend lost", "bestmove 0000"}, "engine-test-failing"},
      // Not a go: the error alone.
      {"position", {"error Position requires either fen or startpos"}},
  };
  const std::regex real_move("bestmove [a-h][1-8][a-h][1-8][qrbn]?( ponder .*)?");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::vector<std::string> lines = RunEngine(c.input + "\n", c.backend);
    ASSERT_EQ(lines.size(), c.expected.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& want = c.expected[i];
      if (want == "bestmove ?") {
        EXPECT_TRUE(std::regex_match(lines[i], real_move)) << lines[i];
      } else if (want.ends_with("*")) {
        EXPECT_TRUE(lines[i].starts_with(want.substr(0, want.size() - 1))) << lines[i];
      } else {
        EXPECT_EQ(lines[i], want);
      }
    }
  }
}

}  // namespace
}  // namespace vantal
