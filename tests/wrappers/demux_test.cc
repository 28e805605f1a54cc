// The demux backend: how batches are sliced and spread, exact results over
// the random backend on many threads, refused options, and errors and
// shutdown reaching the caller.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_backend.h"
#include "neural/network_demux.h"

namespace vantal {
namespace {

using ::testing::ElementsAreArray;
using testing::FakeLog;
using ::testing::HasSubstr;
using testing::MakeBackend;
using testing::MismatchesOfConcurrentCallers;
using testing::TestPlanes;

void Evaluate(Network* network, int inputs) {
  auto computation = network->CreateComputation();
  for (int i = 0; i < inputs; ++i) computation->PushInput(TestPlanes(i));
  computation->Evaluate();
}

struct SliceCase {
  const char* options;
  int inputs;
  std::vector<int> slices;  // Sizes, sorted.
};

TEST(Demux, SplitsBatchesIntoSlicesForEveryWorker) {
  const SliceCase cases[] = {
      {"a(backend=fake,threads=1)", 10, {10}},
      {"a(backend=fake,threads=2),b(backend=fake,threads=2)", 10, {1, 3, 3, 3}},
      {"minimum-split-size=8,a(backend=fake,threads=2),b(backend=fake,threads=2)", 10, {2, 8}},
      {"minimum-split-size=8,a(backend=fake,threads=2),b(backend=fake,threads=2)", 5, {5}},
      {"a(backend=fake,threads=4)", 1, {1}},
      {"a(backend=fake,threads=4)", 0, {}},
      {"backend=fake,threads=3", 7, {1, 3, 3}},
      // A sub-backend without threads of its own still gets slices.
      {"a(backend=fake,threads=0),b(backend=fake,threads=2)", 4, {2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " inputs " + std::to_string(c.inputs));
    auto network = MakeBackend("demux", c.options);
    FakeLog::Instance().Clear();
    Evaluate(network.get(), c.inputs);
    std::vector<int> sizes = FakeLog::Instance().Sizes();
    std::sort(sizes.begin(), sizes.end());
    EXPECT_THAT(sizes, ElementsAreArray(c.slices));
  }
}

TEST(Demux, SlicesCycleThroughSubBackendsStartingWithTheSecond) {
  auto network =
      MakeBackend("demux", "a(backend=fake,label=0,threads=1),b(backend=fake,label=1,threads=0)");
  FakeLog::Instance().Clear();
  for (int i = 0; i < 4; ++i) Evaluate(network.get(), 3);
  EXPECT_THAT(FakeLog::Instance().Labels(), ElementsAreArray({1, 0, 1, 0}));
}

TEST(Demux, ChildrenAreTakenInByteOrderOfTheirNames) {
  // Written b first; a is still sub-network 0, so the first slice goes to b.
  auto network =
      MakeBackend("demux", "b(backend=fake,label=1,threads=1),a(backend=fake,label=0,threads=0)");
  FakeLog::Instance().Clear();
  Evaluate(network.get(), 2);
  Evaluate(network.get(), 2);
  EXPECT_THAT(FakeLog::Instance().Labels(), ElementsAreArray({1, 0}));
}

TEST(Demux, RefusesImpossibleOptionsAtCreation) {
  const std::pair<const char*, const char*> cases[] = {
      {"backend=fake,threads=0", "Backend demux has no worker thread"},
      {"a(backend=fake,threads=0),b(backend=fake,threads=0)", "Backend demux has no worker thread"},
      {"backend=fake,threads=-1", "threads=-1 for sub-backend [random] is out of range"},
      {"backend=fake,threads=100000", "threads=100000 for sub-backend [random] is out of range"},
      {"backend=fake,minimum-split-size=-1", "minimum-split-size=-1 must be 0 or more"},
      {"a(backend=fake),b(backend=nope)", "Unknown backend: nope"},
      {"a(backend=fake),b(backend=fake,format=2)", "Incompatible input formats, 1 vs 2"},
      {"a(backend=fake),b(backend=fake,fail=construct)", "fake failure"},
  };
  for (const auto& [options, message] : cases) {
    SCOPED_TRACE(options);
    // The workers of the first sub-backend are already running; they must be
    // stopped and joined (a hang or a leak shows here).
    EXPECT_THAT(ErrorOf([&] { MakeBackend("demux", options); }), HasSubstr(message));
  }
}

TEST(Demux, ErrorOnAWorkerIsThrownByEvaluate) {
  for (const char* fail : {"evaluate", "create"}) {
    SCOPED_TRACE(fail);
    auto network = MakeBackend("demux", std::string("backend=fake,threads=3,fail=") + fail);
    EXPECT_EQ(ErrorOf([&] { Evaluate(network.get(), 10); }), "fake failure");
    // The workers live on and serve the next batch.
    EXPECT_EQ(ErrorOf([&] { Evaluate(network.get(), 1); }), "fake failure");
  }
}

TEST(DemuxConcurrent, DestroyingTheNetworkFailsQueuedSlices) {
  const auto texts = testing::DestroyWhileABatchQueues(
      MakeBackend("demux", "backend=fake,gate=true,threads=1"), QueuedDemuxSlices);
  EXPECT_EQ(texts.evaluating, kNoException);
  EXPECT_EQ(texts.queued, "The demux backend was destroyed before the batch was evaluated.");
}

// Destroying a network whose workers wait for work ends every one of them;
// those that served batches first gave the random backend's values.
TEST(DemuxConcurrent, DestroyingAnIdleNetworkJoinsItsWorkers) {
  const testing::WorkerPoolCase cases[] = {
      {"a(backend=fake,threads=8),b(backend=fake,threads=8)", 16, 0},
      {"seed=3,threads=5", 5, 3},
      {"seed=3,backend=random,a(threads=3),b(threads=0)", 3, 3},
  };
  auto random = MakeBackend("random", "seed=3");
  for (const auto& c : cases) testing::ExpectWorkersEndWithTheNetwork("demux", c, random.get());
}

// Every sample of every batch, on every thread, equals the random backend's.
TEST(DemuxConcurrent, GivesTheRandomBackendsValues) {
  auto random = MakeBackend("random", "seed=3");
  const std::vector<int> sizes = {1, 2, 3, 7, 8, 9, 31, 64, 65, 200, 300};
  const std::string configs[] = {
      "seed=3,threads=1",
      "seed=3,threads=2",
      "seed=3,threads=3",
      "seed=3,threads=5",
      "seed=3,threads=8",
      "seed=3,threads=8,minimum-split-size=20",
      "seed=3,backend=random,a(threads=3),b(threads=1),c(threads=0)",
  };
  for (const auto& config : configs) {
    for (const int callers : {1, 3}) {
      SCOPED_TRACE(config + ", callers " + std::to_string(callers));
      auto network = MakeBackend("demux", config);
      EXPECT_EQ(MismatchesOfConcurrentCallers(network.get(), callers, sizes, random.get()), 0);
    }
  }
}

}  // namespace
}  // namespace vantal
