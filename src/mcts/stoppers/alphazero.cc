/*
 * Turns the clock into one time limit per move: a set percentage of what remains after the move
 * overhead, recomputed for each move, so the budget shrinks as the clock runs down.
 */
#include "mcts/stoppers/alphazero.h"

#include "mcts/stoppers/stoppers.h"
#include "utils/logging.h"

namespace vantal {
namespace {
constexpr char kTimePctName[] = "alphazero-time-pct";
}  // namespace

AlphazeroTimeManager::AlphazeroTimeManager(int64_t move_overhead_ms, float time_pct)
    : move_overhead_ms_(move_overhead_ms),
      time_pct_(CheckTimeParameter(kTimePctName, time_pct, 0.0f, 100.0f)) {}

std::unique_ptr<TimeManager> MakeAlphazeroTimeManager(int64_t move_overhead_ms,
                                                      const OptionsDict& group) {
  return std::make_unique<AlphazeroTimeManager>(move_overhead_ms,
                                                group.GetFloatOr(kTimePctName, 5.0f));
}

std::unique_ptr<SearchStopper> AlphazeroTimeManager::MakeStopper(const GoArguments& go,
                                                                 const NodeTree& tree) {
  const auto clock = ClockForMove(go, tree);
  // Without a clock for this move there is nothing to take a share of, so callers must expect a
  // null stopper.
  if (!clock) return nullptr;
  // The increment and movestogo play no part.
  const float budget = time_pct_ / 100.0f * static_cast<float>(clock->time_ms - move_overhead_ms_);
  // With 60000 ms left, 200 ms overhead and 5 percent, the budget is about 2990 ms.
  LOGFILE << "Budgeted time for the move: " << budget << "ms"
          << "Remaining time " << clock->time_ms << "ms(-" << move_overhead_ms_ << "ms overhead)";
  return std::make_unique<TimeLimitStopper>(TruncateToMs(budget));
}

}  // namespace vantal
