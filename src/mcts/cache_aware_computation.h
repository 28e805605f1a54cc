#pragma once

// The batch through which a search worker evaluates positions. Each position
// is first looked up in the evaluation cache; a hit is pinned there and read
// from the cache, only misses go to the wrapped NetworkComputation. After
// Evaluate() every new result is stored in the cache.
//
// Belongs to one worker thread; not shared. A worker keeps one for its whole
// search and starts each batch with Reset, so the buffers are reused. Every
// pin it holds is released by Reset, by PopCacheHit or when it is destroyed.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mcts/nn_cache.h"
#include "neural/network.h"

namespace vantal {

class CacheAwareComputation {
 public:
  // No batch yet: Reset starts the first.
  explicit CacheAwareComputation(NNCache* cache) : cache_(cache) {}
  // The first batch, evaluated by `computation`.
  CacheAwareComputation(std::unique_ptr<NetworkComputation> computation, NNCache* cache);
  CacheAwareComputation(const CacheAwareComputation&) = delete;
  CacheAwareComputation& operator=(const CacheAwareComputation&) = delete;

  // Starts a new, empty batch evaluated by `computation`; the entries of the
  // last batch and their pins are dropped.
  void Reset(std::unique_ptr<NetworkComputation> computation);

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
  int CacheMisses() const { return misses_; }

  // Evaluates the misses (blocking) and stores their results in the cache.
  // Does nothing when every position was a hit. The network's results are
  // read once, here: the values, then the priors of each miss's policy
  // indices, position by position. Every value read must be a finite number:
  // a NaN or an infinity from any backend (wrappers included) throws
  // Exception "Backend error: the network's Q for position 2 of a batch of
  // 5 is nan, not a finite number." (likewise "draw probability", "moves
  // left", "policy output <index>"), and never reaches the cache or the
  // search. Exceptions of the network pass through.
  void Evaluate();

  // Results of entry i, valid after Evaluate() (for a hit, from AddInput on).
  float QValue(int i) const { return entries_[i].q; }
  float DValue(int i) const { return entries_[i].d; }
  float MValue(int i) const { return entries_[i].m; }
  // The raw policy output of a move. Asking a hit for the priors in the
  // order they were stored finds each at the first probe.
  float PValue(int i, uint16_t policy_index) const;
  // A miss's raw policy outputs for the policy indices it was added with,
  // in that order; empty for a hit (ask PValue). Valid after Evaluate().
  std::span<const float> MissPriors(int i) const;

 private:
  struct Entry {
    uint64_t hash;
    NNCacheLock pin;        // A cache hit's result; empty for a miss.
    int index;              // Index in the wrapped computation; -1 for a hit.
    uint32_t policy_first;  // A miss's policy indices: policy_indices_[first, first + count).
    uint32_t policy_count;
    mutable int cursor;  // A hit's next probe position in the cached array.
    float q = 0.0f;      // The values: a hit's from the cache, a miss's after Evaluate().
    float d = 0.0f;
    float m = 0.0f;
  };

  // Throws the Exception for the first value of a miss that is not finite.
  [[noreturn]] void RefuseNotFinite(const Entry& entry) const;

  std::unique_ptr<NetworkComputation> computation_;
  NNCache* cache_;
  int misses_ = 0;
  std::vector<Entry> entries_;
  std::vector<uint16_t> policy_indices_;  // Of every miss, back to back.
  std::vector<float> priors_;             // Their raw outputs, filled by Evaluate().
};

}  // namespace vantal
