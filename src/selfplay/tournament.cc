/*
 * Plays a series of games between two configured players, on one thread or several, and keeps
 * their common score. The constructor freezes the settings and loads everything the games share;
 * Run then lets each worker claim game numbers until the count is reached or the abort flag is
 * set. For each number a worker picks a start, sets up both sides, plays, writes training data if
 * asked, and reports. The score, the list of running games, the discarded starts and the abort
 * flag are guarded by mutex_, while threads_mutex_ guards just the thread list. An exception in a
 * worker is kept as the tournament's error and aborts the other games.
 */
#include "selfplay/tournament.h"

#include <algorithm>
#include <system_error>

#include "mcts/params.h"
#include "selfplay/training_data.h"
#include "syzygy/syzygy.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/random.h"

namespace vantal {

const OptionSpec Tournament::kThreadsId{
    "threads", "Threads", "Number of (CPU) worker threads to use for every game,", 't'};
const OptionSpec Tournament::kShareTreesId{
    "share-trees", "ShareTrees",
    "When on, game tree is shared for two players; when off, each side has a separate tree."};
const OptionSpec Tournament::kTotalGamesId{
    "games", "Games",
    "Number of games to play. -1 to play forever, -2 to play equal to book length, or double "
    "book length if mirrored."};
const OptionSpec Tournament::kParallelGamesId{"parallelism", "Parallelism",
                                              "Number of games to play in parallel."};
const OptionSpec Tournament::kPlayoutsId{"playouts", "Playouts",
                                         "Number of playouts per move to search."};
const OptionSpec Tournament::kVisitsId{"visits", "Visits", "Number of visits per move to search."};
const OptionSpec Tournament::kTimeMsId{"movetime", "MoveTime", "Time per move, in milliseconds."};
const OptionSpec Tournament::kTrainingId{
    "training", "Training",
    "Enables writing training data. The training data is stored into a temporary subdirectory "
    "that the engine creates."};
const OptionSpec Tournament::kVerboseThinkingId{"verbose-thinking", "VerboseThinking",
                                                "Show verbose thinking messages."};
const OptionSpec Tournament::kMoveThinkingId{"move-thinking", "MoveThinking",
                                             "Show all the per-move thinking."};
const OptionSpec Tournament::kResignPlaythroughId{"resign-playthrough", "ResignPlaythrough",
                                                  "The percentage of games which ignore resign."};
const OptionSpec Tournament::kDiscardedStartChanceId{
    "discarded-start-chance", "DiscardedStartChance",
    "The percentage chance each game will attempt to start from a position discarded due to not "
    "getting enough visits."};
const OptionSpec Tournament::kOpeningsFileId{
    "openings-pgn", "OpeningsPgnFile", "A path name to a pgn file containing openings to use."};
const OptionSpec Tournament::kOpeningsMirroredId{
    "mirror-openings", "MirrorOpenings",
    "If true, each opening will be played in pairs. Not really compatible with openings mode "
    "random."};
const OptionSpec Tournament::kOpeningsModeId{"openings-mode", "OpeningsMode",
                                             "A choice of sequential, shuffled, or random."};

namespace {

// At most this many discarded starts are kept.
constexpr size_t kMaxDiscardedStarts = 10000;

// The order matters: the constructor uses the positions in these two arrays as the indices of
// player_options_, so 0 is player 1 or white, and 1 is player 2 or black.
const char* const kPlayerContexts[] = {"player1", "player2"};
const char* const kColourContexts[] = {"white", "black"};

// Compares addresses, not names: an option counts as declared only if it was added with this very
// OptionSpec object.
bool IsDeclared(const OptionsParser& parser, const OptionSpec& spec) {
  const auto& options = parser.options();
  return std::any_of(options.begin(), options.end(),
                     [&](const auto& option) { return &option->spec() == &spec; });
}

// A copy of the settings of this moment that no later setoption reaches,
// with the colour contexts linked as in the parser.
OptionsDict FreezeSettings(const OptionsDict& options) {
  OptionsDict frozen = options.DetachedCopy();
  Tournament::LinkColourContexts(&frozen);
  return frozen;
}

// Removes an entry drawn at random (the last one takes its place) and
// returns it; `entries` must not be empty.
Opening TakeRandomEntry(std::vector<Opening>& entries) {
  // The argument is the last valid index; an empty list would make it -1.
  const int index = RandomSource::Instance().UniformInt(static_cast<int>(entries.size()) - 1);
  std::swap(entries[index], entries.back());
  Opening taken = std::move(entries.back());
  entries.pop_back();
  return taken;
}

// Runs the action when the scope ends, however it ends.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F action) : action_(std::move(action)) {}
  ~ScopeExit() { action_(); }
  // A copy would run the action a second time, so copying is ruled out.
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F action_;
};

}  // namespace

// The order of the steps counts: the shared components declare their options first, then self-play
// replaces some of their defaults, and the player and colour contexts come last.
void Tournament::DeclareOptions(OptionsParser* parser, const SelfPlayProfile& profile) {
  const SelfPlayOptionSet& exists = profile.options;
  BackendFactory::Instance().DeclareOptions(parser);
  parser->AddIntOption(kThreadsId, 1, 8) = 1;
  parser->AddIntOption(kNNCacheSizeId, 0, 999999999) = 200000;
  SearchConfig::AddOptions(parser, profile.search);
  parser->AddBoolOption(kShareTreesId) = true;
  parser->AddIntOption(kTotalGamesId, -2, 999999) = -1;
  parser->AddIntOption(kParallelGamesId, 1, 256) = 8;
  parser->AddIntOption(kPlayoutsId, -1, 999999999) = -1;
  parser->AddIntOption(kVisitsId, -1, 999999999) = -1;
  parser->AddIntOption(kTimeMsId, -1, 999999999) = -1;
  parser->AddBoolOption(kTrainingId) = false;
  parser->AddBoolOption(kVerboseThinkingId) = false;
  if (exists.move_thinking) parser->AddBoolOption(kMoveThinkingId) = false;
  parser->AddFloatOption(kResignPlaythroughId, 0.0f, 100.0f) = 0.0f;
  if (exists.discarded_starts) {
    parser->AddFloatOption(kDiscardedStartChanceId, 0.0f, 100.0f) = 0.0f;
  }
  if (exists.opening_books) {
    parser->AddStringOption(kOpeningsFileId);
    parser->AddBoolOption(kOpeningsMirroredId) = false;
    parser->AddChoiceOption(kOpeningsModeId, {"sequential", "shuffled", "random"}) = "sequential";
  }
  parser->AddStringOption(kSyzygyTablebaseId);
  MatchGame::DeclareOptions(parser, profile);

  // Self-play's defaults of options declared above by others.
  OptionsDict& defaults = parser->DefaultsDictForWrite();
  // This setter and the three after it skip an option that the chosen profile did not declare, so
  // the list of defaults below can stay the same for every profile.
  const auto set_int = [&](const OptionSpec& spec, int value) {
    if (IsDeclared(*parser, spec)) defaults.WritableInt(spec) = value;
  };
  const auto set_float = [&](const OptionSpec& spec, float value) {
    if (IsDeclared(*parser, spec)) defaults.WritableFloat(spec) = value;
  };
  const auto set_bool = [&](const OptionSpec& spec, bool value) {
    if (IsDeclared(*parser, spec)) defaults.WritableBool(spec) = value;
  };
  const auto set_text = [&](const OptionSpec& spec, const char* value) {
    if (IsDeclared(*parser, spec)) defaults.WritableText(spec) = value;
  };
  set_int(SearchConfig::kMiniBatchSizeId, 32);
  set_float(SearchConfig::kCpuctId, 1.2f);
  set_float(SearchConfig::kCpuctFactorId, 0.0f);
  set_float(SearchConfig::kPolicySoftmaxTempId, 1.0f);
  set_int(SearchConfig::kMaxCollisionVisitsId, 1);
  set_int(SearchConfig::kMaxCollisionEventsId, 1);
  set_int(SearchConfig::kCacheHistoryLengthId, 7);
  set_bool(SearchConfig::kOutOfOrderEvalId, false);
  set_float(SearchConfig::kTemperatureId, 1.0f);
  set_float(SearchConfig::kNoiseEpsilonId, 0.25f);
  set_float(SearchConfig::kFpuValueId, 0.0f);
  set_text(SearchConfig::kHistoryFillId, "no");
  set_text(BackendFactory::kBackendOption, "multiplexing");
  set_bool(SearchConfig::kStickyEndgamesId, false);
  set_bool(SearchConfig::kTwoFoldDrawsId, false);

  // All player and colour contexts are created before they are linked, because LinkColourContexts
  // looks each of them up by name.
  OptionsDict& values = parser->ContextDictForWrite();
  for (const char* player : kPlayerContexts) {
    OptionsDict& dict = values.CreateSubdict(player);
    for (const char* colour : kColourContexts) dict.CreateSubdict(colour);
  }
  for (const char* colour : kColourContexts) values.CreateSubdict(colour);
  LinkColourContexts(&values);
}

// Gives player1.white and player2.white the top-level white context as a further place to look up
// values, and likewise for black. A value set once under "white" can thus serve whichever player
// has white. All six contexts must exist already.
void Tournament::LinkColourContexts(OptionsDict* values) {
  for (const char* player : kPlayerContexts) {
    for (const char* colour : kColourContexts) {
      values->FindSubdict(player).FindSubdict(colour).AddLookup(values->FindSubdict(colour));
    }
  }
}

// Does all the loading and checking up front, so bad settings throw here, before a game starts.
// The members set below are read by the workers without a lock, which holds only as long as they
// do not change after construction.
Tournament::Tournament(const OptionsDict& options, BestMoveCallback best_move, InfoCallback info,
                       GameCallback game, StatusCallback status, const SelfPlayProfile& profile)
    : profile_(profile),
      options_(FreezeSettings(options)),
      best_move_callback_(std::move(best_move)),
      info_callback_(std::move(info)),
      game_callback_(std::move(game)),
      status_callback_(std::move(status)) {
  for (int player = 0; player < 2; ++player) {
    for (int colour = 0; colour < 2; ++colour) {
      // These pointers lead into options_, the tournament's own frozen copy, and not into the
      // caller's settings. They stay good for as long as options_ is neither replaced nor
      // restructured.
      player_options_[player][colour] =
          &options_.FindSubdict(kPlayerContexts[player]).FindSubdict(kColourContexts[colour]);
    }
  }
  games_ = options_.ReadInt(kTotalGamesId);
  share_trees_ = options_.ReadBool(kShareTreesId);
  parallelism_ = options_.ReadInt(kParallelGamesId);
  training_ = options_.ReadBool(kTrainingId);
  resign_playthrough_ = options_.ReadFloat(kResignPlaythroughId);
  // Some profiles do not declare this option or the book options below, hence the reads with a
  // fallback value.
  discarded_start_chance_ = options_.GetFloatOr(kDiscardedStartChanceId, 0.0f);
  // The book's order, as player 1's white settings give it.
  mirrored_openings_ = PlayerOptions(0, false).GetBoolOr(kOpeningsMirroredId, false);
  random_openings_ = PlayerOptions(0, false).GetStringOr(kOpeningsModeId, "") == "random";

  const std::string book = options_.GetStringOr(kOpeningsFileId, "");
  // Without a book openings_ stays empty, and ChooseStart then leaves the opening at its default.
  if (!book.empty()) {
    PgnOpeningReader reader;
    reader.AddFile(book);
    openings_ = reader.ReleaseOpenings();
    if (options_.ReadText(kOpeningsModeId) == "shuffled") {
      // Shuffled once here; ChooseStart afterwards walks the list in order, so an opening comes
      // again only after the whole book has been used.
      RandomSource::Instance().Shuffle(openings_);
    }
  }
  // Draws at random who has black in game 0, and later games alternate from there. A tournament of
  // exactly one game skips the draw and keeps the member's initial value.
  if (games_ != 1) first_game_black_ = RandomSource::Instance().UniformInt(1) != 0;

  for (int player = 0; player < 2; ++player) {
    for (int colour = 0; colour < 2; ++colour) {
      const OptionsDict& dict = *player_options_[player][colour];
      // Player and colour settings that give the same key share one loaded network, so two players
      // with equal network settings cost a single load. SetUpSides later finds the network by the
      // same key, so the key has to be built from the same dictionaries there.
      const NetworkKey key = NetworkKey::FromOptions(dict);
      if (!networks_.contains(key)) {
        networks_.emplace(key, BackendFactory::Instance().LoadFromOptions(dict));
      }
    }
  }

  // With shared trees both players use one cache, sized by player 1's setting; player 2's size is
  // then not read.
  caches_[0] = std::make_shared<NNCache>(options_.FindSubdict("player1").ReadInt(kNNCacheSizeId));
  caches_[1] =
      share_trees_
          ? caches_[0]
          : std::make_shared<NNCache>(options_.FindSubdict("player2").ReadInt(kNNCacheSizeId));

  for (int player = 0; player < 2; ++player) {
    for (int colour = 0; colour < 2; ++colour) {
      const OptionsDict& dict = *player_options_[player][colour];
      MoveLimits& limits = limits_[player][colour];
      limits.visits = dict.ReadInt(kVisitsId);
      limits.playouts = dict.ReadInt(kPlayoutsId);
      limits.movetime = dict.ReadInt(kTimeMsId);
      // Here -1 means not set. Each of the four player and colour combinations needs a limit of
      // its own: if visits are given for player1 alone, player 2's settings still hold three times
      // -1 and the constructor throws.
      if (limits.visits == -1 && limits.playouts == -1 && limits.movetime == -1) {
        throw Exception(
            "Please define --visits, --playouts or --movetime, otherwise it's not clear when to "
            "stop search.");
      }
    }
  }

  const std::string tb_paths = options_.ReadText(kSyzygyTablebaseId);
  if (!tb_paths.empty()) {
    CERR << "Loading Syzygy tablebases from " << tb_paths;
    syzygy_ = std::make_unique<SyzygyTablebase>();
    // A failed load is not fatal: the pointer is cleared, and the games are then played with a
    // null tablebase.
    if (!syzygy_->LoadPaths(tb_paths)) {
      CERR << "Failed to load Syzygy tablebases!";
      syzygy_.reset();
    }
  }
}

// Abort comes first so that the join does not wait for games to be played out. It also sets
// abort_, so Wait reports no final score from here.
Tournament::~Tournament() {
  Abort();
  Wait();
}

// With a parallelism of 1 the games run on the calling thread and no thread is made. Either way
// the call returns only after the last game has ended.
void Tournament::Run() {
  if (parallelism_ == 1) {
    Worker();
  } else {
    try {
      std::lock_guard<std::mutex> lock(threads_mutex_);
      while (static_cast<int>(threads_.size()) < parallelism_) {
        threads_.emplace_back([this] { Worker(); });
      }
    } catch (const std::system_error& e) {
      // Threads that did start are already playing. Fail records the error and aborts their games,
      // and the Wait below joins them.
      Fail(std::string("Cannot start a game thread: ") + e.what());
    }
  }
  Wait();
}

// Joins every worker, then reports the final score unless the tournament was stopped or this was
// done before. The workers never take threads_mutex_, so holding it during the joins cannot block
// them.
void Tournament::Wait() {
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    while (!threads_.empty()) {
      threads_.back().join();
      threads_.pop_back();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (abort_ || score_.final) return;
  score_.final = true;
  // Runs with mutex_ held, so the callback must not call a tournament method that takes this
  // mutex, such as Error or Abort.
  if (status_callback_) status_callback_(score_);
}

// Sets the flag without touching the running games, which are still played out, reported and
// counted. The final status is left out afterwards, because Wait checks the same flag.
void Tournament::StopStartingGames() {
  std::lock_guard<std::mutex> lock(mutex_);
  abort_ = true;
}

void Tournament::Abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  abort_ = true;
  // The lock keeps each game alive during this loop, since a worker needs the same mutex to take
  // its game off the list. A game not yet listed is caught by the abort_ check in PlayNextGame.
  for (const auto& game : running_games_) game->Abort();
}

std::optional<std::string> Tournament::Error() {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

void Tournament::Fail(const std::string& message) {
  {
    // This scope has to end before the call of Abort below, which locks the same mutex. Only the
    // first message is kept; later ones reach just the log.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = message;
  }
  LOGFILE << "Self-play game failed: " << message;
  Abort();
}

// Nothing may be thrown out of this function: it is the body of a thread, where an escaping
// exception would end the whole program.
void Tournament::Worker() {
  try {
    while (true) {
      int game_number;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (abort_) return;
        // A negative count never ends the loop here; -2 has its own test against the length of the
        // book.
        if (games_ >= 0 && games_begun_ >= games_) return;
        // Counted in 64 bits so that doubling a large book cannot overflow. A mirrored book of 50
        // openings gives 100 games, numbered 0 to 99.
        const int64_t book_games =
            static_cast<int64_t>(openings_.size()) * (mirrored_openings_ ? 2 : 1);
        if (games_ == -2 && !openings_.empty() && games_begun_ >= book_games) return;
        // Claimed under the lock, so no two workers get the same number. With several workers the
        // games may finish in another order than their numbers.
        game_number = games_begun_++;
      }
      // Called without the lock, because the game takes the same mutex at several points and the
      // other workers must be able to go on meanwhile.
      PlayNextGame(game_number);
    }
  } catch (const std::exception& e) {
    Fail(e.what());
  } catch (...) {
    Fail("Unknown error in a self-play game.");
  }
}

namespace {

// One list of the last thinking per game, shared by both players' callbacks
// (which run on search threads): with move-thinking on and verbose-thinking
// off, a move's last thinking is shown when the move is chosen.
struct KeptThinking {
  std::mutex mutex;
  std::vector<ThinkingInfo> kept;
};

// Marks what a player's callbacks pass on with the player (1 or 2), the game
// and the player's colour.
struct PlayerStamp {
  int player;
  int game_number;
  bool black;

  // A template because ThinkingInfo and BestMoveInfo are both stamped, through the same three
  // field names.
  template <typename Info>
  void operator()(Info& info) const {
    info.player = player;
    info.game_id = game_number;
    info.is_black = black;
  }
};

// A player's thinking and best-move callbacks, passing stamped copies to the
// tournament's own callbacks (the sinks, which outlive every game): thinking
// goes to the info sink at once with verbose-thinking on, else it is kept,
// and with move-thinking on the chosen move sends the kept thinking first.
void AddThinkingCallbacks(PlayerSetup* setup, bool verbose, bool move_thinking, PlayerStamp stamp,
                          const std::shared_ptr<KeptThinking>& thinking,
                          const Tournament::InfoCallback* info_sink,
                          const Tournament::BestMoveCallback* best_move_sink) {
  // With move-thinking alone this callback is still needed, since it collects what the best-move
  // callback shows later. With both settings off neither callback is set.
  if (verbose || move_thinking) {
    setup->info_callback = [info_sink, thinking, stamp,
                            verbose](const std::vector<ThinkingInfo>& infos) {
      std::vector<ThinkingInfo> stamped = infos;
      for (ThinkingInfo& info : stamped) stamp(info);
      if (verbose) {
        if (*info_sink) (*info_sink)(stamped);
      } else {
        std::lock_guard<std::mutex> lock(thinking->mutex);
        // Replaces the earlier thinking, so only the latest report before the move survives.
        thinking->kept = std::move(stamped);
      }
    };
  }
  if (move_thinking) {
    setup->best_move_callback = [info_sink, best_move_sink, thinking, stamp,
                                 verbose](const BestMoveInfo& info) {
      if (!verbose) {
        std::vector<ThinkingInfo> kept;
        {
          std::lock_guard<std::mutex> lock(thinking->mutex);
          // Swapping empties the shared list, so this thinking cannot be shown again with a later
          // move. It also lets the sink below run without the lock.
          kept.swap(thinking->kept);
        }
        if (!kept.empty() && *info_sink) (*info_sink)(kept);
      }
      BestMoveInfo stamped = info;
      stamp(stamped);
      if (*best_move_sink) (*best_move_sink)(stamped);
    };
  }
}

// How near a game played without resignation came to a wrong resignation:
// in WDL style the highest probability an evaluation gave to a result other
// than the game's, otherwise the winner's lowest expected score (after a
// draw, the lower of both sides').
float FalsePositiveThreshold(GameOutcome outcome, const EvalExtremes& e, bool wdl_style) {
  // Example for a game that white won: in WDL style, a highest draw probability of 0.60 and a
  // highest black win probability of 0.30 give 0.60. In the other style, a lowest white score of
  // 0.12 gives 0.12.
  switch (outcome) {
    case GameOutcome::kWhiteWon:
      return wdl_style ? std::max(e.max_draw, e.max_black_win) : e.min_white_score;
    case GameOutcome::kBlackWon:
      return wdl_style ? std::max(e.max_white_win, e.max_draw) : e.min_black_score;
    default:
      return wdl_style ? std::max(e.max_white_win, e.max_black_win)
                       : std::min(e.min_white_score, e.min_black_score);
  }
}

// What the game callback hears of a finished game, before the resignation
// threshold and the training file.
GameInfo FinishedGameInfo(const MatchGame& game, const Opening& opening, int game_number,
                          bool player1_black) {
  GameInfo info;
  info.result = game.outcome();
  info.from_fen = opening.start_fen;
  info.moves = game.GetMoves();
  info.play_start_ply = game.play_start_ply();
  info.gameid = game_number;
  info.player1_black = player1_black;
  return info;
}

}  // namespace

// A game is set up from its start and the players' settings, listed among
// the running games (where Abort reaches it) while it is played, then
// reported and counted unless it ended undecided.
void Tournament::PlayNextGame(int game_number) {
  // The start comes first because it settles player 1's colour, on which the choice of each side's
  // settings depends.
  const GameStart start = ChooseStart(game_number);
  const GameSides sides = SetUpSides(start.player1_black, game_number);
  auto game = std::make_unique<MatchGame>(sides.setups[0], sides.setups[1], share_trees_,
                                          start.opening, profile_);
  // Ownership moves into the list below, so the rest of the function works through this plain
  // pointer. It is valid until `remove` erases the entry at the end of the function.
  MatchGame* const playing = game.get();
  std::list<std::unique_ptr<MatchGame>>::iterator entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A game made after an abort is not started at all.
    if (abort_) return;
    running_games_.push_front(std::move(game));
    // A std::list iterator stays valid while other workers insert and erase their own games, which
    // a vector's would not.
    entry = running_games_.begin();
  }
  // Created only once the game is listed, so the early return above has nothing to erase. It runs
  // on a normal return and on an exception alike, and takes the lock itself, so no lock on mutex_
  // may still be held at that point.
  const ScopeExit remove([this, entry] {
    std::lock_guard<std::mutex> lock(mutex_);
    running_games_.erase(entry);
  });

  // The setting is a percentage: with 20, about one game in five is played without resignation.
  // With 0 the draw is never below it, and resignation stays allowed.
  const bool allow_resign = RandomSource::Instance().UniformFloat(100.0f) >= resign_playthrough_;
  playing->Play(sides.threads[0], sides.threads[1], training_, syzygy_.get(), allow_resign);
  const GameOutcome outcome = playing->outcome();
  if (outcome == GameOutcome::kUndecided) return;

  GameInfo info = FinishedGameInfo(*playing, start.opening, game_number, start.player1_black);
  if (!allow_resign) {
    // The style is read from the settings of the side with white and applied to the whole game.
    const bool wdl_style = sides.setups[0].options->ReadBool(MatchGame::kResignWdlStyleId);
    info.fp_threshold = FalsePositiveThreshold(outcome, playing->extremes(), wdl_style);
  }
  // Written before the callback, so that the reported game can already name its file.
  if (training_) info.trainingfile = WriteTrainingData(*playing, game_number);
  // Called without mutex_, so with several workers two games can be reported at the same moment
  // and the callback has to be thread-safe.
  if (game_callback_) game_callback_(info);
  CountResult(outcome, start.player1_black, *playing);
}

Tournament::GameStart Tournament::ChooseStart(int game_number) {
  GameStart start;
  std::lock_guard<std::mutex> lock(mutex_);
  // If player 1 has white in game 0, he has black in game 1, white in game 2 and so on;
  // first_game_black_ turns the whole sequence round.
  start.player1_black = (game_number % 2 == 1) != first_game_black_;
  if (!openings_.empty()) {
    const int size = static_cast<int>(openings_.size());
    int index;
    if (mirrored_openings_) {
      // Two games in a row share an opening while the colours alternate, so each player gets both
      // sides of it. With 3 openings, games 0 and 1 take entry 0, games 4 and 5 entry 2, and game
      // 6 starts over at entry 0. Mirroring takes precedence over the random mode.
      index = (game_number / 2) % size;
    } else if (random_openings_) {
      index = RandomSource::Instance().UniformInt(size - 1);
    } else {
      index = game_number % size;
    }
    start.opening = openings_[index];
  }
  // A discarded start replaces the opening chosen above and is removed from the list, so each
  // stored entry is used at most once. The book's position is not held back for it: the next game
  // goes on by its own number.
  if (!discarded_starts_.empty() &&
      RandomSource::Instance().UniformFloat(100.0f) < discarded_start_chance_) {
    start.opening = TakeRandomEntry(discarded_starts_);
  }
  return start;
}

// Translates from players to colours: settings, limits and caches are looked up by player, while
// the returned arrays are indexed by colour, 0 for white and 1 for black.
Tournament::GameSides Tournament::SetUpSides(bool player1_black, int game_number) {
  const auto thinking = std::make_shared<KeptThinking>();
  GameSides sides;
  for (int player = 0; player < 2; ++player) {
    // True for exactly one of the two players. If player 1 has black, player 0 compares true with
    // true and gets black, and player 1 compares false with true and gets white.
    const bool black = (player == 0) == player1_black;
    const OptionsDict& dict = PlayerOptions(player, black);
    PlayerSetup& setup = sides.setups[black ? 1 : 0];
    sides.threads[black ? 1 : 0] = dict.ReadInt(kThreadsId);
    // The network, cache and options are borrowed as plain pointers from the tournament's members,
    // so these must outlive every game.
    setup.network = networks_.at(NetworkKey::FromOptions(dict)).get();
    setup.cache = caches_[player].get();
    setup.options = &dict;
    setup.limits = limits_[player][black ? 1 : 0];
    AddThinkingCallbacks(&setup, dict.ReadBool(kVerboseThinkingId),
                         dict.GetBoolOr(kMoveThinkingId, false), {player + 1, game_number, black},
                         thinking, &info_callback_, &best_move_callback_);
    // Can be called while other games run; StoreDiscardedStart takes mutex_ itself, so the game
    // must be played without that lock.
    setup.discarded_start_callback = [this](const Opening& start) { StoreDiscardedStart(start); };
  }
  return sides;
}

std::string Tournament::WriteTrainingData(const MatchGame& game, int game_number) const {
  TrainingRecordWriter writer(TrainingDataFolder(profile_.training_data.place), game_number,
                              profile_.training_data.record_version);
  game.SaveTrainingRecords(&writer);
  // Closed before the name is returned, so the file is finished by the time the game is reported.
  writer.Close();
  return writer.FileName();
}

void Tournament::CountResult(GameOutcome outcome, bool player1_black, const MatchGame& game) {
  std::lock_guard<std::mutex> lock(mutex_);
  // First the result from white's side: 0 won, 1 drawn, 2 lost. With player 1 as black it is
  // turned round: a black win, 2, becomes 2 - 2 = 0, a win for player 1, and a draw stays 1.
  int index = outcome == GameOutcome::kWhiteWon ? 0 : outcome == GameOutcome::kDraw ? 1 : 2;
  if (player1_black) index = 2 - index;
  ++score_.results[index][player1_black ? 1 : 0];
  score_.moves += game.move_count();
  score_.nodes += game.node_count();
  // Reported under the lock, so the status lines come in the order in which the games were
  // counted. The callback must therefore not call back into methods that lock mutex_.
  if (status_callback_) status_callback_(score_);
}

void Tournament::StoreDiscardedStart(const Opening& opening) {
  // With a chance of zero ChooseStart would never draw from the list, so nothing is stored. The
  // value is set only in the constructor and can be read before locking.
  if (discarded_start_chance_ == 0.0f) return;
  std::lock_guard<std::mutex> lock(mutex_);
  discarded_starts_.push_back(opening);
  // Beyond the limit one entry chosen at random goes, possibly the one just added, so the list
  // never stays above 10000 and old starts are not favoured over new ones.
  if (discarded_starts_.size() > kMaxDiscardedStarts) TakeRandomEntry(discarded_starts_);
}

}  // namespace vantal
