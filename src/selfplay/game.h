#pragma once

// One self-play game between two player setups: one search per move on a
// tree shared by both sides or one tree per side, stopped by the mover's move
// limits; a training record per searched move when asked; resignation by the
// mover's settings; moves chosen by temperature with too few visits retried
// (and handed back to the tournament as discarded starts).
//
// Threads: Play runs on one tournament thread and starts the searches' own
// threads, which call the setups' callbacks. Abort may be called from any
// thread at any time. Everything else runs on Play's thread, before or after
// Play.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "chess/move.h"
#include "chess/pgn.h"
#include "chess/position.h"
#include "mcts/nn_cache.h"
#include "mcts/node_tree.h"
#include "mcts/params.h"
#include "mcts/stoppers/stoppers.h"
#include "mcts/training_record.h"
#include "neural/network.h"
#include "selfplay/profile.h"
#include "uci/callbacks.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"
#include "utils/optionspec.h"

namespace vantal {

class Search;
class SyzygyTablebase;
class TrainingRecordWriter;

// The stop limits of one player and colour; -1 is unset.
struct MoveLimits {
  int64_t visits = -1;
  int64_t playouts = -1;
  int64_t movetime = -1;  // ms

  // A visit limit (visits when above 0, else 4000000000), then a playout
  // limit when playouts >= 0, then a time limit when movetime >= 0.
  std::unique_ptr<ChainedSearchStopper> MakeStopper() const;
};

// What a game needs of one player. The network, cache and options belong to
// the tournament and outlive the game; the options must not change while the
// game lives (the tournament keeps a frozen copy).
struct PlayerSetup {
  Network* network = nullptr;
  std::function<void(const BestMoveInfo&)> best_move_callback;
  std::function<void(const std::vector<ThinkingInfo>&)> info_callback;
  std::function<void(const Opening&)> discarded_start_callback;
  NNCache* cache = nullptr;
  const OptionsDict* options = nullptr;  // the player's settings for its colour
  MoveLimits limits;
};

// The extremes of the evaluations a game saw, for the resignation report.
struct EvalExtremes {
  float min_white_score = 1.0f;  // lowest expected score of white, (Q + 1) / 2
  float min_black_score = 1.0f;
  float max_white_win = 0.0f;  // highest probabilities seen
  float max_draw = 0.0f;
  float max_black_win = 0.0f;
};

// Whether a move chosen by the search stands, or the search chooses again:
// the most visited move, the best move and a move with at least `threshold`
// visits stand. After kMaxMoveChoiceRetries choices that did not stand the
// best move is played.
inline constexpr int kMaxMoveChoiceRetries = 100;
bool AcceptChosenMove(uint32_t visits, uint32_t most_visits, bool is_best_move, int threshold);

class MatchGame {
 public:
  // The game options: reuse-tree, resign-wdlstyle, resign-percentage,
  // resign-earliest-move, minimum-allowed-visits and chess960 (those the
  // profile has), then the stopper options of the profile's set with their
  // self-play defaults.
  static void DeclareOptions(OptionsParser* parser, const SelfPlayProfile& profile = {});
  static const OptionSpec kReuseTreeId;
  static const OptionSpec kResignWdlStyleId;
  static const OptionSpec kResignPercentageId;
  static const OptionSpec kResignEarliestMoveId;
  static const OptionSpec kMinimumAllowedVisitsId;

  // Sets up the trees at the opening's position, its moves played. The
  // players' options were declared with `profile`. Throws Exception for an
  // opening that cannot be played, and for settings the search refuses.
  MatchGame(const PlayerSetup& white, const PlayerSetup& black, bool shared_tree,
            const Opening& opening, const SelfPlayProfile& profile = {});
  ~MatchGame();
  MatchGame(const MatchGame&) = delete;
  MatchGame& operator=(const MatchGame&) = delete;

  // Plays until the game is decided or aborted. Throws Exception when a
  // search fails (its threads' error) or a training record cannot be built.
  void Play(int white_threads, int black_threads, bool training, SyzygyTablebase* syzygy,
            bool allow_resign);
  // Ends the game from another thread: the running search stops without a
  // move, no further search starts, and the game stays undecided.
  void Abort();

  // Every move from the opening's position on, opening moves included, from
  // white's view; castling as the king's two-square move unless chess960 is on.
  MoveVector GetMoves() const;
  // The records with result and plies left, in move order.
  void SaveTrainingRecords(TrainingRecordWriter* writer) const;

  GameOutcome outcome() const { return outcome_; }
  int move_count() const { return move_count_; }
  int play_start_ply() const { return static_cast<int>(opening_.moves.size()); }
  uint64_t node_count() const { return node_count_; }
  const EvalExtremes& extremes() const { return extremes_; }

 private:
  // The settings of one side, read once from its options.
  struct Side {
    PlayerSetup setup;
    SearchConfig config;
    bool reuse_tree = false;
    bool resign_wdl_style = false;
    float resign_percentage = 0.0f;
    int resign_earliest_move = 0;
    int minimum_allowed_visits = 0;
  };
  static Side ReadSide(const PlayerSetup& setup, const SearchProfile& search);
  // The move to play after the search (white's view).
  Move ChooseMove(Side& mover, const NodeTree& tree);
  // True when the mover resigns or the game is adjudicated after this search.
  bool Resign(const Side& mover, const NodeTree& tree, float w, float d, float l, float score);
  void PlayMoveOnTrees(Move move);

  const StopperOptionSet stopper_options_;  // the set the players' options were declared with
  int move_count_ = 0;
  uint64_t node_count_ = 0;
  Side sides_[2];                       // 0 white, 1 black
  std::shared_ptr<NodeTree> trees_[2];  // the same tree twice when shared
  Opening opening_;
  MoveVector moves_;  // moves played from the opening's position, white's view
  bool chess960_ = false;
  EvalExtremes extremes_;
  GameOutcome outcome_ = GameOutcome::kUndecided;
  std::vector<TrainingRecord> records_;

  std::mutex mutex_;  // guards abort_ and the search_ pointer's changes
  bool abort_ = false;
  std::unique_ptr<Search> search_;  // the current search (destroyed before the trees)
};

}  // namespace vantal
