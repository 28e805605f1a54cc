/*
 * Turns the clock of a "go" into one fixed deadline per move and carries time saved or overspent
 * to later moves. MakeStopper shares the clock over the expected remaining moves, adds part of a
 * positive bank and gives the stopper a pointer to that bank. OnSearchEnd writes the balance back,
 * so it has to run before the next MakeStopper for that move to count.
 */
#include "mcts/stoppers/legacy.h"

#include <algorithm>

#include "utils/logging.h"

namespace vantal {
LegacyTimeManager::LegacyTimeManager(int64_t move_overhead_ms, float slowmover, float midpoint_move,
                                     float steepness, float immediate_use)
    : move_overhead_ms_(move_overhead_ms),
      slowmover_(CheckTimeParameter("slowmover", slowmover, 0.0f, 100.0f)),
      moves_left_(CheckTimeParameter("midpoint-move", midpoint_move, 1.0f, 1000.0f),
                  CheckTimeParameter("steepness", steepness, 1.0f, 100.0f)),
      immediate_use_(CheckTimeParameter("immediate-use", immediate_use, 0.0f, 1.0f)) {}

std::unique_ptr<TimeManager> MakeLegacyTimeManager(int64_t move_overhead_ms,
                                                   const OptionsDict& group) {
  return std::make_unique<LegacyTimeManager>(move_overhead_ms, group.GetFloatOr("slowmover", 1.0f),
                                             group.GetFloatOr("midpoint-move", 51.5f),
                                             group.GetFloatOr("steepness", 7.0f),
                                             group.GetFloatOr("immediate-use", 1.0f));
}

std::unique_ptr<SearchStopper> LegacyTimeManager::MakeStopper(const GoArguments& go,
                                                              const NodeTree& tree) {
  const auto clock = ClockForMove(go, tree);
  if (!clock) return nullptr;
  const int64_t time = clock->time_ms;

  float moves = moves_left_(tree);
  if (go.movestogo && *go.movestogo > 0 && moves > *go.movestogo) moves = *go.movestogo;
  // Fewer than one move left would stretch this move beyond the clock.
  moves = std::max(moves, 1.0f);

  // The increment counts for the moves after this one. With 20 moves, 60000 ms, a 1000 ms
  // increment and 200 ms overhead, the total is 19000 + 60000 - 200 = 78800, or 3940 ms per move.
  float total = (moves - 1) * clock->increment_ms + time - move_overhead_ms_;
  if (!(total > 0)) total = 0;

  int64_t immediate = 0;
  if (time_bank_ms_ > 0) {
    immediate = TruncateToMs(time_bank_ms_ * immediate_use_);
    // Withdrawn at once; what the move leaves unused comes back through OnSearchEnd.
    time_bank_ms_ -= immediate;
    total -= immediate;
  }

  float this_move = total / moves;
  const float stretched = slowmover_ * this_move;
  // A slowmover above 1 only stretches moves that would get more than 200 ms.
  if (slowmover_ < 1.0f || stretched > 200.0f) {
    this_move = stretched;
    time_bank_ms_ -= TruncateToMs((slowmover_ - 1.0f) * stretched);
  }

  LOGFILE << "Budgeted time for the move: " << this_move << "ms(+" << immediate
          << "ms to squander). Remaining time " << time << "ms(-" << move_overhead_ms_
          << "ms overhead)";

  // The bonus or a large slowmover can exceed the clock, so their sum is capped.
  const int64_t deadline = std::min(time - move_overhead_ms_, TruncateToMs(this_move + immediate));
  return std::make_unique<LegacyStopper>(deadline, &time_bank_ms_);
}

// A 3000 ms deadline ended at 2200 adds 800; ended at 3100 it subtracts 100.
void LegacyStopper::OnSearchEnd(const SearchProgressStats& stats) {
  *time_bank_ms_ += GetTimeLimitMs() - stats.time_since_movestart;
}

}  // namespace vantal
