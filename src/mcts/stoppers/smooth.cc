/*
 * Plans a move from the measured speed, tree reuse and time use of earlier ones, then feeds the
 * outcome back into those averages. MakeStopper first folds in the reuse seen since the last
 * search, then computes the deadline and long think. During the search CheckStop refreshes the
 * speed through UpdateSpeed, and OnSearchEnd closes the loop through EndMove. The next plan reads
 * what these two stored, so a search has to end before the next stopper is made. The mutex is not
 * recursive: the methods that take it must not call one another.
 */
#include "mcts/stoppers/smooth.h"

#include <algorithm>
#include <cmath>
#include <iomanip>

#include "utils/logging.h"

namespace vantal {

SmoothTimeParams SmoothTimeParams::FromGroup(const OptionsDict& group) {
  SmoothTimeParams p;
  auto read = [&group](const char* name, float default_value, float minimum, float maximum) {
    return ReadTimeParameter(group, name, default_value, minimum, maximum);
  };
  // The tree reuse average divides as 1 - reuse, the rates and the time-use
  // average divide directly: none of them may reach 1 or 0 respectively.
  p.init_tree_reuse = read("init-tree-reuse", p.init_tree_reuse, 0.0f, 0.99f);
  p.max_tree_reuse = read("max-tree-reuse", p.max_tree_reuse, 0.0f, 0.99f);
  p.tree_reuse_update_rate =
      read("tree-reuse-update-rate", p.tree_reuse_update_rate, 0.01f, 1000.0f);
  p.nps_update_rate = read("nps-update-rate", p.nps_update_rate, 0.01f, 1000.0f);
  p.init_timeuse = read("init-timeuse", p.init_timeuse, 0.01f, 10.0f);
  p.min_timeuse = read("min-timeuse", p.min_timeuse, 0.01f, 10.0f);
  p.timeuse_update_rate = read("timeuse-update-rate", p.timeuse_update_rate, 0.01f, 1000.0f);
  p.max_move_budget = read("max-move-budget", p.max_move_budget, 0.0f, 1.0f);
  p.init_piggybank = read("init-piggybank", p.init_piggybank, 0.0f, 1.0f);
  p.per_move_piggybank = read("per-move-piggybank", p.per_move_piggybank, 0.0f, 1.0f);
  p.max_piggybank_use = read("max-piggybank-use", p.max_piggybank_use, 0.0f, 1.0f);
  p.max_piggybank_moves = read("max-piggybank-moves", p.max_piggybank_moves, 0.0f, 1000.0f);
  p.moves_left = MakeRemainingMovesGuess(group);
  return p;
}

// The state is filled by position, so this list must follow the field order of State. The speed of
// 20000 serves only until a first measurement, which replaces it outright because move_ended
// starts false.
SmoothTimeManager::SmoothTimeManager(int64_t move_overhead_ms, const SmoothTimeParams& params)
    : move_overhead_ms_(move_overhead_ms),
      params_(params),
      state_{
          params.init_tree_reuse, 20000.0f, false, params.init_timeuse, 0.0f, 0.0f, 0, 0, 0, true} {
}

std::unique_ptr<TimeManager> MakeSmoothTimeManager(int64_t move_overhead_ms,
                                                   const OptionsDict& group) {
  return std::make_unique<SmoothTimeManager>(move_overhead_ms, SmoothTimeParams::FromGroup(group));
}

SmoothTimeManager::State SmoothTimeManager::Snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::unique_ptr<SearchStopper> SmoothTimeManager::MakeStopper(const GoArguments& go,
                                                              const NodeTree& tree) {
  const auto clock = ClockForMove(go, tree);
  if (!clock) return nullptr;
  const int64_t time = clock->time_ms;
  const Node* head = tree.GetCurrentHead();
  const int64_t reused = head ? head->GetN() : 0;

  std::lock_guard lock(mutex_);
  State& s = state_;
  if (s.first_move) {
    s.piggybank_ms = TruncateToMs(time * params_.init_piggybank);
    s.first_move = false;
  }

  // Both counters are divided by or used as a weight, and zero means that no finished, measured
  // search precedes this plan.
  if (s.last_move_nodes != 0 && s.last_speed_update != 0 && s.avg_ms_per_move >= 0) {
    const float rate = s.avg_ms_per_move > 0 ? s.last_speed_update / s.avg_ms_per_move : 0.0f;
    const float reuse = static_cast<float>(reused) / s.last_move_nodes;
    // The old average loses half its weight every tree_reuse_update_rate average moves. With an
    // old value of 0.5, an observed 0.7 and rate equal to that parameter, the result is 0.7 - 0.2
    // * 0.5 = 0.6. A rate of 0 leaves the average as it was.
    s.tree_reuse =
        reuse - (reuse - s.tree_reuse) * std::pow(0.5f, rate / params_.tree_reuse_update_rate);
    // The cap keeps 1 - tree_reuse, a divisor below, away from zero.
    s.tree_reuse = std::min(s.tree_reuse, params_.max_tree_reuse);
    LOGFILE << std::fixed << std::setprecision(6)
            << "TMGR: Updating tree reuse. last_move_nodes=" << s.last_move_nodes
            << ", this_move_nodes=" << reused << " (tree_reuse=" << reuse
            << "). avg_tree_reuse=" << s.tree_reuse << ", update_rate=" << rate
            << " (avg_move_time=" << s.avg_ms_per_move
            << "ms, actual_move_time=" << s.last_speed_update << "ms)";
  }
  // The next search counts its time from its own first batch. With the old value left in place,
  // its early updates would look like time running backwards and overwrite the speed average
  // instead of blending into it.
  s.last_speed_update = 0;

  float moves = params_.moves_left(tree);
  if (go.movestogo && *go.movestogo > 0 && moves > *go.movestogo) moves = *go.movestogo;
  // Fewer than one move left would divide the clock into more than itself.
  moves = std::max(moves, 1.0f);

  const float increments = (moves - 1) * clock->increment_ms;
  const float total = std::max(0.0f, time + increments - move_overhead_ms_);
  const float piggybank_max = params_.max_piggybank_moves * total / moves;
  if (s.piggybank_ms > piggybank_max) s.piggybank_ms = TruncateToMs(piggybank_max);

  // Piggybank time is already set aside, so it is taken out before the rest is shared. With 60000
  // ms, an empty piggybank, no increment, 200 ms overhead and 20 moves, 59800 ms remain, or 2990
  // ms per move.
  const float remaining_game_ms =
      std::max(0.0f, (time - s.piggybank_ms) + increments - move_overhead_ms_);
  const float remaining_game_nodes = s.nps * remaining_game_ms / 1000.0f;
  const float nodes_per_move = remaining_game_nodes / moves;
  s.avg_ms_per_move = remaining_game_ms / moves;

  // If a share r of a move's nodes is inherited, the new nodes are only 1 - r of its total, hence
  // the division. At 20000 nodes per second the 2990 ms above buy 59800 nodes, and a reuse of 0.5
  // makes that a total of 119600.
  const float nodes_with_reuse = nodes_per_move / (1.0f - s.tree_reuse);
  // A reused tree larger than the planned total makes this negative, and the allocation then ends
  // up at zero or below. With 59800 nodes reused in the example, 59800 new ones are left, which
  // again cost 2990 ms.
  const float expected_new_nodes = nodes_with_reuse - reused;
  const float expected_brutto = expected_new_nodes / s.nps * 1000.0f;
  const float increment =
      std::min(params_.per_move_piggybank * expected_brutto, piggybank_max - s.piggybank_ms);
  const float expected_netto = expected_brutto - increment;
  // Taken before this move's increment is added, so a long think draws only on earlier savings.
  int64_t long_think = TruncateToMs(s.piggybank_ms * params_.max_piggybank_use);

  // Neither the move nor its long think may run past the clock: the deadline
  // is at most the time left minus the move overhead, and the long think at
  // most what remains of that after the deadline.
  const int64_t clock_limit = time - move_overhead_ms_;
  // Moves tend to use only the share timeuse of their allocation, so the allocation is scaled up
  // to make the expected use come true. In the example 18% of 2990 ms goes to the piggybank, and
  // the remaining 2451.8 ms at a timeuse of 0.5 allocate 4903.6 ms.
  s.allocated_move_time = std::min(expected_netto / s.timeuse, time * params_.max_move_budget);
  s.allocated_move_time = std::min(s.allocated_move_time, static_cast<float>(clock_limit));
  const int64_t deadline = TruncateToMs(s.allocated_move_time);
  // The inner max keeps the upper bound from falling below 0, which std::clamp requires. With 1000
  // ms left, 200 ms overhead and a deadline of 700, at most 100 ms of long think remain.
  long_think = std::clamp<int64_t>(long_think, 0, std::max<int64_t>(0, clock_limit - deadline));

  // The sum is formed in double because a float cannot hold every whole millisecond count above
  // 16777216.
  s.piggybank_ms = TruncateToMs(static_cast<double>(s.piggybank_ms) + increment);

  LOGFILE << std::fixed << std::setprecision(1)
          << "TMGR: MOVE TIME: allocated()=" << s.allocated_move_time
          << "ms, expected(brutto)=" << expected_brutto << "ms, expected(netto)=" << expected_netto
          << "ms, timeuse=" << std::setprecision(5) << s.timeuse;
  LOGFILE << std::fixed << std::setprecision(1)
          << "TMGR: MOVE NODES: avg_total_with_reuse(brutto)=" << nodes_with_reuse
          << ", avg_total_without_reuse(brutto)=" << nodes_per_move << ", reused=" << reused
          << ", expected_new(brutto)=" << expected_new_nodes
          << ", tree_reuse=" << std::setprecision(5) << s.tree_reuse;
  LOGFILE << std::fixed << std::setprecision(1) << "TMGR: PIGGYBANK: total=" << s.piggybank_ms
          << "ms, increment=" << increment << "ms, longthink=" << long_think
          << "ms, max=" << piggybank_max << "ms";
  LOGFILE << std::fixed << std::setprecision(1)
          << "TMGR: REMAINING GAME: nodes=" << remaining_game_nodes << ", moves=" << moves
          << ", time=" << remaining_game_ms << "ms, nps=" << s.nps;

  return std::make_unique<SmoothStopper>(deadline, long_think, this);
}

float SmoothTimeManager::UpdateSpeed(int64_t time_since_first_batch, int64_t nodes_since_start) {
  std::lock_guard lock(mutex_);
  State& s = state_;
  const int64_t t1 = time_since_first_batch;
  // Without a playout there is no speed to measure (and a zero speed would
  // later divide the expected nodes).
  if (t1 > 0 && nodes_since_start > 0) {
    // This is the mean speed since the first batch, not the speed since the last update.
    const float now = nodes_since_start * 1000.0f / t1;
    // During the first search of a game each measurement replaces the speed. Later ones blend in,
    // weighted by the seconds since the previous update, so the number of checks per second hardly
    // matters.
    if (s.move_ended && t1 >= s.last_speed_update) {
      const float seconds = (t1 - s.last_speed_update) / 1000.0f;
      s.nps = now - (now - s.nps) * std::pow(0.5f, seconds / params_.nps_update_rate);
    } else {
      s.nps = now;
    }
    s.last_speed_update = t1;
  }
  return s.nps;
}

void SmoothTimeManager::EndMove(const SearchProgressStats& stats, int64_t deadline_ms,
                                bool used_piggybank) {
  std::lock_guard lock(mutex_);
  State& s = state_;
  const int64_t actual = stats.time_since_movestart;
  s.move_ended = true;
  const float rate = s.avg_ms_per_move > 0 ? actual / s.avg_ms_per_move : 0.0f;
  // A move allocated no time (the reused tree held more than it needed)
  // says nothing about time use: nothing is divided by it.
  const bool allocated = s.allocated_move_time > 0;
  const float ratio = allocated ? actual / s.allocated_move_time : 0.0f;
  const float expected = s.timeuse * s.allocated_move_time;
  int64_t used = 0;
  if (used_piggybank) {
    // Only the overrun is charged: a move ending at 5200 ms with a deadline of 4000 costs 1200.
    // Such a move leaves timeuse alone, since its length came from the long think and not from the
    // allocation.
    used = std::max<int64_t>(0, actual - deadline_ms);
    s.piggybank_ms -= used;
  } else if (allocated) {
    s.timeuse = ratio - (ratio - s.timeuse) * std::pow(0.5f, rate / params_.timeuse_update_rate);
    // MakeStopper divides by timeuse. A floor of 0.2 limits the allocation to five times the
    // expected time after a run of very short moves.
    s.timeuse = std::max(s.timeuse, params_.min_timeuse);
  }
  // The next MakeStopper divides the nodes it finds in the reused tree by this count.
  s.last_move_nodes = stats.total_nodes;
  LOGFILE << std::fixed << std::setprecision(6)
          << "TMGR: Updating endmove stats. actual_move_time=" << actual
          << "ms, allocated_move_time=" << s.allocated_move_time << "ms (ratio=" << ratio
          << "), expected_move_time=" << expected << "ms. New time_use=" << s.timeuse
          << ", update_rate=" << rate << " (avg_move_time=" << s.avg_ms_per_move << "ms)."
          << " piggybank_used=" << used << "ms";
}

bool SmoothStopper::CheckStop(const SearchProgressStats& stats, StopHints* hints) {
  const float nps =
      manager_->UpdateSpeed(stats.time_since_first_batch, stats.nodes_since_movestart);
  const bool long_think = stats.time_usage_hint == 1;
  // The limit is worked out anew at each check. If the hint drops back after the deadline has
  // passed, the long think ends at that very check.
  const int64_t limit = deadline_ms_ + (long_think ? long_think_ms_ : 0);
  hints->UpdateEstimatedNps(nps);
  hints->UpdateEstimatedRemainingTimeMs(limit - stats.time_since_movestart);
  // Once set, the flag stays set even if the hint changes back, so EndMove still charges the
  // overrun to the piggybank.
  if (long_think && stats.time_since_movestart >= deadline_ms_) piggybank_used_ = true;
  if (stats.time_since_movestart >= limit) {
    LOGFILE << "Stopping search: Ran out of time.";
    return true;
  }
  return false;
}

void SmoothStopper::OnSearchEnd(const SearchProgressStats& stats) {
  const bool used = piggybank_used_.exchange(true);
  manager_->EndMove(stats, deadline_ms_, used);
}

}  // namespace vantal
