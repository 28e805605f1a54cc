// The work queue of the wrapper backends' worker pools: every item served
// once, several taken at once, and a shutdown that lets busy workers finish,
// fails what is left and refuses new work.

#include "neural/work_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <latch>
#include <thread>
#include <vector>

namespace vantal {
namespace {

TEST(WorkQueue, EveryItemIsServedOnceBySomeWorker) {
  constexpr int kItems = 500;
  std::vector<std::atomic<int>> served(kItems);
  {
    WorkQueue<int> queue("Test");
    for (int w = 0; w < 4; ++w) {
      queue.StartWorker([&] {
        int item;
        while (queue.Pop(&item)) served[item].fetch_add(1);
      });
    }
    EXPECT_EQ(queue.WorkerCount(), 4);
    std::vector<std::thread> callers;
    for (int t = 0; t < 2; ++t) {
      callers.emplace_back([&, t] {
        for (int i = t; i < kItems; i += 2) EXPECT_TRUE(queue.Push(i));
      });
    }
    for (auto& caller : callers) caller.join();
    while (queue.Size() > 0) std::this_thread::yield();
    queue.Shutdown(nullptr);
  }
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(served[i].load(), 1) << i;
}

TEST(WorkQueue, ShutdownLetsTheBusyWorkerFinishAndFailsTheRest) {
  // The worker is released step by step, so the test decides what is queued
  // when.
  std::latch started(1), release(1);
  std::vector<int> done;  // written by the worker, read after the join
  std::vector<int> failed;
  WorkQueue<int> queue("Test");
  queue.StartWorker([&] {
    int item;
    while (queue.Pop(&item)) {
      started.count_down();
      release.wait();
      done.push_back(item);
    }
  });
  ASSERT_TRUE(queue.Push(1));
  started.wait();  // the worker holds item 1
  ASSERT_TRUE(queue.Push(2, 3));
  EXPECT_EQ(queue.Size(), 3);
  std::thread stopper([&] { queue.Shutdown([&](int& item) { failed.push_back(item); }); });
  // Release the worker only once the queue is closed: until then every probe
  // (0) is queued behind the 2s and fails with them.
  while (queue.Push(0)) std::this_thread::yield();
  release.count_down();
  stopper.join();
  EXPECT_EQ(done, std::vector<int>{1});
  ASSERT_GE(failed.size(), 3u);
  EXPECT_EQ(std::vector<int>(failed.begin(), failed.begin() + 3), (std::vector<int>{2, 2, 2}));
  EXPECT_EQ(std::count(failed.begin(), failed.end(), 0), static_cast<long>(failed.size()) - 3);
  EXPECT_FALSE(queue.Push(3));
  EXPECT_EQ(queue.Size(), 0);
  const size_t failed_before = failed.size();
  queue.Shutdown([&](int& item) { failed.push_back(item); });  // nothing more
  EXPECT_EQ(failed.size(), failed_before);
}

TEST(WorkQueue, PopWithTakesSeveralItemsUnderOneLock) {
  std::latch queued(1);
  std::vector<std::vector<int>> batches;
  WorkQueue<int> queue("Test");
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(queue.Push(i));
  queue.StartWorker([&] {
    while (queue.PopWith([&](std::deque<int>& items) {
      std::vector<int> batch;
      while (!items.empty() && batch.size() < 2) {
        batch.push_back(items.front());
        items.pop_front();
      }
      batches.push_back(batch);
      if (batches.size() == 3) queued.count_down();
    })) {
    }
  });
  queued.wait();
  queue.Shutdown(nullptr);
  EXPECT_EQ(batches, (std::vector<std::vector<int>>{{1, 2}, {3, 4}, {5}}));
}

}  // namespace
}  // namespace vantal
