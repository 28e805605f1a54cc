#pragma once

// The default time manager: the remaining time shared out over the expected
// remaining moves, with a bank of time that moves ending early save and moves
// overrunning spend.

#include <cstdint>
#include <memory>

#include "mcts/stoppers/stoppers.h"
#include "mcts/stoppers/timemgr.h"

namespace vantal {

class LegacyTimeManager : public TimeManager {
 public:
  // Throws Exception "<parameter> value to be in range [...]" for a value out
  // of its range (slowmover 0..100, midpoint 1..1000, steepness 1..100,
  // immediate-use 0..1), NaN included.
  LegacyTimeManager(int64_t move_overhead_ms, float slowmover, float midpoint_move, float steepness,
                    float immediate_use);
  std::unique_ptr<SearchStopper> MakeStopper(const GoArguments& go, const NodeTree& tree) override;
  int64_t time_bank_ms() const { return time_bank_ms_; }

 private:
  const int64_t move_overhead_ms_;
  const float slowmover_;
  const RemainingMovesGuess moves_left_;
  const float immediate_use_;
  int64_t time_bank_ms_ = 0;  // ms saved by earlier moves (negative: overspent)
};

// The manager with the parameters of a "legacy(...)" group.
std::unique_ptr<TimeManager> MakeLegacyTimeManager(int64_t move_overhead_ms,
                                                   const OptionsDict& group);

// A time limit that, when the search ends, books the time left before its
// deadline (or the overrun past it) into its manager's bank.
class LegacyStopper : public TimeLimitStopper {
 public:
  // The bank belongs to the manager, which outlives the stopper.
  LegacyStopper(int64_t deadline_ms, int64_t* time_bank_ms)
      : TimeLimitStopper(deadline_ms), time_bank_ms_(time_bank_ms) {}
  void OnSearchEnd(const SearchProgressStats& stats) override;

 private:
  int64_t* const time_bank_ms_;
};

}  // namespace vantal
