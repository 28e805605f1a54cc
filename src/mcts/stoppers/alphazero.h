#pragma once

// A fixed share of the remaining time for every move.

#include <cstdint>
#include <memory>

#include "mcts/stoppers/timemgr.h"

namespace vantal {

class AlphazeroTimeManager : public TimeManager {
 public:
  // Throws Exception "alphazero-time-pct value to be in range [0.0, 100.0]"
  // for a percentage outside 0..100, NaN included.
  AlphazeroTimeManager(int64_t move_overhead_ms, float time_pct);
  std::unique_ptr<SearchStopper> MakeStopper(const GoArguments& go, const NodeTree& tree) override;

 private:
  const int64_t move_overhead_ms_;
  const float time_pct_;
};

// The manager with the parameter of an "alphazero(...)" group.
std::unique_ptr<TimeManager> MakeAlphazeroTimeManager(int64_t move_overhead_ms,
                                                      const OptionsDict& group);

}  // namespace vantal
