#pragma once

// The batch through which a search worker evaluates positions. Each position
// is first looked up in the evaluation cache; a hit is pinned there and read
// from the cache, only misses go to the wrapped NetworkComputation. After
// Evaluate() every new result is stored in the cache.
//
// Belongs to one worker thread for one batch; not shared. Every pin it holds
// is released when it is destroyed (or by PopCacheHit).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mcts/nn_cache.h"
#include "neural/network.h"

namespace vantal {

class CacheAwareComputation {
 public:
  CacheAwareComputation(std::unique_ptr<NetworkComputation> computation, NNCache* cache);
  CacheAwareComputation(const CacheAwareComputation&) = delete;
  CacheAwareComputation& operator=(const CacheAwareComputation&) = delete;

  // Adds the position when the cache holds it (pinned); false and nothing
  // added otherwise.
  bool AddInputByHash(uint64_t hash);
  // Adds the position: from the cache when it is there, otherwise the planes
  // go to the network. The policy indices (0..1857, in the order of the
  // node's edges) are the priors to keep in the cache for it.
  void AddInput(uint64_t hash, EncodedPlanes&& input, std::span<const uint16_t> policy_indices);
  // Removes the last entry, which must be a cache hit, and releases its pin.
  void PopCacheHit();

  // Entries, hits and misses.
  int BatchSize() const { return static_cast<int>(entries_.size()); }
  // Positions sent to the network.
  int CacheMisses() const { return computation_->InputCount(); }

  // Evaluates the misses (blocking) and stores their results in the cache.
  // Does nothing when every position was a hit.
  void Evaluate();

  // Results of entry i, valid after Evaluate().
  float QValue(int i) const;
  float DValue(int i) const;
  float MValue(int i) const;
  // The raw policy output of a move. Asking for the priors in the order they
  // were stored finds each at the first probe.
  float PValue(int i, uint16_t policy_index) const;

 private:
  struct Entry {
    uint64_t hash;
    NNCacheLock pin;        // A cache hit's result; empty for a miss.
    int index;              // Index in the wrapped computation; -1 for a hit.
    uint32_t policy_first;  // A miss's policy indices: policy_indices_[first, first + count).
    uint32_t policy_count;
    mutable int cursor;  // A hit's next probe position in the cached array.
  };

  std::unique_ptr<NetworkComputation> computation_;
  NNCache* cache_;
  std::vector<Entry> entries_;
  std::vector<uint16_t> policy_indices_;  // Of every miss, back to back.
};

}  // namespace vantal
