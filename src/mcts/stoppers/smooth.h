#pragma once

// The smooth time manager: plans each move from a forecast of the rest of
// the game (the nodes the remaining time buys at the measured speed, shared
// over the expected remaining moves, less the nodes the reused tree already
// holds), learns tree reuse, search speed and time use as exponentially
// weighted averages, and keeps a piggybank of saved time from which a move
// may think longer when its best-scored move is not its most visited one.
//
// Threads: the manager's state is shared between MakeStopper (engine thread,
// before a search) and its stoppers' CheckStop and OnSearchEnd (search
// threads, one call at a time); one mutex guards it in all three.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "mcts/stoppers/timemgr.h"

namespace vantal {

// The parameters of a "smooth(...)" group; the ranges are checked when read.
struct SmoothTimeParams {
  float init_tree_reuse = 0.5f;         // start of the tree reuse average, 0..0.99
  float max_tree_reuse = 0.8f;          // upper bound of the tree reuse average, 0..0.99
  float tree_reuse_update_rate = 3.0f;  // half-life of the old reuse average, in average moves
  float nps_update_rate = 5.0f;         // half-life of the old speed average, in seconds
  float init_timeuse = 0.5f;            // start of the time-use average, 0.01..10
  float min_timeuse = 0.2f;             // lower bound of the time-use average, 0.01..10
  float timeuse_update_rate = 3.0f;     // half-life of the old time-use average, in average moves
  float max_move_budget = 0.3f;         // largest share of the remaining time for one move
  float init_piggybank = 0.0f;          // share of the first move's time put into the piggybank
  float per_move_piggybank = 0.18f;     // share of each move's expected time put into it
  float max_piggybank_use = 0.95f;      // share of the piggybank one move may think longer
  float max_piggybank_moves = 27.0f;    // the piggybank holds at most this many average moves
  RemainingMovesGuess moves_left{51.5f, 7.0f};

  // Reads and checks every parameter; throws Exception "<name> value to be
  // in range [<min>, <max>]".
  static SmoothTimeParams FromGroup(const OptionsDict& group);
};

class SmoothTimeManager : public TimeManager {
 public:
  SmoothTimeManager(int64_t move_overhead_ms, const SmoothTimeParams& params);
  std::unique_ptr<SearchStopper> MakeStopper(const GoArguments& go, const NodeTree& tree) override;

  // The state carried from move to move.
  struct State {
    float tree_reuse;           // average share of a move's nodes the next move reuses
    float nps;                  // average search speed, nodes per second
    bool move_ended;            // a search of this game has ended
    float timeuse;              // average share of the allocation a move used
    float avg_ms_per_move;      // average move time of the last plan, ms
    float allocated_move_time;  // the last move's allocation, ms
    int64_t last_move_nodes;    // total nodes at the end of the last search
    int64_t last_speed_update;  // time since first batch of the last speed update, ms
    int64_t piggybank_ms;       // saved time, ms
    bool first_move;            // no stopper made yet in this game
  };
  State Snapshot() const;

 private:
  friend class SmoothStopper;
  // The stopper's parts of its check and its end, under the mutex.
  float UpdateSpeed(int64_t time_since_first_batch, int64_t nodes_since_start);
  void EndMove(const SearchProgressStats& stats, int64_t deadline_ms, bool used_piggybank);

  const int64_t move_overhead_ms_;
  const SmoothTimeParams params_;
  mutable std::mutex mutex_;
  State state_;
};

// The manager with the parameters of a "smooth(...)" group.
std::unique_ptr<TimeManager> MakeSmoothTimeManager(int64_t move_overhead_ms,
                                                   const OptionsDict& group);

// Stops at its deadline, or at deadline + long think while the search's
// best-scored root move is not its most visited one; hands the search speed
// to the hints and the move's outcome to its manager.
class SmoothStopper : public SearchStopper {
 public:
  // The manager outlives every search it made a stopper for.
  SmoothStopper(int64_t deadline_ms, int64_t long_think_ms, SmoothTimeManager* manager)
      : deadline_ms_(deadline_ms), long_think_ms_(long_think_ms), manager_(manager) {}
  bool CheckStop(const SearchProgressStats& stats, StopHints* hints) override;
  void OnSearchEnd(const SearchProgressStats& stats) override;
  int64_t deadline_ms() const { return deadline_ms_; }
  int64_t long_think_ms() const { return long_think_ms_; }

 private:
  const int64_t deadline_ms_;
  const int64_t long_think_ms_;
  SmoothTimeManager* const manager_;
  std::atomic<bool> piggybank_used_{false};
};

}  // namespace vantal
