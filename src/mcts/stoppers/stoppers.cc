/*
 * Decides when a search ends, by comparing its progress figures with fixed limits or with the
 * search's own convergence. The chain passes the same stats and hints to its stoppers in turn. The
 * limit stoppers write what is left into the hints, and SmartPruningStopper reads those to judge
 * whether the leading move can still be caught. It therefore belongs after the stoppers that
 * supply time, playouts and speed.
 */
#include "mcts/stoppers/stoppers.h"

#include <algorithm>
#include <cmath>

#include "utils/logging.h"

namespace vantal {

void ChainedSearchStopper::Append(std::unique_ptr<SearchStopper> stopper) {
  if (stopper) stoppers_.push_back(std::move(stopper));
}

bool ChainedSearchStopper::CheckStop(const SearchProgressStats& stats, StopHints* hints) {
  for (auto& stopper : stoppers_) {
    if (stopper->CheckStop(stats, hints)) return true;
  }
  return false;
}

// Every stopper is told, including those that the last CheckStop never reached, because time
// managers do their bookkeeping here.
void ChainedSearchStopper::OnSearchEnd(const SearchProgressStats& stats) {
  for (auto& stopper : stoppers_) stopper->OnSearchEnd(stats);
}

namespace {

// The visits and playouts limits: hints the playouts left (the estimate only
// when asked to, the allowance always) and stops once `count` reaches `limit`.
bool StopAtLimit(const char* what, int64_t count, int64_t limit, bool populate_remaining_playouts,
                 StopHints* hints) {
  if (populate_remaining_playouts) hints->UpdateEstimatedRemainingPlayouts(limit - count);
  // The count can overshoot the limit: at 105 of 100 the estimate is -5, while the allowance stays
  // at 0.
  hints->UpdateRemainingVisitsAllowed(std::max<int64_t>(limit - count, 0));
  if (count < limit) return false;
  LOGFILE << "Stopped search: Reached " << what << " limit: " << count << ">=" << limit;
  return true;
}

}  // namespace

bool VisitsStopper::CheckStop(const SearchProgressStats& stats, StopHints* hints) {
  return StopAtLimit("visits", stats.total_nodes, nodes_limit_, populate_remaining_playouts_,
                     hints);
}

// When the cache alone takes the whole budget (or more), the formula leaves
// nothing for nodes. That must not mean "no limit": the search then gets the
// smallest limit that still lets it evaluate its root and name a move.
int64_t MemoryWatchingStopper::NodeLimitFor(int64_t cache_size, int64_t ram_limit_mb) {
  // The 64-bit parameters matter, since 4000 MB times 1000000 overflows 32 bits. For 1000 MB and
  // 2000000 cache entries, 1000000000 - 640000000 leaves 360000000 bytes, enough for 1800000
  // nodes.
  const int64_t budget = ram_limit_mb * 1000000 - cache_size * kAvgCacheItemSize;
  return std::max<int64_t>(budget / kAvgNodeSize, 1);
}

MemoryWatchingStopper::MemoryWatchingStopper(int cache_size, int ram_limit_mb,
                                             bool populate_remaining_playouts)
    : VisitsStopper(NodeLimitFor(cache_size, ram_limit_mb), populate_remaining_playouts) {
  LOGFILE << "RAM limit " << ram_limit_mb << "MB. Cache takes "
          << static_cast<int64_t>(cache_size) * kAvgCacheItemSize / 1000000
          << "MB. Remaining memory is enough for " << nodes_limit_ << " nodes.";
}

bool PlayoutsStopper::CheckStop(const SearchProgressStats& stats, StopHints* hints) {
  return StopAtLimit("playouts", stats.nodes_since_movestart, nodes_limit_,
                     populate_remaining_playouts_, hints);
}

bool TimeLimitStopper::CheckStop(const SearchProgressStats& stats, StopHints* hints) {
  hints->UpdateEstimatedRemainingTimeMs(time_limit_ms_ - stats.time_since_movestart);
  if (stats.time_since_movestart >= time_limit_ms_) {
    LOGFILE << "Stopping search: Ran out of time.";
    return true;
  }
  return false;
}

bool DepthStopper::CheckStop(const SearchProgressStats& stats, StopHints*) {
  if (static_cast<int64_t>(stats.average_depth) >= depth_) {
    LOGFILE << "Stopped search: Reached depth.";
    return true;
  }
  return false;
}

bool KldGainStopper::CheckStop(const SearchProgressStats& stats, StopHints*) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The root's own visit belongs to no child, so it is left out.
  const double new_child_nodes = static_cast<double>(stats.total_nodes - 1);
  if (average_interval_ + prev_child_nodes_ > new_child_nodes) return false;
  const auto& new_visits = stats.edge_n;
  // The first full interval has nothing to compare with and only stores its snapshot.
  if (!prev_visits_.empty()) {
    double kldgain = 0.0;
    for (size_t i = 0; i < prev_visits_.size() && i < new_visits.size(); ++i) {
      // An edge with no earlier visits contributes nothing, and its logarithm would be infinite.
      if (prev_visits_[i] == 0) continue;
      const double a = prev_visits_[i] / prev_child_nodes_;
      const double b = new_visits[i] / new_child_nodes;
      // Going from visits 50/50 to 120/80 gives 0.5 * ln(0.5/0.6) + 0.5 * ln(0.5/0.4), about
      // 0.0204. Over the 100 new nodes that is about 0.0002 per node, the figure compared with
      // min_gain_.
      kldgain += a * std::log(a / b);
    }
    if (min_gain_ > kldgain / (new_child_nodes - prev_child_nodes_)) {
      LOGFILE << "Stopping search: KLDGain per node too small.";
      return true;
    }
  }
  prev_visits_ = new_visits;
  prev_child_nodes_ = new_child_nodes;
  return false;
}

bool SmartPruningStopper::CheckStop(const SearchProgressStats& stats, StopHints* hints) {
  // A factor of 0 turns off all the checks below, and returning here also keeps it out of the
  // divisions.
  if (smart_pruning_factor_ <= 0.0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stats.edge_n.size() == 1) {
    LOGFILE << "Only one possible move. Moving immediately.";
    return true;
  }
  if (stats.win_found) {
    LOGFILE << "Terminal win found, stopping search.";
    return true;
  }
  // The clock for the speed estimate starts at the first check that sees a playout, so time spent
  // waiting for the first evaluation does not count.
  if (!first_eval_time_) {
    if (stats.nodes_since_movestart > 0) first_eval_time_ = stats.time_since_movestart;
    return false;
  }
  if (stats.edge_n.empty()) return false;
  // Besides letting the speed settle, this wait keeps the divisor below at 200 or more.
  if (stats.time_since_movestart < *first_eval_time_ + 200) return false;

  // Without a speed from a time manager, the fallback leans high: 700 playouts after 500 ms give
  // 1000 * 1000 / 500 + 1 = 2001. A higher speed means more playouts expected and so a later stop.
  const float nps = hints->GetEstimatedNps().value_or(
      static_cast<float>((stats.nodes_since_movestart + 300) * 1000 /
                             (stats.time_since_movestart - *first_eval_time_) +
                         1));
  // The tighter of the two limits counts. With 10000 playouts or 2 seconds left at 2001 per second
  // and a factor of 1.33, the values are about 7519 and 3009, so a lead above 3009 visits stops
  // the search.
  const double remaining_playouts =
      std::min(std::max<int64_t>(1, hints->GetEstimatedRemainingPlayouts()) / smart_pruning_factor_,
               nps * (hints->GetEstimatedRemainingTimeMs() / 1000.0) / smart_pruning_factor_);
  if (static_cast<int64_t>(remaining_playouts) < hints->GetEstimatedRemainingPlayouts()) {
    hints->UpdateEstimatedRemainingPlayouts(static_cast<int64_t>(remaining_playouts));
  }
  // Placed after the hint update, so the lowered estimate is passed on even while it is too early
  // to prune.
  if (stats.batches_since_movestart < minimum_batches_) return false;

  uint32_t largest = 0;
  uint32_t second = 0;
  for (const uint32_t n : stats.edge_n) {
    if (n > largest) {
      second = largest;
      largest = n;
    } else if (n > second) {
      // A tie for the lead ends up here and makes both counts equal, so the gap is 0. As second
      // never exceeds largest, the unsigned difference cannot wrap.
      second = n;
    }
  }
  if (largest - second > remaining_playouts) {
    LOGFILE << remaining_playouts << " playouts remaining. Best move has " << largest
            << " visits, second best -- " << second << ". Difference is " << (largest - second)
            << ", so stopping the search after " << stats.batches_since_movestart << " batches.";
    return true;
  }
  return false;
}

}  // namespace vantal
