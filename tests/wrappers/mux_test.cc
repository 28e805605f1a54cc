// The multiplexing backend: how queued computations are merged, exact results
// over the random backend on many threads, refused options, and errors and
// shutdown reaching the callers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_backend.h"
#include "neural/network_mux.h"

namespace vantal {
namespace {

using testing::CountMismatches;
using ::testing::ElementsAreArray;
using testing::FakeLog;
using testing::Gate;
using ::testing::HasSubstr;
using testing::MakeBackend;
using testing::MismatchesOfConcurrentCallers;

struct GatherCase {
  int max_batch;
  std::vector<int> queued;  // Input counts, queued in this order.
  std::vector<int> merged;  // Sizes of the merged computations, in order.
};

// The only worker is held on a first batch of one input while the callers
// queue theirs, so the gathering that follows sees them all.
TEST(MultiplexingConcurrent, MergesQueuedComputationsUpToMaxBatch) {
  const GatherCase cases[] = {
      {256, {100, 100, 100}, {200, 100}},
      {256, {300}, {300}},
      {256, {300, 1}, {300, 1}},
      {256, {56, 200, 1}, {256, 1}},
      {0, {5, 5}, {5, 5}},
      {0, {0, 5, 5}, {5, 5}},
      {0, {0}, {0}},
  };
  auto reference = MakeBackend("fake", "seed=2,label=-1");
  for (const auto& c : cases) {
    SCOPED_TRACE("max_batch " + std::to_string(c.max_batch));
    auto network = MakeBackend(
        "multiplexing", "backend=fake,gate=true,seed=2,max_batch=" + std::to_string(c.max_batch));
    FakeLog::Instance().Clear();
    Gate::Instance().Close();
    std::thread blocker([&] {
      auto computation = network->CreateComputation();
      computation->PushInput(testing::TestPlanes(0));
      computation->Evaluate();
    });
    Gate::Instance().WaitForWaiters(1);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> callers;
    int first_id = 1;
    for (size_t i = 0; i < c.queued.size(); ++i) {
      const int count = c.queued[i];
      callers.emplace_back([&, count, first_id] {
        auto computation = network->CreateComputation();
        mismatches += CountMismatches(computation.get(), first_id, count, reference.get());
      });
      first_id += count;
      while (QueuedMultiplexingComputations(*network) < static_cast<int>(i + 1)) {
        std::this_thread::yield();
      }
    }
    Gate::Instance().Open();
    blocker.join();
    for (auto& caller : callers) caller.join();
    std::vector<int> expected = {1};
    expected.insert(expected.end(), c.merged.begin(), c.merged.end());
    EXPECT_THAT(FakeLog::Instance().Sizes(), ElementsAreArray(expected));
    EXPECT_EQ(mismatches, 0);  // Each caller reads its own share (its offset).
  }
}

TEST(Multiplexing, RefusesImpossibleOptionsAtCreation) {
  const std::pair<const char*, const char*> cases[] = {
      {"backend=fake,threads=0", "threads=0 for sub-backend [random] is out of range (1 to 256)"},
      {"a(backend=fake),b(backend=fake,threads=0)", "threads=0 for sub-backend [b]"},
      {"backend=fake,threads=-3", "threads=-3 for sub-backend [random] is out of range"},
      {"backend=fake,max_batch=-1", "max_batch=-1 for sub-backend [random] must be 0 or more"},
      {"a(backend=fake),b(backend=nope)", "Unknown backend: nope"},
      {"a(backend=fake),b(backend=fake,format=3)", "Incompatible input formats, 1 vs 3"},
  };
  for (const auto& [options, message] : cases) {
    SCOPED_TRACE(options);
    EXPECT_THAT(ErrorOf([&] { MakeBackend("multiplexing", options); }), HasSubstr(message));
  }
}

TEST(MultiplexingConcurrent, ErrorOnAWorkerIsThrownByEveryCaller) {
  for (const char* fail : {"evaluate", "create"}) {
    SCOPED_TRACE(fail);
    auto network = MakeBackend("multiplexing", std::string("backend=fake,fail=") + fail);
    std::vector<std::string> texts(4);
    testing::OnThreads(4, [&](int t) {
      texts[t] = ErrorOf([&] {
        auto computation = network->CreateComputation();
        computation->PushInput(testing::TestPlanes(t));
        computation->Evaluate();
      });
    });
    EXPECT_THAT(texts, ::testing::Each(std::string("fake failure")));
  }
}

TEST(MultiplexingConcurrent, DestroyingTheNetworkFailsQueuedComputations) {
  const auto texts = testing::DestroyWhileABatchQueues(
      MakeBackend("multiplexing", "backend=fake,gate=true,max_batch=1"),
      QueuedMultiplexingComputations);
  EXPECT_EQ(texts.evaluating, kNoException);  // Evaluated before the worker stopped.
  EXPECT_EQ(texts.queued, "The multiplexing backend was destroyed before the batch was evaluated.");
}

// Destroying a network whose workers wait for work ends every one of them;
// those that served batches first gave the random backend's values.
TEST(MultiplexingConcurrent, DestroyingAnIdleNetworkJoinsItsWorkers) {
  const testing::WorkerPoolCase cases[] = {
      {"a(backend=fake,threads=8),b(backend=fake,threads=8)", 16, 0},
      {"seed=4,threads=4,max_batch=16", 4, 3},
      {"seed=4,backend=random,a(threads=3),b(threads=2,max_batch=1)", 5, 3},
  };
  auto random = MakeBackend("random", "seed=4");
  for (const auto& c : cases)
    testing::ExpectWorkersEndWithTheNetwork("multiplexing", c, random.get());
}

// Many callers at once, batch sizes from 1 to 300, 1 to 8 worker threads over
// one or two sub-backends: every sample equals the random backend's.
TEST(MultiplexingConcurrent, GivesTheRandomBackendsValues) {
  auto random = MakeBackend("random", "seed=4");
  const std::vector<int> sizes = {1, 2, 5, 31, 64, 100, 255, 256, 257, 300};
  const std::string configs[] = {
      "seed=4,threads=1",
      "seed=4,threads=2,max_batch=64",
      "seed=4,threads=4",
      "seed=4,threads=8,max_batch=16",
      "seed=4,backend=random,a(threads=3),b(threads=2,max_batch=1)",
  };
  for (const auto& config : configs) {
    for (const int callers : {1, 4, 8}) {
      SCOPED_TRACE(config + ", callers " + std::to_string(callers));
      auto network = MakeBackend("multiplexing", config);
      EXPECT_EQ(MismatchesOfConcurrentCallers(network.get(), callers, sizes, random.get()), 0);
    }
  }
}

}  // namespace
}  // namespace vantal
