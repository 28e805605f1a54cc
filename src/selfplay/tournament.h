#pragma once

// A tournament: a series of self-play games between player 1 and player 2,
// played `parallelism` at a time, each finished game reported (and its
// training data written) and counted into the running score.
//
// Settings. DeclareOptions declares every self-play option and the contexts
// that let a setting apply to one player, one colour or both:
//   player1, player2                 that player, with either colour
//   white, black                     either player, with that colour
//   player1.white ... player2.black  that player with that colour
// A setting of player p with colour c is found in p.c, then in c, then in p,
// then at the top. The tournament reads its settings from a frozen copy taken
// when it is built, so setoption while it runs changes only later
// tournaments, never a game half played.
//
// Networks: one per distinct network setting (weights, backend,
// backend-opts) among the four player contexts, shared by every game; one
// evaluation cache per player, or one for both with share-trees on.
//
// Threads: Run plays on the calling thread when parallelism is 1, else on
// `parallelism` worker threads that Run starts and Wait joins. Abort and
// StopStartingGames may be called from any thread. Where the callbacks run:
//   game              the thread that finished the game
//   status            the same (the final status: the thread in Wait),
//                     under the tournament lock: it must not call back into
//                     the tournament
//   best move, info   the search threads
//
// Errors: an exception in a game (a search or network failure, a training
// file that cannot be written) ends the tournament: the other games are
// aborted, no final status is sent, and Error() returns the message.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chess/pgn.h"
#include "mcts/nn_cache.h"
#include "neural/factory.h"
#include "selfplay/game.h"
#include "selfplay/profile.h"
#include "selfplay/status_lines.h"
#include "uci/callbacks.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"
#include "utils/optionspec.h"

namespace vantal {

class SyzygyTablebase;

class Tournament {
 public:
  using BestMoveCallback = std::function<void(const BestMoveInfo&)>;
  using InfoCallback = std::function<void(const std::vector<ThinkingInfo>&)>;
  using GameCallback = std::function<void(const GameInfo&)>;
  using StatusCallback = std::function<void(const TournamentInfo&)>;

  // Declares the options of the profile's sets.
  static void DeclareOptions(OptionsParser* parser, const SelfPlayProfile& profile = {});
  // Makes player1.white and player2.white consult white, and the black
  // contexts black, in a dictionary that holds the contexts DeclareOptions made.
  static void LinkColourContexts(OptionsDict* values);

  static const OptionSpec kThreadsId;
  static const OptionSpec kShareTreesId;
  static const OptionSpec kTotalGamesId;
  static const OptionSpec kParallelGamesId;
  static const OptionSpec kPlayoutsId;
  static const OptionSpec kVisitsId;
  static const OptionSpec kTimeMsId;
  static const OptionSpec kTrainingId;
  static const OptionSpec kVerboseThinkingId;
  static const OptionSpec kMoveThinkingId;
  static const OptionSpec kResignPlaythroughId;
  static const OptionSpec kDiscardedStartChanceId;
  static const OptionSpec kOpeningsFileId;
  static const OptionSpec kOpeningsMirroredId;
  static const OptionSpec kOpeningsModeId;

  // Reads the settings (`options` is the values dictionary of the parser
  // that DeclareOptions filled with the same profile), the opening book, the
  // networks and the tablebases. Throws Exception for settings that give no
  // move limit, opening book errors and network errors.
  Tournament(const OptionsDict& options, BestMoveCallback best_move, InfoCallback info,
             GameCallback game, StatusCallback status, const SelfPlayProfile& profile = {});
  // Abort, then Wait.
  ~Tournament();
  Tournament(const Tournament&) = delete;
  Tournament& operator=(const Tournament&) = delete;

  // Plays until the game count is reached, the tournament is aborted or a
  // game fails; returns when every game is over.
  void Run();
  // Joins the worker threads, then sends the final status unless the
  // tournament was stopped or failed. Concurrent waiters are serialised.
  void Wait();
  // No further game begins; running games are played to their end.
  void StopStartingGames();
  // No further game begins, and every running game is aborted at once.
  void Abort();
  // What ended the tournament when a game failed.
  std::optional<std::string> Error();

 private:
  void Worker();
  void PlayNextGame(int game_number);
  // --- The steps of PlayNextGame.
  struct GameStart {
    Opening opening;  // the standard start position unless a book or a discarded start gives one
    bool player1_black = false;
  };
  // The colours and the opening of a game, under the tournament lock.
  GameStart ChooseStart(int game_number);
  // The two sides of a game, by colour (0 white, 1 black): each player's
  // network, cache, settings for its colour, limits and callbacks, and the
  // number of its search threads.
  struct GameSides {
    PlayerSetup setups[2];
    int threads[2] = {};
  };
  GameSides SetUpSides(bool player1_black, int game_number);
  // Writes the game's training file, outside every lock; returns its path.
  std::string WriteTrainingData(const MatchGame& game, int game_number) const;
  // Adds a finished game to the score and sends the status, under the tournament lock.
  void CountResult(GameOutcome outcome, bool player1_black, const MatchGame& game);
  void StoreDiscardedStart(const Opening& opening);
  void Fail(const std::string& message);
  const OptionsDict& PlayerOptions(int player, bool black) const {
    return *player_options_[player][black ? 1 : 0];
  }

  // --- Fixed at construction.
  const SelfPlayProfile profile_;
  const OptionsDict options_;                // the frozen settings
  const OptionsDict* player_options_[2][2];  // [player 0/1][colour 0 white, 1 black], in options_
  MoveLimits limits_[2][2];
  BestMoveCallback best_move_callback_;
  InfoCallback info_callback_;
  GameCallback game_callback_;
  StatusCallback status_callback_;
  int games_ = 0;
  bool share_trees_ = true;
  int parallelism_ = 1;
  bool training_ = false;
  float resign_playthrough_ = 0.0f;
  float discarded_start_chance_ = 0.0f;
  bool mirrored_openings_ = false;  // each book opening is played twice in a row
  bool random_openings_ = false;    // each game draws its book opening at random
  std::vector<Opening> openings_;
  std::map<NetworkKey, std::unique_ptr<Network>> networks_;
  std::shared_ptr<NNCache> caches_[2];
  std::unique_ptr<SyzygyTablebase> syzygy_;

  // --- Guarded by mutex_ (the tournament lock; a game's lock may be taken
  // inside it, never the reverse).
  std::mutex mutex_;
  bool first_game_black_ = false;  // player 1 has black in game 0
  std::vector<Opening> discarded_starts_;
  int games_begun_ = 0;
  bool abort_ = false;
  std::list<std::unique_ptr<MatchGame>> running_games_;
  TournamentInfo score_;
  std::optional<std::string> error_;

  // --- Guarded by threads_mutex_, never held together with mutex_.
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace vantal
