/*
 * Checks which values the cache keeps, which it evicts and when it frees them. Values count their
 * live instances, so a test can tell a value that has left the table from one that has been
 * destroyed; the two differ while a pin is held. Insertion order alone decides eviction, and a
 * lookup does not change it. Single-threaded cases with fixed numbers come first, then a resize
 * that runs out of memory, a random comparison with a simple model, and a run with many threads on
 * one cache.
 */
#include "mcts/lru_cache.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <list>
#include <map>
#include <new>
#include <random>
#include <thread>
#include <vector>

namespace vantal {
namespace {

// A value that counts its live instances, so tests see when the cache frees.
struct Tracked {
  // Atomic because the concurrent test creates and destroys values on several threads at once.
  static inline std::atomic<int> live{0};
  explicit Tracked(uint64_t v) : value(v) { ++live; }
  ~Tracked() { --live; }
  uint64_t value;
};

using Cache = LruCache<uint64_t, Tracked>;

std::unique_ptr<Tracked> Make(uint64_t v) { return std::make_unique<Tracked>(v); }

// The counter belongs to the whole process, so each test measures against its value at the start.
// TearDown runs after the test body has returned, when the body's local caches and pins are
// already gone, and so catches both leaks and double frees.
class LruCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { live_at_start_ = Tracked::live; }
  void TearDown() override { EXPECT_EQ(Tracked::live, live_at_start_); }
  int Live() const { return Tracked::live - live_at_start_; }
  int live_at_start_ = 0;
};

TEST(LruCacheBuckets, SlotsAreCapacityTimesOnePointThreeThreePlusOne) {
  // 128 * 1.33 = 170.24, cut to 170, plus 1 is 171. The added one means that even capacity 0 has a
  // bucket.
  EXPECT_EQ(Cache::BucketCountFor(128), 171u);
  EXPECT_EQ(Cache::BucketCountFor(5000000), 6650001u);
  EXPECT_EQ(Cache::BucketCountFor(0), 1u);
}

TEST_F(LruCacheTest, CapacityZeroStoresNothing) {
  Cache cache(0);
  // Put takes ownership even when it stores nothing, so the value is destroyed at once and the
  // live count returns to 0.
  cache.Put(1, Make(1));
  EXPECT_EQ(Live(), 0);
  EXPECT_FALSE(cache.FindAndPin(1));
  EXPECT_FALSE(cache.ContainsKey(1));
  EXPECT_EQ(cache.GetSize(), 0);
}

TEST_F(LruCacheTest, FullCacheEvictsTheFirstInserted) {
  Cache cache(4);
  // The fifth insertion finds four items in a cache of four and pushes out key 1, the oldest.
  for (uint64_t k = 1; k <= 5; ++k) cache.Put(k, Make(k * 10));
  EXPECT_EQ(cache.GetSize(), 4);
  EXPECT_EQ(Live(), 4);
  EXPECT_FALSE(cache.ContainsKey(1));
  for (uint64_t k = 2; k <= 5; ++k) {
    auto pin = cache.FindAndPin(k);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->value, k * 10);
  }
}

TEST_F(LruCacheTest, PinKeepsAnEvictedValueAliveUntilReleased) {
  Cache cache(3);
  cache.Put(7, Make(70));
  auto pin = cache.FindAndPin(7);
  // A lookup does not refresh the key: three more insertions evict it.
  for (uint64_t k = 100; k < 103; ++k) cache.Put(k, Make(k));
  EXPECT_FALSE(cache.ContainsKey(7));
  EXPECT_FALSE(cache.FindAndPin(7));
  EXPECT_EQ(cache.GetSize(), 3);
  // Three values in the table plus the evicted one, which is held by its pin alone. GetSize does
  // not count it.
  EXPECT_EQ(Live(), 4);
  EXPECT_EQ(pin->value, 70u);
  // The last holder lets go, and that frees the value.
  pin.Reset();
  EXPECT_EQ(Live(), 3);
}

TEST_F(LruCacheTest, PutOfPresentKeyReplacesAndMakesItNewest) {
  Cache cache(3);
  cache.Put(1, Make(1));
  cache.Put(2, Make(2));
  // Pins the value that the next Put replaces, so that old and new exist side by side.
  auto old_pin = cache.FindAndPin(1);
  cache.Put(1, Make(11));
  EXPECT_EQ(cache.GetSize(), 2);
  EXPECT_EQ(Live(), 3);  // The old value lives on through its pin.
  EXPECT_EQ(old_pin->value, 1u);
  // The temporary pin lasts until the end of the statement, so the value is read while still
  // pinned and no pin remains afterwards.
  EXPECT_EQ(cache.FindAndPin(1)->value, 11u);
  old_pin.Reset();
  EXPECT_EQ(Live(), 2);
  // Key 1 is now newer than key 2: two insertions evict 2 first, then 1.
  cache.Put(3, Make(3));
  // Key 3 filled the last of three places; this insertion is the one that evicts, and it takes key
  // 2.
  cache.Put(4, Make(4));
  EXPECT_FALSE(cache.ContainsKey(2));
  EXPECT_TRUE(cache.ContainsKey(1));
}

TEST_F(LruCacheTest, ResizeEvictsOldestAndRehashesTheRest) {
  Cache cache(100);
  for (uint64_t k = 0; k < 100; ++k) cache.Put(k, Make(k));
  cache.Resize(100);  // Same capacity: nothing changes.
  EXPECT_EQ(cache.GetSize(), 100);
  // Shrinking drops from the oldest end: of keys 0 to 99, the ten newest, 90 to 99, stay.
  cache.Resize(10);
  EXPECT_EQ(cache.GetCapacity(), 10);
  EXPECT_EQ(cache.GetSize(), 10);
  EXPECT_EQ(Live(), 10);
  for (uint64_t k = 0; k < 90; ++k) EXPECT_FALSE(cache.ContainsKey(k)) << k;
  for (uint64_t k = 90; k < 100; ++k) EXPECT_TRUE(cache.ContainsKey(k)) << k;
  // Growing changes the bucket count from 14 to 1331, so the surviving keys must be found again in
  // a new array.
  cache.Resize(1000);
  for (uint64_t k = 90; k < 100; ++k) EXPECT_EQ(cache.FindAndPin(k)->value, k);
  // Shrinking to zero frees everything, and the Put that follows behaves as in a cache built with
  // capacity 0.
  cache.Resize(0);
  EXPECT_EQ(cache.GetSize(), 0);
  EXPECT_EQ(Live(), 0);
  cache.Put(5, Make(5));
  EXPECT_EQ(Live(), 0);
}

// A bucket array that cannot be allocated leaves the cache as it was (its
// items, its capacity), so asking again tries again. Runs in a child process
// whose address space is capped; returns its exit status.
int ResizeBeyondTheAddressSpace() {
  // 2 GiB for both the soft and the hard limit. The shift is done in size_t because the result
  // does not fit a 32-bit int.
  const rlimit cap{size_t{2} << 30, size_t{2} << 30};
  // Each way to fail has its own exit status, 2 to 5, so the status tells which step went wrong.
  if (setrlimit(RLIMIT_AS, &cap) != 0) return 2;
  Cache cache(10);
  for (uint64_t k = 0; k < 10; ++k) cache.Put(k, Make(k));
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      cache.Resize(1 << 30);  // 1.43e9 buckets, 11 GB: more than the cap
      return 3;
    } catch (const std::bad_alloc&) {
    }
    // If the failed call had already recorded the new capacity, the second attempt would look like
    // a resize to the same size, do nothing and end in status 3.
    if (cache.GetCapacity() != 10 || cache.GetSize() != 10) return 4;
  }
  // The cache must still work after the failures: shrinking to 5 keeps keys 5 to 9.
  cache.Resize(5);
  return cache.GetSize() == 5 && cache.ContainsKey(9) ? 0 : 5;
}

TEST(LruCacheDeathTest, FailedResizeKeepsTheCacheAndTriesAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the cap allows";
#endif
  // This style runs the test program anew for the child instead of continuing from a bare fork,
  // which matters once other threads exist. The address space limit is set in the child alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(ResizeBeyondTheAddressSpace()), ::testing::ExitedWithCode(0), "");
}

TEST_F(LruCacheTest, ClearLeavesPinnedValuesReadable) {
  Cache cache(10);
  for (uint64_t k = 0; k < 5; ++k) cache.Put(k, Make(k));
  auto pin = cache.FindAndPin(3);
  // Two pins on one item: the value has to outlive the first release and go with the second.
  auto pin2 = cache.FindAndPin(3);
  cache.Clear();
  EXPECT_EQ(cache.GetSize(), 0);
  EXPECT_EQ(Live(), 1);
  EXPECT_EQ(pin->value, 3u);
  pin.Reset();
  EXPECT_EQ(Live(), 1);  // One pin still out.
  EXPECT_EQ(pin2->value, 3u);
  pin2.Reset();
  EXPECT_EQ(Live(), 0);
}

TEST_F(LruCacheTest, MovedPinReleasesOnce) {
  Cache cache(2);
  cache.Put(1, Make(1));
  auto pin = cache.FindAndPin(1);
  auto moved = std::move(pin);
  // Moving empties the source, so its destructor has nothing left to release.
  EXPECT_FALSE(pin);
  cache.Clear();
  EXPECT_EQ(Live(), 1);
  // Assigning an empty pin releases the one held before, as Reset would.
  moved = Cache::Pin();
  EXPECT_EQ(Live(), 0);
}

// Random operations against a plain model: a map from key to value and a
// list in insertion order (newest first).
TEST_F(LruCacheTest, MatchesReferenceModel) {
  // The fixed seed repeats the same operations on every run, so a failing step number can be
  // reproduced.
  std::mt19937_64 rng(12345);
  Cache cache(16);
  int capacity = 16;
  std::map<uint64_t, uint64_t> model;
  std::list<uint64_t> order;  // Newest at the front.
  auto evict_oldest = [&] {
    model.erase(order.back());
    order.pop_back();
  };
  std::vector<Cache::Pin> pins;
  uint64_t next_value = 1;
  for (int step = 0; step < 20000; ++step) {
    // Out of 100 steps, about 50 insert, 35 look up, 7 drop a pin, 5 resize, 1 clears and 2 test
    // for a key.
    const int op = static_cast<int>(rng() % 100);
    // With 40 keys and at most 23 places after a resize, both evictions and repeated keys are
    // frequent.
    const uint64_t key = rng() % 40;
    if (op < 50) {
      // Values are unique and start at 1, so a lookup that returns a replaced value is noticed,
      // and the check for values above zero at the end of the step holds.
      const uint64_t value = next_value++;
      cache.Put(key, Make(value));
      if (capacity > 0) {
        // A key already present leaves the model before room is made. Otherwise replacing it in a
        // full cache would evict another key as well.
        if (model.count(key)) {
          model.erase(key);
          order.remove(key);
        }
        // Room is made before the insertion, hence capacity - 1: with capacity 16 the model
        // shrinks to 15 and then grows back to 16.
        while (!order.empty() && static_cast<int>(order.size()) > std::max(capacity - 1, 0)) {
          evict_oldest();
        }
        model[key] = value;
        order.push_front(key);
      }
    } else if (op < 85) {
      auto pin = cache.FindAndPin(key);
      auto it = model.find(key);
      ASSERT_EQ(static_cast<bool>(pin), it != model.end()) << "step " << step;
      if (pin) {
        ASSERT_EQ(pin->value, it->second);
        // About a quarter of the hits stay pinned across later steps, so evictions, resizes and
        // clears meet items still in use.
        if (rng() % 4 == 0) pins.push_back(std::move(pin));
      }
    } else if (op < 92) {
      // The test for empty also keeps the remainder below from dividing by zero.
      if (!pins.empty()) pins.erase(pins.begin() + static_cast<long>(rng() % pins.size()));
    } else if (op < 97) {
      // Capacities run from 0 to 23, so the cache is sometimes switched off altogether.
      capacity = static_cast<int>(rng() % 24);
      cache.Resize(capacity);
      while (!order.empty() && static_cast<int>(order.size()) > capacity) evict_oldest();
    } else if (op < 98) {
      cache.Clear();
      model.clear();
      order.clear();
    } else {
      ASSERT_EQ(cache.ContainsKey(key), model.count(key) == 1);
    }
    ASSERT_EQ(cache.GetSize(), static_cast<int>(model.size())) << "step " << step;
    // Every pinned value is still readable and unchanged.
    for (auto& pin : pins) ASSERT_GT(pin->value, 0u);
  }
  // Pinned values would survive Clear, so the pins have to go before the live count can reach
  // zero.
  pins.clear();
  cache.Clear();
  EXPECT_EQ(Live(), 0);
}

// Many threads insert, look up, pin, resize and clear one cache at once.
// Values encode their key, so a lookup can check what it got.
TEST(LruCacheConcurrent, ManyThreadsShareOneCache) {
  const int live_at_start = Tracked::live;
  {
    // The inner scope destroys the cache before the live count is compared at the end.
    Cache cache(256);
    constexpr int kThreads = 8;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop goes on changing it; it also seeds
      // the generator, so the threads follow different sequences.
      threads.emplace_back([&, t] {
        std::mt19937_64 rng(t);
        std::vector<Cache::Pin> held;
        for (int i = 0; i < 20000; ++i) {
          const uint64_t key = rng() % 1024;
          const int op = static_cast<int>(rng() % 1000);
          if (op < 400) {
            cache.Put(key, Make(key * 3 + 1));
          } else if (op < 990) {
            auto pin = cache.FindAndPin(key);
            // Key 5 always carries 5 * 3 + 1 = 16, whichever thread stored it, so replacing a
            // value cannot cause a false mismatch.
            if (pin && pin->value != key * 3 + 1) ++mismatches;
            if (pin && held.size() < 16) held.push_back(std::move(pin));
            // Dropping all 16 at once releases many pins together, some of them on items already
            // evicted.
            if (held.size() >= 16) held.clear();
          } else if (op < 997) {
            cache.Resize(static_cast<int32_t>(rng() % 512));
          } else {
            cache.Clear();
          }
          // The cache starts at 256 and is resized to at most 511, so a size above 512 can never
          // be right.
          if (cache.GetSize() > 512) ++mismatches;
        }
        for (auto& pin : held) {
          // The key is no longer known here, but key * 3 + 1 leaves remainder 1 for each key,
          // which is enough to spot a value that was overwritten.
          if (pin->value % 3 != 1) ++mismatches;
        }
      });
    }
    // The threads use the cache by reference, so they must end before it goes out of scope. Their
    // held pins are released as they finish.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, 0);
  }
  EXPECT_EQ(Tracked::live, live_at_start);
}

}  // namespace
}  // namespace vantal
