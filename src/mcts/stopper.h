#pragma once

// The stop-condition interface of a search. A search owns one SearchStopper
// (usually a ChainedSearchStopper) and asks it after each batch and from its
// watchdog whether to stop. The search serialises every call under its
// counters lock, so stoppers need no lock of their own unless they share
// state across searches.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace vantal {

// What a stopper is asked with; filled by the search before every check.
struct SearchProgressStats {
  int64_t time_since_movestart = 0;     // ms since the move's start time
  int64_t time_since_first_batch = 0;   // ms since the first playout; 0 before it
  int64_t total_nodes = 0;              // root visits at search start + playouts
  int64_t nodes_since_movestart = 0;    // playouts of this search
  int64_t batches_since_movestart = 0;  // batches of this search
  uint32_t average_depth = 0;           // cumulative depth / max(playouts, 1)
  std::vector<uint32_t> edge_n;         // visits of each root child, in edge order
  bool win_found = false;               // a root child is a proven win
  int32_t time_usage_hint = 0;          // 1: best-scored root child is not most visited
};

// What stoppers tell the search besides their verdict. Each update keeps the
// smaller of the old and new value, so the tightest stopper of a chain wins.
//
// The remaining-playouts figure is an estimate (the visits and playouts
// limits give it only when asked to, smart pruning shrinks it by its factor
// and by the clock): the root selection skips moves that cannot catch up in
// that many playouts. The visits allowance is a hard figure: the visits and
// playouts limits always give it, and the batch gathering takes no more new
// leaves than it allows, so a node limit is not overrun by a whole batch.
class StopHints {
 public:
  static constexpr int64_t kDefaultRemainingTimeMs = 100000000000;
  static constexpr int64_t kDefaultRemainingPlayouts = 4000000000;
  static constexpr int64_t kUnlimitedVisits = std::numeric_limits<int64_t>::max();

  // Back to the preset; the search calls this before every check.
  void Reset() { *this = StopHints(); }

  void UpdateEstimatedRemainingTimeMs(int64_t ms) {
    remaining_time_ms_ = std::min(ms, remaining_time_ms_);
  }
  int64_t GetEstimatedRemainingTimeMs() const { return remaining_time_ms_; }
  void UpdateEstimatedRemainingPlayouts(int64_t playouts) {
    remaining_playouts_ = std::min(playouts, remaining_playouts_);
  }
  int64_t GetEstimatedRemainingPlayouts() const { return remaining_playouts_; }
  // Visits the search may still add (below the stats' total nodes) before a
  // limit is reached; kUnlimitedVisits when no limit counts visits.
  void UpdateRemainingVisitsAllowed(int64_t visits) {
    remaining_visits_allowed_ = std::min(visits, remaining_visits_allowed_);
  }
  int64_t GetRemainingVisitsAllowed() const { return remaining_visits_allowed_; }
  void UpdateEstimatedNps(float nps) { estimated_nps_ = nps; }
  std::optional<float> GetEstimatedNps() const { return estimated_nps_; }

 private:
  int64_t remaining_time_ms_ = kDefaultRemainingTimeMs;
  int64_t remaining_playouts_ = kDefaultRemainingPlayouts;
  int64_t remaining_visits_allowed_ = kUnlimitedVisits;
  std::optional<float> estimated_nps_;
};

class SearchStopper {
 public:
  virtual ~SearchStopper() = default;
  // True means stop now. May tighten the hints.
  virtual bool CheckStop(const SearchProgressStats& stats, StopHints* hints) = 0;
  // Called once, after the search has sent its best move, with the
  // statistics of its last check.
  virtual void OnSearchEnd(const SearchProgressStats& /*stats*/) {}
};

}  // namespace vantal
