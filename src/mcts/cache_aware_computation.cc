#include "mcts/cache_aware_computation.h"

#include <cassert>

namespace vantal {

CacheAwareComputation::CacheAwareComputation(std::unique_ptr<NetworkComputation> computation,
                                             NNCache* cache)
    : computation_(std::move(computation)), cache_(cache) {}

bool CacheAwareComputation::AddInputByHash(uint64_t hash) {
  NNCacheLock pin = cache_->FindAndPin(hash);
  if (!pin) return false;
  entries_.push_back(Entry{hash, std::move(pin), -1, 0, 0, 0});
  return true;
}

void CacheAwareComputation::AddInput(uint64_t hash, EncodedPlanes&& input,
                                     std::span<const uint16_t> policy_indices) {
  if (AddInputByHash(hash)) return;
  const auto first = static_cast<uint32_t>(policy_indices_.size());
  policy_indices_.insert(policy_indices_.end(), policy_indices.begin(), policy_indices.end());
  entries_.push_back(Entry{hash, NNCacheLock(), computation_->InputCount(), first,
                           static_cast<uint32_t>(policy_indices.size()), 0});
  computation_->PushInput(std::move(input));
}

void CacheAwareComputation::PopCacheHit() {
  assert(!entries_.empty() && entries_.back().index < 0);
  entries_.pop_back();
}

void CacheAwareComputation::Evaluate() {
  if (computation_->InputCount() == 0) return;
  computation_->Evaluate();
  for (const Entry& entry : entries_) {
    if (entry.index < 0) continue;
    auto request = std::make_unique<CachedNNRequest>(static_cast<int>(entry.policy_count));
    request->q = computation_->QValue(entry.index);
    request->d = computation_->DValue(entry.index);
    request->m = computation_->MValue(entry.index);
    for (uint32_t k = 0; k < entry.policy_count; ++k) {
      const uint16_t policy_index = policy_indices_[entry.policy_first + k];
      request->policy[k].index = policy_index;
      request->policy[k].prior = computation_->PValue(entry.index, policy_index);
    }
    cache_->Put(entry.hash, std::move(request));
  }
}

float CacheAwareComputation::QValue(int i) const {
  const Entry& entry = entries_[i];
  return entry.index >= 0 ? computation_->QValue(entry.index) : entry.pin->q;
}

float CacheAwareComputation::DValue(int i) const {
  const Entry& entry = entries_[i];
  return entry.index >= 0 ? computation_->DValue(entry.index) : entry.pin->d;
}

float CacheAwareComputation::MValue(int i) const {
  const Entry& entry = entries_[i];
  return entry.index >= 0 ? computation_->MValue(entry.index) : entry.pin->m;
}

float CacheAwareComputation::PValue(int i, uint16_t policy_index) const {
  const Entry& entry = entries_[i];
  if (entry.index >= 0) return computation_->PValue(entry.index, policy_index);
  const CachedNNRequest& cached = *entry.pin;
  const int count = cached.policy_count;
  for (int probe = 0; probe < count; ++probe) {
    const int c = entry.cursor;
    entry.cursor = c + 1 == count ? 0 : c + 1;
    if (cached.policy[c].index == policy_index) return cached.policy[c].prior;
  }
  return 0.0f;
}

}  // namespace vantal
