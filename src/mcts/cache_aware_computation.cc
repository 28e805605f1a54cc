/*
 * Collects a batch of positions for the network and answers from the cache those it already holds.
 * An entry is either a hit, which pins its cached result and has index -1, or a miss, whose index
 * is its place in the network's own batch and whose range selects its part of the shared policy
 * arrays. Evaluate runs the network for the misses, checks the numbers and stores them in the
 * cache. Results are read by entry number, for misses only after Evaluate, and Reset begins a new
 * batch.
 */
#include "mcts/cache_aware_computation.h"

#include <cassert>
#include <cmath>
#include <string>

#include "utils/exception.h"
#include "utils/text.h"

namespace vantal {
namespace {

[[noreturn]] void ThrowNotFinite(const std::string& what, float value, int position, int batch) {
  throw Exception("Backend error: the network's " + what + " for position " +
                  std::to_string(position + 1) + " of a batch of " + std::to_string(batch) +
                  " is " + FormatNumber("%g", value) + ", not a finite number.");
}

}  // namespace

CacheAwareComputation::CacheAwareComputation(std::unique_ptr<NetworkComputation> computation,
                                             NNCache* cache)
    : cache_(cache) {
  Reset(std::move(computation));
}

void CacheAwareComputation::Reset(std::unique_ptr<NetworkComputation> computation) {
  entries_.clear();
  policy_indices_.clear();
  priors_.clear();
  misses_ = 0;
  computation_ = std::move(computation);
}

bool CacheAwareComputation::AddInputByHash(uint64_t hash) {
  NNCacheLock pin = cache_->FindAndPin(hash);
  if (!pin) return false;
  // Read before the move: braces initialise from left to right, so the pin would already be moved
  // from when q, d and m were reached.
  const float q = pin->q, d = pin->d, m = pin->m;
  entries_.push_back(Entry{hash, std::move(pin), -1, 0, 0, 0, q, d, m});
  return true;
}

void CacheAwareComputation::AddInput(uint64_t hash, EncodedPlanes&& input,
                                     std::span<const uint16_t> policy_indices) {
  if (AddInputByHash(hash)) return;
  const auto first = static_cast<uint32_t>(policy_indices_.size());
  policy_indices_.insert(policy_indices_.end(), policy_indices.begin(), policy_indices.end());
  // misses_ must equal the number of inputs pushed so far, as it becomes this entry's index in the
  // network batch. After a first miss with 20 moves, a second with 30 owns the range 20 to 49.
  entries_.push_back(
      Entry{hash, NNCacheLock(), misses_, first, static_cast<uint32_t>(policy_indices.size()), 0});
  computation_->PushInput(std::move(input));
  ++misses_;
}

void CacheAwareComputation::PopCacheHit() {
  // Only a hit can be withdrawn, since a miss has already handed its planes to the network batch.
  assert(!entries_.empty() && entries_.back().index < 0);
  entries_.pop_back();
}

void CacheAwareComputation::Evaluate() {
  if (misses_ == 0) return;
  computation_->Evaluate();
  priors_.resize(policy_indices_.size());
  const bool store = cache_->GetCapacity() != 0;
  for (Entry& entry : entries_) {
    if (entry.index < 0) continue;
    entry.q = computation_->QValue(entry.index);
    entry.d = computation_->DValue(entry.index);
    entry.m = computation_->MValue(entry.index);
    bool finite = std::isfinite(entry.q) & std::isfinite(entry.d) & std::isfinite(entry.m);
    const uint32_t end = entry.policy_first + entry.policy_count;
    for (uint32_t k = entry.policy_first; k < end; ++k) {
      priors_[k] = computation_->PValue(entry.index, policy_indices_[k]);
      finite &= std::isfinite(priors_[k]);
    }
    // Comes before Put, so an entry with a bad number throws instead of being cached, and applies
    // even when the cache has no capacity.
    if (!finite) RefuseNotFinite(entry);
    if (!store) continue;
    auto request = CachedNNRequest::Make(
        std::span<const uint16_t>(policy_indices_).subspan(entry.policy_first, entry.policy_count),
        std::span<const float>(priors_).subspan(entry.policy_first, entry.policy_count));
    request->q = entry.q;
    request->d = entry.d;
    request->m = entry.m;
    cache_->Put(entry.hash, std::move(request));
  }
}

void CacheAwareComputation::RefuseNotFinite(const Entry& entry) const {
  const int batch = misses_;
  if (!std::isfinite(entry.q)) ThrowNotFinite("Q", entry.q, entry.index, batch);
  if (!std::isfinite(entry.d)) ThrowNotFinite("draw probability", entry.d, entry.index, batch);
  if (!std::isfinite(entry.m)) ThrowNotFinite("moves left", entry.m, entry.index, batch);
  for (uint32_t k = entry.policy_first; k < entry.policy_first + entry.policy_count; ++k) {
    if (!std::isfinite(priors_[k])) {
      ThrowNotFinite("policy output " + std::to_string(policy_indices_[k]), priors_[k], entry.index,
                     batch);
    }
  }
  throw Exception("Backend error: the network's output is not a finite number.");
}

float CacheAwareComputation::PValue(int i, uint16_t policy_index) const {
  const Entry& entry = entries_[i];
  if (entry.index >= 0) return computation_->PValue(entry.index, policy_index);
  const CachedNNRequest& cached = *entry.pin;
  const int count = cached.policy_count;
  // The search resumes after the last match and wraps round, so asking in stored order takes one
  // probe each. With stored indices 5, 9 and 14 and the cursor at 1, asking for 14 takes two
  // probes and leaves the cursor at 0.
  for (int probe = 0; probe < count; ++probe) {
    const int c = entry.cursor;
    entry.cursor = c + 1 == count ? 0 : c + 1;
    if (cached.policy[c].index == policy_index) return cached.policy[c].prior;
  }
  return 0.0f;
}

// Gives a miss its priors in the order its policy indices were queued. Evaluate must have filled
// priors_ first, and a hit yields an empty span.
std::span<const float> CacheAwareComputation::MissPriors(int i) const {
  const Entry& entry = entries_[i];
  if (entry.index < 0) return {};
  return std::span<const float>(priors_).subspan(entry.policy_first, entry.policy_count);
}

}  // namespace vantal
