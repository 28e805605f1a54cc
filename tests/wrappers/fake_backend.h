#pragma once

// A deterministic test backend, "fake", for the wrapper tests, and helpers to
// build wrapper networks the way the loader does.
//
// Options of "fake" (all optional): seed (int, as the random backend's),
// constant (bool: Q 0.5, D 0.25, M 10, P 1.0 for every input), q_offset,
// d_offset, m_offset, p_offset (floats added to the outputs), nan (bool: Q is
// NaN), label (int, recorded with every evaluated batch; -1: not recorded), format (int, the
// input format), gate (bool: Evaluate waits until the gate is opened), fail
// ("construct", "create" or "evaluate": throws Exception "fake failure" there).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chess/hash.h"
#include "neural/factory.h"
#include "neural/network.h"
#include "neural/network_random.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace vantal {
namespace testing {

// What fake networks evaluated, in order.
struct FakeBatch {
  int label;
  int size;
};

class FakeLog {
 public:
  static FakeLog& Instance() {
    static FakeLog log;
    return log;
  }
  void Clear() {
    const std::lock_guard<std::mutex> lock(mutex_);
    batches_.clear();
  }
  void Add(FakeBatch batch) {
    const std::lock_guard<std::mutex> lock(mutex_);
    batches_.push_back(batch);
  }
  std::vector<FakeBatch> Batches() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }
  std::vector<int> Sizes() {
    std::vector<int> sizes;
    for (const auto& batch : Batches()) sizes.push_back(batch.size);
    return sizes;
  }
  std::vector<int> Labels() {
    std::vector<int> labels;
    for (const auto& batch : Batches()) labels.push_back(batch.label);
    return labels;
  }

 private:
  std::mutex mutex_;
  std::vector<FakeBatch> batches_;
};

// Holds gated evaluations until opened; counts how many are waiting.
class Gate {
 public:
  static Gate& Instance() {
    static Gate gate;
    return gate;
  }
  void Close() {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void Open() {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  void WaitForWaiters(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
};

struct FakeSettings {
  int seed = 0;
  bool constant = false;
  float q_offset = 0, d_offset = 0, m_offset = 0, p_offset = 0;
  bool nan = false;
  int label = 0;
  bool gate = false;
  std::string fail;
};

class FakeComputation final : public NetworkComputation {
 public:
  explicit FakeComputation(const FakeSettings& settings) : s_(settings) {}
  void PushInput(EncodedPlanes&& input) override {
    hashes_.push_back(RandomBackendInputHash(input, s_.seed));
  }
  void Evaluate() override {
    if (s_.gate) Gate::Instance().Pass();
    if (s_.label >= 0) FakeLog::Instance().Add({s_.label, InputCount()});
    if (s_.fail == "evaluate") throw Exception("fake failure");
  }
  int InputCount() const override { return static_cast<int>(hashes_.size()); }
  float QValue(int i) const override {
    if (s_.nan) return std::nanf("");
    return (s_.constant ? 0.5f : static_cast<float>(hashes_[i] % 2001) / 1000.0f - 1.0f) +
           s_.q_offset;
  }
  float DValue(int i) const override {
    return (s_.constant ? 0.25f : static_cast<float>((hashes_[i] >> 20) % 1000) / 2000.0f) +
           s_.d_offset;
  }
  float PValue(int i, int k) const override {
    return (s_.constant
                ? 1.0f
                : static_cast<float>(HashCombine(hashes_[i], static_cast<uint64_t>(k)) % 1000) /
                      100.0f) +
           s_.p_offset;
  }
  float MValue(int i) const override {
    return (s_.constant ? 10.0f : static_cast<float>((hashes_[i] >> 40) % 100)) + s_.m_offset;
  }

 private:
  const FakeSettings s_;
  std::vector<uint64_t> hashes_;
};

class FakeNetwork final : public Network {
 public:
  FakeNetwork(const FakeSettings& settings, int format) : s_(settings) {
    capabilities_.input_format = format;
  }
  const BackendCapabilities& Capabilities() const override { return capabilities_; }
  std::unique_ptr<NetworkComputation> CreateComputation() override {
    if (s_.fail == "create") throw Exception("fake failure");
    return std::make_unique<FakeComputation>(s_);
  }

 private:
  const FakeSettings s_;
  BackendCapabilities capabilities_;
};

inline std::unique_ptr<Network> CreateFakeBackend(const std::shared_ptr<const NetworkDescription>&,
                                                  const OptionsDict& options) {
  FakeSettings s;
  s.seed = options.GetIntOr("seed", 0);
  s.constant = options.GetBoolOr("constant", false);
  s.q_offset = options.GetFloatOr("q_offset", 0);
  s.d_offset = options.GetFloatOr("d_offset", 0);
  s.m_offset = options.GetFloatOr("m_offset", 0);
  s.p_offset = options.GetFloatOr("p_offset", 0);
  s.nan = options.GetBoolOr("nan", false);
  s.label = options.GetIntOr("label", 0);
  s.gate = options.GetBoolOr("gate", false);
  s.fail = options.GetStringOr("fail", "");
  const int format = options.GetIntOr("format", 1);
  if (s.fail == "construct") throw Exception("fake failure");
  return std::make_unique<FakeNetwork>(s, format);
}

// Below every wrapper, so that "random" stays the default backend.
inline const BackendRegistration kFakeRegistration("fake", CreateFakeBackend, -5000);

// A backend built as BackendFactory::LoadFromOptions builds it: the text is
// parsed into `options` (which must outlive the network only while it is
// built), and every option the backend did not read is refused.
inline std::unique_ptr<Network> MakeBackend(const std::string& backend, const std::string& text,
                                            OptionsDict* options) {
  options->ParseConfigText(text);
  auto network = BackendFactory::Instance().CreateBackend(backend, nullptr, *options);
  options->RejectUnreadOptions(backend);
  return network;
}
inline std::unique_ptr<Network> MakeBackend(const std::string& backend, const std::string& text) {
  OptionsDict options;
  return MakeBackend(backend, text, &options);
}

// Distinct positions: planes that differ from the empty position in a few
// masks derived from `id`.
inline EncodedPlanes TestPlanes(int id) {
  EncodedPlanes planes = NewEncodedPlanes();
  const uint64_t x = HashCombine(0x5eed, static_cast<uint64_t>(id));
  planes[id % 104].mask = x;
  planes[(id / 104) % 104].mask ^= x >> 7;
  planes[108].value = static_cast<float>(id % 100);
  return planes;
}

inline std::string ExceptionText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Exception& e) {
    return e.what();
  }
  return "<no exception>";
}

// Policy indexes compared in the exact-value tests (all 1858 are slow under
// the sanitizers and add nothing: a wrong sample shows in Q already).
inline constexpr int kCheckedPolicies[] = {0, 1, 17, 1000, 1857};

// Pushes positions first_id .. first_id + count - 1 into the computation and
// into one of `reference`, evaluates both and returns the number of samples
// whose outputs differ in any way (for use on threads, where gtest assertions
// are avoided).
inline int CountMismatches(NetworkComputation* computation, int first_id, int count,
                           Network* reference) {
  auto expected = reference->CreateComputation();
  for (int i = 0; i < count; ++i) {
    computation->PushInput(TestPlanes(first_id + i));
    expected->PushInput(TestPlanes(first_id + i));
  }
  computation->Evaluate();
  expected->Evaluate();
  int mismatches = computation->InputCount() == count ? 0 : 1;
  for (int i = 0; i < count; ++i) {
    bool same = computation->QValue(i) == expected->QValue(i) &&
                computation->DValue(i) == expected->DValue(i) &&
                computation->MValue(i) == expected->MValue(i);
    for (const int k : kCheckedPolicies)
      same = same && computation->PValue(i, k) == expected->PValue(i, k);
    if (!same) ++mismatches;
  }
  return mismatches;
}

}  // namespace testing
}  // namespace vantal
