/*
 * Plays whole tournaments of very short games against a fake network and compares what the
 * callbacks report with what the flags asked for. A test declares its flags through the fixture,
 * builds a Tournament from the parser's dictionary, runs it and then inspects the collected games
 * and statuses. The callbacks fill the reports under a mutex, while the tests read the vectors
 * directly, so that reading has to wait until Run has returned or its thread has been joined. The
 * count of networks made is shared by the whole process, so it is compared as a difference.
 */
#include "selfplay/tournament.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chess/attacks.h"
#include "common/fake_network.h"
#include "common/test_util.h"
#include "neural/factory.h"
#include "utils/exception.h"

namespace vantal {
namespace {

// A test backend: the fake network, counting the networks made, whose
// evaluations fail from evaluation `fail_after` on (never when below 0).
std::atomic<int> networks_made{0};

// Registered during static initialisation, so the backend's name is known before a test parses its
// flags. The factory ignores the network description and takes its behaviour from the backend
// options alone.
const BackendRegistration kTestBackend(
    "selfplay-test",
    [](const std::shared_ptr<const NetworkDescription>&, const OptionsDict& options) {
      networks_made.fetch_add(1);
      testing::FakeNetworkSettings settings;
      settings.seed = options.GetIntOr("seed", 0);
      settings.fail_from = options.GetIntOr("fail_after", -1);
      settings.failure = "Injected backend failure";
      return std::make_unique<testing::FakeNetwork>(settings);
    },
    -1000);

// What a tournament reported, collected from its callbacks (which run on
// its threads).
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<GameInfo> games;
  std::vector<TournamentInfo> statuses;

  void Game(const GameInfo& info) {
    std::lock_guard<std::mutex> lock(mutex);
    games.push_back(info);
    changed.notify_all();
  }
  void Status(const TournamentInfo& info) {
    std::lock_guard<std::mutex> lock(mutex);
    statuses.push_back(info);
    changed.notify_all();
  }
  // The predicate is tested under the lock before waiting, so statuses that arrived earlier count
  // too. There is no timeout: the call blocks until `count` statuses are there.
  void WaitForStatuses(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return statuses.size() >= count; });
  }
  // Takes the mutex itself, so it must not be called with the mutex held. Each `final` flag adds 0
  // or 1.
  int finals() {
    std::lock_guard<std::mutex> lock(mutex);
    int count = 0;
    for (const auto& status : statuses) count += status.final;
    return count;
  }
};

class TournamentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitAttackTables(); }

  // The self-play options with the test backend and short games (from a
  // book of one rook ending that the rule of 50 moves ends soon); `flags` are
  // given after the defaults of the test.
  void Declare(std::vector<std::string> flags) {
    // A new parser each time keeps the flags of an earlier round of a loop out of the next one.
    parser_ = std::make_unique<OptionsParser>();
    Tournament::DeclareOptions(parser_.get());
    // The halfmove clock starts at 70 and the board has no pawns, so a game without a capture
    // reaches 100 after 30 plies.
    WriteFile(dir_ / "short.pgn", "[FEN \"4k3/8/8/8/8/8/8/R3K3 w - - 70 1\"]\n\n*\n");
    std::vector<std::string> all = {"--backend=selfplay-test",
                                    "--weights=",
                                    "--visits=4",
                                    "--minibatch-size=4",
                                    "--nncache=10000",
                                    "--noise-epsilon=0",
                                    "--openings-pgn=" + (dir_ / "short.pgn")};
    // Tests repeat flags such as --visits and --openings-pgn and count on the later value winning.
    all.insert(all.end(), flags.begin(), flags.end());
    // ASSERT_TRUE returns from the function it stands in, so Declare has to return void.
    ASSERT_TRUE(parser_->ParseCommandLineFlags(all, CommandLineInfo{}));
  }
  // The callbacks capture the fixture and add to reports_, which is never cleared. Tests that run
  // several tournaments in a loop therefore use a local Reports for each round.
  std::unique_ptr<Tournament> Make() {
    return std::make_unique<Tournament>(
        parser_->ContextDict(), nullptr, nullptr, [this](const GameInfo& i) { reports_.Game(i); },
        [this](const TournamentInfo& i) { reports_.Status(i); });
  }

  ScratchDir dir_;
  std::unique_ptr<OptionsParser> parser_;
  Reports reports_;
};

TEST_F(TournamentTest, NoGameGivesOneFinalStatus) {
  Declare({"--games=0"});
  Make()->Run();
  EXPECT_TRUE(reports_.games.empty());
  ASSERT_EQ(reports_.statuses.size(), 1u);
  EXPECT_TRUE(reports_.statuses[0].final);
  EXPECT_EQ(reports_.statuses[0].moves, 0);
}

TEST_F(TournamentTest, EveryGameIsReportedAndCounted) {
  for (const int parallelism : {1, 3}) {
    SCOPED_TRACE(parallelism);
    Reports reports;
    Declare({"--games=5", "--parallelism=" + std::to_string(parallelism)});
    Tournament(
        parser_->ContextDict(), nullptr, nullptr, [&](const GameInfo& i) { reports.Game(i); },
        [&](const TournamentInfo& i) { reports.Status(i); })
        .Run();
    ASSERT_EQ(reports.games.size(), 5u);
    // One status follows each of the 5 games, and the final one comes on top.
    ASSERT_EQ(reports.statuses.size(), 6u);
    // With exactly 5 games, a repeated id would leave another slot false, and an id out of range
    // makes at() throw.
    std::vector<bool> seen(5);
    for (const GameInfo& game : reports.games) seen.at(game.gameid) = true;
    EXPECT_EQ(seen, std::vector<bool>(5, true));
    // Even and odd game numbers give player 1 opposite colours.
    bool colour[5];
    for (const GameInfo& game : reports.games) colour[game.gameid] = *game.player1_black;
    for (int n = 0; n + 1 < 5; ++n) EXPECT_NE(colour[n], colour[n + 1]);
    int moves = 0;
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(reports.statuses[i].final, i == 5);
      int counted = 0;
      // Adding both columns of every row counts each finished game once. Statuses 0 to 4 must show
      // 1 to 5 games, and the final status 5 shows 5 again.
      for (const auto& row : reports.statuses[i].results) counted += row[0] + row[1];
      EXPECT_EQ(counted, static_cast<int>(std::min<size_t>(i + 1, 5)));
    }
    for (const GameInfo& game : reports.games) moves += static_cast<int>(game.moves.size());
    EXPECT_EQ(reports.statuses.back().moves, moves);
    // --visits=4 sets the floor: 30 moves need at least 120 nodes.
    EXPECT_GE(reports.statuses.back().nodes, 4u * moves);
  }
}

TEST_F(TournamentTest, OneGameGivesPlayerOneWhite) {
  Declare({"--games=1"});
  Make()->Run();
  ASSERT_EQ(reports_.games.size(), 1u);
  // Comparing the optional with false also demands that it is set, as an empty optional does not
  // equal false.
  EXPECT_EQ(reports_.games[0].player1_black, false);
  EXPECT_EQ(reports_.games[0].gameid, 0);
  EXPECT_FALSE(reports_.games[0].fp_threshold.has_value());
}

TEST_F(TournamentTest, OneNetworkPerDistinctSetting) {
  // Two players with two colours make four combinations, and those with equal backend settings
  // share a network. A search setting such as visits does not split them. In the last case player
  // 1 uses seed 1 for both colours, player 2 uses seed 2 as white and the default as black, which
  // makes 3.
  const struct {
    std::vector<std::string> flags;
    int networks;
  } cases[] = {
      {{}, 1},
      {{"--player2.visits=6"}, 1},
      {{"--player1.black.backend-opts=seed=1"}, 2},
      {{"--black.backend-opts=seed=1"}, 2},  // player1.black and player2.black alike
      {{"--player1.backend-opts=seed=1", "--player2.white.backend-opts=seed=2"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags.empty() ? "" : c.flags.back());
    Declare(c.flags);
    const int before = networks_made.load();
    // The networks are made on construction, so the tournament need not run.
    const auto tournament = Make();
    EXPECT_EQ(networks_made.load() - before, c.networks);
  }
}

TEST_F(TournamentTest, EveryPlayerAndColourNeedsALimit) {
  for (const char* context : {"player1.white", "player1.black", "player2.white", "player2.black"}) {
    // Only one of the four combinations loses its limit; the other three keep 4 visits. The
    // constructor must still refuse.
    Declare({std::string("--") + context + ".visits=-1"});
    EXPECT_EQ(ErrorOf([&] { Make(); }),
              "Please define --visits, --playouts or --movetime, otherwise it's not clear when to "
              "stop search.")
        << context;
  }
}

// A game that fails ends the tournament: the others stop, no final status
// follows, and the error is kept (run under ThreadSanitizer).
TEST_F(TournamentTest, FailedGameEndsTheTournament) {
  for (const int parallelism : {1, 4}) {
    SCOPED_TRACE(parallelism);
    Reports reports;
    // The number of games is unbounded, so Run can return only because the failure stopped all the
    // game threads. Run itself does not throw; the message is read from Error().
    Declare({"--games=-1", "--parallelism=" + std::to_string(parallelism),
             "--backend-opts=fail_after=300"});
    Tournament tournament(
        parser_->ContextDict(), nullptr, nullptr, [&](const GameInfo& i) { reports.Game(i); },
        [&](const TournamentInfo& i) { reports.Status(i); });
    tournament.Run();
    EXPECT_EQ(tournament.Error(), "Injected backend failure");
    EXPECT_EQ(reports.finals(), 0);
  }
}

// Stop from another thread: no game begins any more, the running ones end,
// and no final status is sent; setoption meanwhile does not reach the
// running tournament (run under ThreadSanitizer).
TEST_F(TournamentTest, StopFromAnotherThreadAndSettingsFrozen) {
  Declare({"--games=-1", "--parallelism=2", "--minibatch-size=1", "--visits=10"});
  const auto tournament = Make();
  std::thread runner([&] { tournament->Run(); });
  // These calls ask for 20 to 39 visits while games are running. Had one of them reached the
  // tournament, the nodes would exceed 10 a move in the last check.
  for (int i = 0; i < 20; ++i) parser_->ApplyUciSetOption("Visits", std::to_string(20 + i));
  // Waiting for two reports makes the stop arrive in the middle of play and leaves a last status
  // to examine.
  reports_.WaitForStatuses(2);
  tournament->StopStartingGames();
  tournament->Wait();
  // The statuses may be read without the lock only once the runner has ended.
  runner.join();
  EXPECT_EQ(reports_.finals(), 0);
  EXPECT_FALSE(tournament->Error().has_value());
  const TournamentInfo last = reports_.statuses.back();
  // With one visit per batch the limit is met exactly: 30 moves give 300 nodes.
  EXPECT_EQ(last.nodes, 10u * static_cast<uint64_t>(last.moves));
}

TEST_F(TournamentTest, AbortEndsRunningGamesAtOnce) {
  // No move can reach this many visits during the test, so no game can finish by itself and only
  // Abort lets the runner end.
  Declare({"--games=-1", "--parallelism=3", "--visits=999999999"});
  const auto tournament = Make();
  std::thread runner([&] { tournament->Run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  tournament->Abort();
  runner.join();
  EXPECT_TRUE(reports_.games.empty());
  EXPECT_EQ(reports_.finals(), 0);
}

// Moves retried for too few visits become starts of later games. (The first
// game, 16 visits a move over some 70 plies, stores many: moves are drawn by
// temperature and hardly any has 1000 visits.)
TEST_F(TournamentTest, DiscardedStartsStartLaterGames) {
  WriteFile(dir_ / "long.pgn", "[FEN \"4k3/8/8/8/8/8/8/R3K3 w - - 30 1\"]\n\n*\n");
  for (const char* chance : {"0", "100"}) {
    SCOPED_TRACE(chance);
    Reports reports;
    // With one game at a time, game 0 has ended and stored its starts before game 1 begins, and
    // the reports arrive in game order.
    Declare({"--games=2", "--parallelism=1", "--visits=16", "--minimum-allowed-visits=1000",
             "--openings-pgn=" + (dir_ / "long.pgn"),
             std::string("--discarded-start-chance=") + chance});
    Tournament(
        parser_->ContextDict(), nullptr, nullptr, [&](const GameInfo& i) { reports.Game(i); },
        nullptr)
        .Run();
    ASSERT_EQ(reports.games.size(), 2u);
    EXPECT_EQ(reports.games[0].play_start_ply, 0);
    // A chance of 0 keeps game 1 at the book's start, while 100 must take a stored position, which
    // lies at least one ply into a game.
    EXPECT_EQ(reports.games[1].play_start_ply > 0, chance[0] != '0');
  }
}

TEST_F(TournamentTest, BookOpeningsInOrderMirroredAndBookLength) {
  ScratchDir dir;
  std::string book;
  for (const char* move : {"Ra2", "Rb1", "Rc1"}) {
    book += std::string("[FEN \"4k3/8/8/8/8/8/8/R3K3 w - - 80 1\"]\n\n1. ") + move + "\n\n";
  }
  WriteFile(dir / "book.pgn", book);
  // With --games=-2 the book is played through once: 3 openings give 3 games, or 6 when each is
  // mirrored. With --games=4 the book wraps, so game 3 opens like game 0.
  const struct {
    std::vector<std::string> flags;
    std::vector<std::string> first_moves;  // by game number
  } cases[] = {
      {{"--games=-2"}, {"a1a2", "a1b1", "a1c1"}},
      {{"--games=-2", "--mirror-openings"}, {"a1a2", "a1a2", "a1b1", "a1b1", "a1c1", "a1c1"}},
      {{"--games=4"}, {"a1a2", "a1b1", "a1c1", "a1a2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags.back());
    Reports reports;
    std::vector<std::string> flags = c.flags;
    flags.push_back("--openings-pgn=" + (dir / "book.pgn"));
    flags.push_back("--parallelism=2");
    Declare(flags);
    Tournament(
        parser_->ContextDict(), nullptr, nullptr, [&](const GameInfo& i) { reports.Game(i); },
        nullptr)
        .Run();
    ASSERT_EQ(reports.games.size(), c.first_moves.size());
    std::vector<std::string> first(c.first_moves.size());
    std::vector<bool> black(c.first_moves.size());
    // Two games run at once and may finish in either order, so results are filed by game number.
    for (const GameInfo& game : reports.games) {
      first.at(game.gameid) = game.moves.at(0).ToUciText();
      black.at(game.gameid) = *game.player1_black;
      // The one book move counts as played before the engines take over.
      EXPECT_EQ(game.play_start_ply, 1);
    }
    EXPECT_EQ(first, c.first_moves);
    // Games 2k and 2k+1 form a pair with colours swapped; an odd last game has no partner and is
    // passed over.
    for (size_t n = 0; n + 1 < black.size(); n += 2) EXPECT_NE(black[n], black[n + 1]);
  }
}

}  // namespace
}  // namespace vantal
