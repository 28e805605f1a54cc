#pragma once

// A deterministic test backend, "fake" (a FakeNetwork configured by its
// options), for the wrapper tests, and helpers to build wrapper networks the
// way the loader does.
//
// Options of "fake", each optional:
//   seed                int, as the random backend's
//   constant            bool: Q 0.5, D 0.25, M 10, P 1.0 for every input
//   q_offset, d_offset,
//   m_offset, p_offset  floats added to the outputs
//   nan                 bool: Q is NaN
//   label               int, recorded with every evaluated batch (-1: not recorded)
//   format              int, the input format
//   gate                bool: Evaluate waits until the Gate is opened
//   fail                "construct", "create" or "evaluate": throws Exception
//                       "fake failure" there

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chess/hash.h"
#include "common/fake_network.h"
#include "common/test_util.h"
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

// The descriptions the fake backend was created with, in creation order
// (creation runs on one thread at a time).
inline std::vector<const NetworkDescription*>& FakeDescriptions() {
  static std::vector<const NetworkDescription*> seen;
  return seen;
}

inline std::unique_ptr<Network> CreateFakeBackend(
    const std::shared_ptr<const NetworkDescription>& network, const OptionsDict& options) {
  FakeDescriptions().push_back(network.get());
  const int seed = options.GetIntOr("seed", 0);
  const bool constant = options.GetBoolOr("constant", false);
  const float q_offset = options.GetFloatOr("q_offset", 0);
  const float d_offset = options.GetFloatOr("d_offset", 0);
  const float m_offset = options.GetFloatOr("m_offset", 0);
  const float p_offset = options.GetFloatOr("p_offset", 0);
  const bool nan = options.GetBoolOr("nan", false);
  const int label = options.GetIntOr("label", 0);
  const bool gate = options.GetBoolOr("gate", false);
  const std::string fail = options.GetStringOr("fail", "");
  FakeNetworkSettings s;
  s.input_format = options.GetIntOr("format", 1);
  s.seed = seed;
  s.q = [=](uint64_t key) {
    return nan ? std::nanf("") : (constant ? 0.5f : FakeQ(key)) + q_offset;
  };
  s.d = [=](uint64_t key) { return (constant ? 0.25f : FakeD(key)) + d_offset; };
  s.p = [=](uint64_t key, int move) { return (constant ? 1.0f : FakeP(key, move)) + p_offset; };
  s.m = [=](uint64_t key) { return (constant ? 10.0f : FakeM(key)) + m_offset; };
  s.on_evaluate = [=](int inputs) {
    if (gate) Gate::Instance().Pass();
    if (label >= 0) FakeLog::Instance().Add({label, inputs});
  };
  if (fail == "evaluate") s.fail_from = 0;
  s.fail_on_create = fail == "create";
  if (fail == "construct") throw Exception("fake failure");
  return std::make_unique<FakeNetwork>(std::move(s));
}

// Below every wrapper, so that "random" stays the default backend.
inline const BackendRegistration kFakeRegistration("fake", CreateFakeBackend, -5000);

// A backend built as BackendFactory::LoadFromOptions builds it: the text is
// parsed into `options` (which must outlive the network only while it is
// built), and every option the backend did not read is refused.
inline std::unique_ptr<Network> MakeBackend(
    const std::string& backend, const std::string& text, OptionsDict* options,
    const std::shared_ptr<const NetworkDescription>& description = nullptr) {
  options->ParseConfigText(text);
  auto network = BackendFactory::Instance().CreateBackend(backend, description, *options);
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

// Runs body(t) for t = 0 .. count - 1, each on a thread of its own, all at
// once, and returns when every one has ended.
template <typename Body>
void OnThreads(int count, Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) threads.emplace_back(body, t);
  for (auto& thread : threads) thread.join();
}

// `callers` threads share `network` at once; each evaluates one computation
// of every size in `sizes` (caller t's of size n from position t * 1000 + n)
// and counts its samples that differ from `reference`'s. Returns the total.
inline int MismatchesOfConcurrentCallers(Network* network, int callers,
                                         const std::vector<int>& sizes, Network* reference) {
  std::atomic<int> mismatches{0};
  OnThreads(callers, [&](int t) {
    for (const int size : sizes) {
      auto computation = network->CreateComputation();
      mismatches += CountMismatches(computation.get(), t * 1000 + size, size, reference);
    }
  });
  return mismatches;
}

// What the two batches of DestroyWhileABatchQueues gave (ErrorOf's texts).
struct QueuedAtDestruction {
  std::string evaluating;  // the batch the only worker held when the network went
  std::string queued;      // the batch that waited behind it
};

// Destroys a wrapper over a gated fake backend with one worker while that
// worker is held in the Gate with a batch and a second batch waits in the
// wrapper's queue (`queued` counts what waits), then lets the worker go. The
// destructor must fail what waits, and must not stop the batch in hand.
inline QueuedAtDestruction DestroyWhileABatchQueues(
    std::unique_ptr<Network> network, const std::function<int(const Network&)>& queued) {
  QueuedAtDestruction texts;
  auto evaluate = [&network](std::string* text) {
    *text = ErrorOf([&] {
      auto computation = network->CreateComputation();
      computation->PushInput(TestPlanes(1));
      computation->Evaluate();
    });
  };
  Gate::Instance().Close();
  std::thread busy(evaluate, &texts.evaluating);
  Gate::Instance().WaitForWaiters(1);  // The only worker is held in the gate.
  std::thread waiting(evaluate, &texts.queued);
  while (queued(*network) < 1) std::this_thread::yield();

  std::atomic<bool> destroying{false};
  std::thread destroyer([&] {
    destroying = true;
    network.reset();
  });
  while (!destroying) std::this_thread::yield();
  // Give the destructor time to raise its flag before the worker is let go.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Gate::Instance().Open();
  busy.join();
  waiting.join();
  destroyer.join();
  return texts;
}

// The threads of this process: the entries of /proc/self/task.
inline int ThreadsOfThisProcess() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Waits (up to two seconds) until the process has `count` threads and returns
// the last count seen: a joined thread leaves the list a moment after its
// join has returned, a thread that still runs never does.
inline int WaitForThreadCount(int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int now = ThreadsOfThisProcess();
  while (now != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    now = ThreadsOfThisProcess();
  }
  return now;
}

// A wrapper with a pool of workers, as one case of the shutdown check below.
struct WorkerPoolCase {
  const char* config;
  int workers;  // threads the configuration starts
  int batches;  // evaluated before the network goes idle
};

// Builds the wrapper backend, checks that it started its workers and that
// its batches give the reference's values, then destroys it while its
// workers wait for work and checks that the process is back to the threads
// it had (a worker left waiting would stay in the list; one not told to stop
// would hang the destructor).
inline void ExpectWorkersEndWithTheNetwork(const std::string& backend, const WorkerPoolCase& c,
                                           Network* reference) {
  SCOPED_TRACE(c.config);
  const int before = ThreadsOfThisProcess();
  auto network = MakeBackend(backend, c.config);
  EXPECT_EQ(ThreadsOfThisProcess(), before + c.workers);
  for (int batch = 0; batch < c.batches; ++batch) {
    auto computation = network->CreateComputation();
    EXPECT_EQ(CountMismatches(computation.get(), batch * 100, 7 + batch * 20, reference), 0);
  }
  network.reset();
  EXPECT_EQ(WaitForThreadCount(before), before);
}

}  // namespace testing
}  // namespace vantal
