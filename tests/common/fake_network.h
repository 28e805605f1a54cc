#pragma once

// One configurable stand-in network for the tests of every folder: answers
// computed from each position's planes (by default from the random backend's
// hash of them, with the formulas below), or passed through from another
// network; a hook at every evaluation (gates, logs); evaluations or
// computation requests that fail with a given text.
// Included as "common/fake_network.h".
//
// Threads: CreateComputation and the evaluation count are safe from several
// threads at once; each computation is used by one thread at a time, and the
// hooks run on the thread that evaluates.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chess/hash.h"
#include "neural/network.h"
#include "neural/network_random.h"
#include "utils/exception.h"

namespace vantal::testing {

// The default answers for a position whose key is `key`.
inline float FakeQ(uint64_t key) { return static_cast<float>(key % 2001) / 1000.0f - 1.0f; }
inline float FakeD(uint64_t key) { return static_cast<float>((key >> 20) % 1000) / 2000.0f; }
inline float FakeP(uint64_t key, int move) {
  return static_cast<float>(HashCombine(key, static_cast<uint64_t>(move)) % 1000) / 100.0f;
}
inline float FakeM(uint64_t key) { return static_cast<float>((key >> 40) % 100); }

struct FakeNetworkSettings {
  int32_t input_format = 1;  // Capabilities()
  int32_t mlh_format = 0;

  // A position's key, taken when it is pushed; null: the random backend's
  // input hash with `seed`.
  std::function<uint64_t(const EncodedPlanes&)> key = nullptr;
  int seed = 0;
  // The answers from the key; null: FakeQ, FakeD, FakeP, FakeM.
  std::function<float(uint64_t key)> q = nullptr, d = nullptr, m = nullptr;
  std::function<float(uint64_t key, int move)> p = nullptr;

  // When set, every computation passes through to one of this network, which
  // must outlive the fake; key and answers are then not used.
  Network* inner = nullptr;

  // Called at the start of every Evaluate, with the number of positions.
  std::function<void(int inputs)> on_evaluate = nullptr;
  // Evaluate number n of the network (counted from 0 over all its
  // computations, after on_evaluate) throws Exception(failure) for every n
  // from fail_from on; -1: none fails.
  int fail_from = -1;
  bool fail_on_create = false;  // CreateComputation throws Exception(failure)
  std::string failure = "fake failure";
};

class FakeNetwork final : public Network {
 public:
  explicit FakeNetwork(FakeNetworkSettings settings = {}) : settings_(std::move(settings)) {
    capabilities_.input_format = settings_.input_format;
    capabilities_.mlh_format = settings_.mlh_format;
  }

  const BackendCapabilities& Capabilities() const override { return capabilities_; }

  std::unique_ptr<NetworkComputation> CreateComputation() override {
    if (settings_.fail_on_create) throw Exception(settings_.failure);
    return std::make_unique<Computation>(this);
  }

  // Evaluate calls so far, failed ones included.
  int Evaluations() const { return evaluations_.load(); }

 private:
  class Computation final : public NetworkComputation {
   public:
    explicit Computation(FakeNetwork* network) : network_(network) {
      if (network_->settings_.inner) inner_ = network_->settings_.inner->CreateComputation();
    }

    void PushInput(EncodedPlanes&& input) override {
      if (inner_) return inner_->PushInput(std::move(input));
      const FakeNetworkSettings& s = network_->settings_;
      keys_.push_back(s.key ? s.key(input) : RandomBackendInputHash(input, s.seed));
    }
    void Evaluate() override {
      const FakeNetworkSettings& s = network_->settings_;
      if (s.on_evaluate) s.on_evaluate(InputCount());
      const int n = network_->evaluations_.fetch_add(1);
      if (s.fail_from >= 0 && n >= s.fail_from) throw Exception(s.failure);
      if (inner_) inner_->Evaluate();
    }
    int InputCount() const override {
      return inner_ ? inner_->InputCount() : static_cast<int>(keys_.size());
    }
    float QValue(int i) const override {
      if (inner_) return inner_->QValue(i);
      const auto& q = network_->settings_.q;
      return q ? q(keys_[i]) : FakeQ(keys_[i]);
    }
    float DValue(int i) const override {
      if (inner_) return inner_->DValue(i);
      const auto& d = network_->settings_.d;
      return d ? d(keys_[i]) : FakeD(keys_[i]);
    }
    float PValue(int i, int move) const override {
      if (inner_) return inner_->PValue(i, move);
      const auto& p = network_->settings_.p;
      return p ? p(keys_[i], move) : FakeP(keys_[i], move);
    }
    float MValue(int i) const override {
      if (inner_) return inner_->MValue(i);
      const auto& m = network_->settings_.m;
      return m ? m(keys_[i]) : FakeM(keys_[i]);
    }

   private:
    FakeNetwork* const network_;
    std::unique_ptr<NetworkComputation> inner_;
    std::vector<uint64_t> keys_;
  };

  const FakeNetworkSettings settings_;
  BackendCapabilities capabilities_;
  std::atomic<int> evaluations_{0};
};

}  // namespace vantal::testing
