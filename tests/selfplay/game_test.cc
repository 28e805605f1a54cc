#include "selfplay/game.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chess/attacks.h"
#include "common/test_util.h"
#include "mcts/training_record.h"
#include "neural/factory.h"
#include "selfplay/tournament.h"
#include "selfplay/training_data.h"
#include "utils/optionsparser.h"

namespace vantal {
namespace {

std::string MovesText(const MoveVector& moves) {
  std::string text;
  for (const Move move : moves) {
    if (!text.empty()) text += ' ';
    text += move.ToUciText();
  }
  return text;
}

// The self-play options with the random backend, no noise and small
// searches; `flags` change them further (with contexts, as on the command
// line).
class GameHarness {
 public:
  explicit GameHarness(std::vector<std::string> flags = {}) {
    InitAttackTables();
    Tournament::DeclareOptions(&parser_);
    std::vector<std::string> all = {"--backend=random", "--weights=", "--noise-epsilon=0",
                                    "--minibatch-size=4", "--nncache=10000"};
    all.insert(all.end(), flags.begin(), flags.end());
    EXPECT_TRUE(parser_.ParseCommandLineFlags(all, CommandLineInfo{}));
    network_ = BackendFactory::Instance().LoadFromOptions(parser_.ContextDict("player1.white"));
  }

  PlayerSetup Setup(const std::string& context, MoveLimits limits) {
    PlayerSetup setup;
    setup.network = network_.get();
    setup.cache = &cache_;
    setup.options = &parser_.ContextDict(context);
    setup.limits = limits;
    return setup;
  }
  std::unique_ptr<MatchGame> Game(const Opening& opening, MoveLimits limits,
                                  bool shared_tree = true) {
    return std::make_unique<MatchGame>(Setup("player1.white", limits),
                                       Setup("player2.black", limits), shared_tree, opening);
  }

 private:
  OptionsParser parser_;
  std::unique_ptr<Network> network_;
  NNCache cache_{10000};
};

MoveLimits Visits(int64_t visits) {
  MoveLimits limits;
  limits.visits = visits;
  return limits;
}

Opening FromFen(const std::string& fen, const std::vector<std::string>& moves = {}) {
  Opening opening;
  opening.start_fen = fen;
  for (const auto& text : moves) opening.moves.push_back(Move::FromText(text, false));
  return opening;
}

TEST(MatchGame, OpeningThatEndsTheGameNeedsNoSearch) {
  GameHarness harness;
  const struct {
    const char* fen;
    std::vector<std::string> moves;
    GameOutcome outcome;
  } cases[] = {
      {"k7/8/1K6/8/8/8/8/7R w - - 0 1", {"h1h8"}, GameOutcome::kWhiteWon},  // mate
      {"k7/8/1K6/8/8/8/8/2Q5 w - - 0 1", {"c1c7"}, GameOutcome::kDraw},     // stalemate
      {"4k3/8/8/8/8/8/8/4K3 w - - 0 1", {}, GameOutcome::kDraw},            // bare kings
      {"4k3/8/8/8/8/8/8/R3K3 w - - 99 80", {"a1a2"}, GameOutcome::kDraw},   // rule 50
      {"4k3/8/8/8/8/8/8/R3K3 w - - 0 1",
       {"a1a2", "e8d8", "a2a1", "d8e8", "a1a2", "e8d8", "a2a1", "d8e8"},
       GameOutcome::kDraw},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fen);
    auto game = harness.Game(FromFen(c.fen, c.moves), Visits(10));
    game->Play(1, 1, true, nullptr, true);
    EXPECT_EQ(game->outcome(), c.outcome);
    EXPECT_EQ(game->move_count(), 0);
    EXPECT_EQ(game->node_count(), 0u);
    EXPECT_EQ(MovesText(game->GetMoves()), MovesText(FromFen(c.fen, c.moves).moves));
  }
}

TEST(MatchGame, LimitsStopEverySearch) {
  const struct {
    MoveLimits limits;
    uint64_t playouts_per_search;
  } cases[] = {
      {{-1, 20, -1}, 20},  // playouts alone
      {{12, -1, -1}, 12},  // visits alone (the tree starts empty at every move)
      {{12, 30, -1}, 12},  // the first limit reached
      {{-1, 25, 100000}, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limits.visits << " " << c.limits.playouts);
    GameHarness harness({"--minibatch-size=1"});
    // A short game: the rule of 50 moves ends it soon.
    auto game = harness.Game(FromFen("k7/8/1K6/8/8/8/8/1R6 w - - 80 1"), c.limits);
    game->Play(1, 1, false, nullptr, false);
    ASSERT_GT(game->move_count(), 0);
    EXPECT_EQ(game->node_count(), c.playouts_per_search * game->move_count());
  }
}

TEST(MatchGame, ChosenMovesStandUnlessTooFewVisits) {
  const struct {
    uint32_t visits, most;
    bool best;
    int threshold;
    bool expected;
  } cases[] = {
      {5, 5, false, 100, true},  // the most visited
      {1, 5, true, 100, true},   // the best move, though few visits (a proven win)
      {3, 5, false, 3, true},   {2, 5, false, 3, false},
      {0, 0, false, 1, true},   {0, 5, false, 0, true},  // no threshold: every move stands
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptChosenMove(c.visits, c.most, c.best, c.threshold), c.expected)
        << c.visits << " of " << c.most << " best " << c.best << " threshold " << c.threshold;
  }
}

// A mate in one that the search finds late: the mating move (the best move)
// has fewer visits than the most visited one and than the threshold. It is
// played, not retried for ever.
TEST(MatchGame, ProvenWinWithFewVisitsIsPlayed) {
  GameHarness harness(
      {"--minibatch-size=1", "--temperature=0", "--minimum-allowed-visits=1000000"});
  auto game = harness.Game(FromFen("k7/8/1K6/8/8/8/8/7R w - - 0 1"), Visits(13));
  game->Play(1, 1, false, nullptr, false);
  EXPECT_EQ(game->outcome(), GameOutcome::kWhiteWon);
  EXPECT_EQ(MovesText(game->GetMoves()), "h1h8");
}

// Castling is shown as the king's two-square move unless chess960 is on,
// whichever form the opening used.
TEST(MatchGame, CastlingInTheGameMoves) {
  const std::string fen = "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1";
  const struct {
    std::vector<std::string> opening;
    bool chess960;
    const char* expected;
  } cases[] = {
      {{"e1h1", "e8a8"}, false, "e1g1 e8c8"},
      {{"e1g1", "e8c8"}, false, "e1g1 e8c8"},
      {{"e1h1", "e8a8"}, true, "e1h1 e8a8"},
      {{"e1c1", "e8g8"}, true, "e1a1 e8h8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(MovesText(FromFen(fen, c.opening).moves));
    GameHarness harness({c.chess960 ? "--chess960" : "--no-chess960"});
    auto game = harness.Game(FromFen(fen, c.opening), Visits(2));
    EXPECT_EQ(MovesText(game->GetMoves()), c.expected);
    EXPECT_EQ(game->play_start_ply(), 2);
  }
}

TEST(MatchGame, ResignationByTheMoversSettings) {
  // Ten opening plies: white's first search is move 11 / 2 + 1 = 6, black's
  // first move 7.
  const std::vector<std::string> opening = {"g1f3", "g8f6", "f3g1", "f6g8", "b1c3",
                                            "b8c6", "c3b1", "c6b8", "g1f3", "g8f6"};
  const struct {
    std::vector<std::string> flags;
    GameOutcome outcome;
    int searches;
  } cases[] = {
      // Below 100% every expected score lies: the first mover resigns.
      {{"--resign-percentage=100"}, GameOutcome::kBlackWon, 1},
      {{"--resign-percentage=100", "--resign-earliest-move=6"}, GameOutcome::kBlackWon, 1},
      {{"--resign-percentage=100", "--resign-earliest-move=7"}, GameOutcome::kWhiteWon, 2},
      // Only player 2 (black) may resign.
      {{"--player2.resign-percentage=100"}, GameOutcome::kWhiteWon, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags.back());
    GameHarness harness(c.flags);
    auto game = harness.Game(FromFen(std::string(kStartposFen), opening), Visits(4));
    game->Play(1, 1, false, nullptr, true);
    EXPECT_EQ(game->outcome(), c.outcome);
    EXPECT_EQ(game->move_count(), c.searches);
    EXPECT_EQ(game->GetMoves().size(), opening.size() + c.searches - 1);
  }
  // Without resignation allowed the same settings play on.
  GameHarness harness({"--resign-percentage=100"});
  auto game = harness.Game(FromFen("k7/8/1K6/8/8/8/8/1R6 w - - 90 1"), Visits(4));
  game->Play(1, 1, false, nullptr, false);
  EXPECT_GT(game->move_count(), 2);
  EXPECT_LT(game->extremes().min_white_score, 1.0f);
}

TEST(MatchGame, OneTrainingRecordPerSearch) {
  ScratchDir dir;
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared);
    GameHarness harness({"--reuse-tree"});
    auto game = harness.Game(FromFen("k7/8/1K6/8/8/8/8/1R6 w - - 70 1"), Visits(6), shared);
    game->Play(1, 2, true, nullptr, false);
    ASSERT_NE(game->outcome(), GameOutcome::kUndecided);
    TrainingRecordWriter writer(dir.path(), shared ? 1 : 2);
    game->SaveTrainingRecords(&writer);
    writer.Close();
    std::string content;
    {
      gzFile_s* file = gzopen(writer.FileName().c_str(), "rb");
      char buffer[8308];
      int n;
      while ((n = gzread(file, buffer, sizeof(buffer))) > 0) content.append(buffer, n);
      gzclose(file);
    }
    EXPECT_EQ(content.size(), sizeof(TrainingRecord) * game->move_count());
    EXPECT_EQ(game->GetMoves().size(), static_cast<size_t>(game->move_count()));
  }
}

// Abort from another thread ends the game at once, undecided (run under
// ThreadSanitizer).
TEST(MatchGame, AbortFromAnotherThread) {
  for (const int delay_ms : {0, 20}) {
    GameHarness harness;
    auto game = harness.Game(Opening(), Visits(1000000000));
    std::thread player([&] { game->Play(2, 2, true, nullptr, true); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    game->Abort();
    player.join();
    EXPECT_EQ(game->outcome(), GameOutcome::kUndecided);
    EXPECT_LE(game->move_count(), 1);
  }
}

}  // namespace
}  // namespace vantal
