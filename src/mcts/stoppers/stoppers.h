#pragma once

// The elementary stoppers and the chain that combines them.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "mcts/stopper.h"

namespace vantal {

// Asks its stoppers in order of appending and stops at the first that stops;
// the later ones are not asked (so they do not update the hints either).
class ChainedSearchStopper : public SearchStopper {
 public:
  // Takes ownership; a null stopper is ignored.
  void Append(std::unique_ptr<SearchStopper> stopper);
  bool CheckStop(const SearchProgressStats& stats, StopHints* hints) override;
  void OnSearchEnd(const SearchProgressStats& stats) override;
  size_t size() const { return stoppers_.size(); }

 private:
  std::vector<std::unique_ptr<SearchStopper>> stoppers_;
};

// Stops when the total visits (including those of a reused tree) reach the limit.
class VisitsStopper : public SearchStopper {
 public:
  VisitsStopper(int64_t limit, bool populate_remaining_playouts)
      : nodes_limit_(limit), populate_remaining_playouts_(populate_remaining_playouts) {}
  int64_t GetVisitsLimit() const { return nodes_limit_; }
  bool CheckStop(const SearchProgressStats& stats, StopHints* hints) override;

 protected:
  int64_t nodes_limit_;
  bool populate_remaining_playouts_;
};

// A visits limit derived from a RAM budget: 200 bytes per node, 320 bytes per
// evaluation-cache entry.
class MemoryWatchingStopper : public VisitsStopper {
 public:
  static constexpr int64_t kAvgNodeSize = 200;
  static constexpr int64_t kAvgCacheItemSize = 320;
  MemoryWatchingStopper(int cache_size, int ram_limit_mb, bool populate_remaining_playouts);
  // The node limit for a budget; at least 1 (the root), see the .cc file.
  static int64_t NodeLimitFor(int64_t cache_size, int64_t ram_limit_mb);
};

// Stops when this search's own playouts reach the limit.
class PlayoutsStopper : public SearchStopper {
 public:
  PlayoutsStopper(int64_t limit, bool populate_remaining_playouts)
      : nodes_limit_(limit), populate_remaining_playouts_(populate_remaining_playouts) {}
  bool CheckStop(const SearchProgressStats& stats, StopHints* hints) override;

 private:
  int64_t nodes_limit_;
  bool populate_remaining_playouts_;
};

// Stops when the deadline (ms after the move's start) has passed.
class TimeLimitStopper : public SearchStopper {
 public:
  explicit TimeLimitStopper(int64_t time_limit_ms) : time_limit_ms_(time_limit_ms) {}
  bool CheckStop(const SearchProgressStats& stats, StopHints* hints) override;

 protected:
  int64_t GetTimeLimitMs() const { return time_limit_ms_; }

 private:
  int64_t time_limit_ms_;
};

// Stops when the average depth of the playouts reaches the depth.
class DepthStopper : public SearchStopper {
 public:
  explicit DepthStopper(int depth) : depth_(depth) {}
  bool CheckStop(const SearchProgressStats& stats, StopHints* hints) override;

 private:
  int depth_;
};

// Stops when the root's visit distribution has changed too little (in
// Kullback-Leibler divergence per node) over the last interval of nodes.
class KldGainStopper : public SearchStopper {
 public:
  KldGainStopper(float min_gain, int average_interval)
      : min_gain_(min_gain), average_interval_(average_interval) {}
  bool CheckStop(const SearchProgressStats& stats, StopHints* hints) override;

 private:
  const double min_gain_;
  const int average_interval_;
  std::mutex mutex_;
  std::vector<uint32_t> prev_visits_;
  double prev_child_nodes_ = 0.0;
};

// Stops when no root move can overtake the most visited one in the playouts
// that remain, and lowers the remaining-playouts hint to that estimate.
class SmartPruningStopper : public SearchStopper {
 public:
  SmartPruningStopper(float smart_pruning_factor, int64_t minimum_batches)
      : smart_pruning_factor_(smart_pruning_factor), minimum_batches_(minimum_batches) {}
  bool CheckStop(const SearchProgressStats& stats, StopHints* hints) override;

 private:
  const double smart_pruning_factor_;
  const int64_t minimum_batches_;
  std::mutex mutex_;
  std::optional<int64_t> first_eval_time_;
};

}  // namespace vantal
