// The tree lock: exclusive against everyone, shared among readers, and a
// waiting writer keeps new readers out.

#include "mcts/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace vantal {
namespace {

TEST(SharedMutexConcurrent, AWaitingWriterKeepsNewReadersOut) {
  WriterPreferringSharedMutex mutex;
  mutex.lock_shared();
  EXPECT_TRUE(mutex.try_lock_shared());  // readers share
  mutex.unlock_shared();
  EXPECT_FALSE(mutex.try_lock());

  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::unique_lock<WriterPreferringSharedMutex> lock(mutex);
    written = true;
  });
  // Once the writer waits, a new reader is refused although only readers
  // hold the lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    if (mutex.try_lock_shared()) {
      mutex.unlock_shared();
      std::this_thread::yield();
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(written);
  mutex.unlock_shared();
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_TRUE(mutex.try_lock_shared());
  mutex.unlock_shared();
}

TEST(SharedMutexConcurrent, ExclusiveSectionsDoNotOverlap) {
  WriterPreferringSharedMutex mutex;
  int64_t counter = 0;  // guarded by the mutex
  std::atomic<int> readers_inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 3 == 0) {
          std::shared_lock<WriterPreferringSharedMutex> lock(mutex);
          readers_inside.fetch_add(1);
          volatile int64_t seen = counter;
          (void)seen;
          readers_inside.fetch_sub(1);
        } else {
          std::unique_lock<WriterPreferringSharedMutex> lock(mutex);
          if (readers_inside.load() != 0) overlap = true;
          ++counter;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlap);
  int64_t writes = 0;
  for (int t = 0; t < 6; ++t) {
    for (int i = 0; i < 2000; ++i) writes += (i + t) % 3 != 0;
  }
  EXPECT_EQ(counter, writes);
}

// Holds longer than a waiter spins, so waiters go to sleep and every release
// has sleepers to wake; threads that take the lock back to back, sections
// held briefly and readers mixed in. A lost wake-up leaves a thread asleep
// for ever and the test never ends.
TEST(SharedMutexConcurrent, EverySleepingWaiterGetsTheLock) {
  struct Case {
    const char* name;
    std::chrono::microseconds hold;
    bool with_readers;
  };
  for (const Case& c : {Case{"long holds", std::chrono::microseconds(20), false},
                        Case{"back to back", std::chrono::microseconds(0), false},
                        Case{"long holds and readers", std::chrono::microseconds(20), true}}) {
    SCOPED_TRACE(c.name);
    WriterPreferringSharedMutex mutex;
    int64_t counter = 0;  // guarded by the mutex
    constexpr int kThreads = 8;
    constexpr int kRounds = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          if (c.with_readers && (i + t) % 4 == 0) {
            std::shared_lock<WriterPreferringSharedMutex> lock(mutex);
            volatile int64_t seen = counter;
            (void)seen;
            continue;
          }
          std::unique_lock<WriterPreferringSharedMutex> lock(mutex);
          ++counter;
          if (c.hold.count() > 0) {
            const auto until = std::chrono::steady_clock::now() + c.hold;
            while (std::chrono::steady_clock::now() < until) {
            }
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    int64_t writes = 0;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kRounds; ++i) writes += !(c.with_readers && (i + t) % 4 == 0);
    }
    EXPECT_EQ(counter, writes);
  }
}

}  // namespace
}  // namespace vantal
