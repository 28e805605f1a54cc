#pragma once

// The evaluation cache: network results keyed by the hash of a position's
// recent history (GameHistory::HashRecent over cache-history-length + 1
// positions).

#include <cstdint>
#include <memory>
#include <span>

#include "mcts/lru_cache.h"
#include "utils/optionspec.h"

namespace vantal {

// One cached network result. Written once before it is stored, never changed
// afterwards, so pinned readers need no lock. The record and its policy
// entries are one heap block (Make), so storing a result costs one
// allocation for the value.
struct CachedNNRequest {
  struct IdxAndProb {
    uint16_t index = 0;  // Policy index, 0..1857.
    float prior = 0.0f;  // Raw policy output of that move.
  };

  // A record with the policy entries {indices[k], priors[k]} (at most 255;
  // both spans of one length); q, d and m are 0 until set.
  static std::unique_ptr<CachedNNRequest> Make(std::span<const uint16_t> indices,
                                               std::span<const float> priors);
  // Frees the block Make allocated (the default deleter's `delete` lands here).
  static void operator delete(void* block) { ::operator delete(block); }

  CachedNNRequest(const CachedNNRequest&) = delete;
  CachedNNRequest& operator=(const CachedNNRequest&) = delete;

  float q = 0.0f;  // Win minus loss, side to move's view.
  float d = 0.0f;  // Draw probability.
  float m = 0.0f;  // Expected moves left.
  uint8_t policy_count = 0;
  IdxAndProb* policy;  // policy_count entries, stored right behind the record

 private:
  CachedNNRequest(int count, IdxAndProb* entries)
      : policy_count(static_cast<uint8_t>(count)), policy(entries) {}
};

using NNCache = LruCache<uint64_t, CachedNNRequest>;

// The engine's cache size option (integer 0..999999999, default 5000000;
// the engine core declares it). The memory stopper reads it too.
extern const OptionSpec kNNCacheSizeId;
using NNCacheLock = LruCachePin<uint64_t, CachedNNRequest>;

}  // namespace vantal
