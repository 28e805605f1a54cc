#pragma once

// A bounded, thread-safe hash table that evicts the item inserted longest ago
// and lets readers pin a value so that it outlives its eviction.
//
// Thread rules: every member may be called from any thread at any time; one
// mutex guards the table, both lists and every pin count. GetCapacity() and
// the capacity-0 fast paths read the atomic capacity without the mutex. A
// pinned value is read without the mutex: it never changes after Put() and
// the pin keeps it alive. Every pin must be released before the cache dies.

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vantal {

template <class K, class V>
class LruCache;

// The cache's mutex: its critical sections are a few hundred instructions,
// so a waiter spins briefly before it sleeps; with many searches sharing one
// cache, sleeping and waking on every contended access costs more than the
// work it guards.
class CacheMutex {
 public:
  void lock() {
    for (int i = 0; i < 200; ++i) {
      if (mutex_.try_lock()) return;
      __builtin_ia32_pause();
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// A value found in the cache, kept alive until the pin is destroyed.
template <class K, class V>
class LruCachePin {
 public:
  LruCachePin() = default;
  LruCachePin(LruCache<K, V>* cache, K key, V* value) : cache_(cache), key_(key), value_(value) {}
  LruCachePin(LruCachePin&& other) noexcept { *this = std::move(other); }
  LruCachePin& operator=(LruCachePin&& other) noexcept {
    if (this != &other) {
      Reset();
      cache_ = other.cache_;
      key_ = other.key_;
      value_ = other.value_;
      other.value_ = nullptr;
    }
    return *this;
  }
  LruCachePin(const LruCachePin&) = delete;
  LruCachePin& operator=(const LruCachePin&) = delete;
  ~LruCachePin() { Reset(); }

  // Releases the pin now; afterwards the pin is empty.
  void Reset() {
    if (value_ != nullptr) cache_->Release(key_, value_);
    value_ = nullptr;
  }

  explicit operator bool() const { return value_ != nullptr; }
  const V* value() const { return value_; }
  const V* operator->() const { return value_; }
  const V& operator*() const { return *value_; }

 private:
  LruCache<K, V>* cache_ = nullptr;
  K key_{};
  V* value_ = nullptr;
};

template <class K, class V>
class LruCache {
 public:
  using Pin = LruCachePin<K, V>;

  explicit LruCache(int32_t capacity = 128)
      : capacity_(capacity), buckets_(BucketCountFor(capacity), nullptr) {
    PublishBuckets();
  }

  ~LruCache() {
    Item* unlinked = nullptr;
    while (oldest_ != nullptr && size_ > 0) EvictOne(oldest_, &unlinked);
    FreeItems(unlinked);
    // Items still pinned break the contract above; free them anyway so that
    // nothing leaks (their pins must not be used any more).
    assert(evicted_ == nullptr);
    while (evicted_ != nullptr) {
      Item* next = evicted_->next;
      delete evicted_;
      evicted_ = next;
    }
  }

  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // Stores the value under the key, replacing an item with an equal key and
  // evicting the oldest items to keep within the capacity. The new item is
  // made and the evicted ones are freed outside the mutex, which every
  // thread of every search that shares the cache contends for.
  void Put(K key, std::unique_ptr<V> value) {
    if (capacity_.load(std::memory_order_relaxed) == 0) return;
    auto fresh = std::make_unique<Item>(Item{key, std::move(value), 0, nullptr, nullptr, nullptr});
    Item* unlinked = nullptr;
    {
      std::lock_guard<CacheMutex> lock(mutex_);
      const int32_t capacity = capacity_.load(std::memory_order_relaxed);
      if (capacity == 0) return;  // Turned off since the test above.
      Item** bucket = &buckets_[BucketOf(key)];
      for (Item* item = *bucket; item != nullptr; item = item->next) {
        if (item->key == key) {
          EvictOne(item, &unlinked);
          break;
        }
      }
      while (oldest_ != nullptr && size_ > std::max(capacity - 1, 0)) EvictOne(oldest_, &unlinked);
      ++size_;
      Item* item = fresh.release();
      item->next = *bucket;
      item->following = newest_;
      *bucket = item;
      if (newest_ != nullptr) newest_->previous = item;
      newest_ = item;
      if (oldest_ == nullptr) oldest_ = item;
    }
    FreeItems(unlinked);
  }

  // Starts loading the key's bucket into the processor's cache, without the
  // mutex, for a FindAndPin or Put of the key soon after: the bucket array is
  // far larger than the caches, so that lookup would wait for memory. Reads
  // nothing else and never faults (a Resize at the same time makes it useless,
  // not wrong).
  void Prefetch(K key) const {
    const size_t count = bucket_count_.load(std::memory_order_relaxed);
    if (count == 0 || capacity_.load(std::memory_order_relaxed) == 0) return;
    __builtin_prefetch(bucket_data_.load(std::memory_order_relaxed) + Fnv1a(key) % count);
  }

  // The value stored under the key, pinned; an empty pin when there is none.
  // Does not change the eviction order.
  LruCachePin<K, V> FindAndPin(K key) {
    if (capacity_.load(std::memory_order_relaxed) == 0) return {};
    std::lock_guard<CacheMutex> lock(mutex_);
    for (Item* item = buckets_[BucketOf(key)]; item != nullptr; item = item->next) {
      if (item->key == key) {
        ++item->pins;
        return LruCachePin<K, V>(this, key, item->value.get());
      }
    }
    return {};
  }

  bool ContainsKey(K key) {
    if (capacity_.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard<CacheMutex> lock(mutex_);
    for (Item* item = buckets_[BucketOf(key)]; item != nullptr; item = item->next) {
      if (item->key == key) return true;
    }
    return false;
  }

  // Takes back one pin of the item holding exactly this value.
  void Release(K key, V* value) {
    std::lock_guard<CacheMutex> lock(mutex_);
    for (Item** link = &evicted_; *link != nullptr; link = &(*link)->next) {
      Item* item = *link;
      if (item->key == key && item->value.get() == value) {
        if (--item->pins == 0) {
          *link = item->next;
          delete item;
        }
        return;
      }
    }
    for (Item* item = buckets_[BucketOf(key)]; item != nullptr; item = item->next) {
      if (item->key == key && item->value.get() == value) {
        --item->pins;
        return;
      }
    }
  }

  // Sets a new capacity, evicting the oldest items that no longer fit. When
  // the new bucket array cannot be allocated (std::bad_alloc) the cache is
  // left as it was, so a later call tries again.
  void Resize(int32_t capacity) {
    Item* unlinked = nullptr;
    {
      std::lock_guard<CacheMutex> lock(mutex_);
      ResizeLocked(capacity, &unlinked);
    }
    FreeItems(unlinked);
  }

  // Evicts every item; pinned ones stay readable until released.
  void Clear() {
    Item* unlinked = nullptr;
    {
      std::lock_guard<CacheMutex> lock(mutex_);
      while (oldest_ != nullptr && size_ > 0) EvictOne(oldest_, &unlinked);
    }
    FreeItems(unlinked);
  }

  int32_t GetSize() {
    std::lock_guard<CacheMutex> lock(mutex_);
    return size_;
  }
  int32_t GetCapacity() const { return capacity_.load(std::memory_order_relaxed); }

  // Number of bucket slots for a capacity: floor(capacity * 1.33 + 1).
  static size_t BucketCountFor(int32_t capacity) {
    return static_cast<size_t>(std::max(0, capacity) * 1.33 + 1);
  }

 private:
  struct Item {
    K key;
    std::unique_ptr<V> value;
    int32_t pins;
    Item* next;       // Bucket chain, the evicted list, or a list to free.
    Item* previous;   // Toward the newest end of the recency list.
    Item* following;  // Toward the oldest end.
  };

  // Mutex held.
  void ResizeLocked(int32_t capacity, Item** unlinked) {
    if (capacity == capacity_.load(std::memory_order_relaxed)) return;
    std::vector<Item*> buckets(BucketCountFor(capacity), nullptr);
    while (oldest_ != nullptr && size_ > std::max(0, capacity)) EvictOne(oldest_, unlinked);
    capacity_.store(capacity, std::memory_order_relaxed);
    if (size_ != 0) {
      for (Item* head : buckets_) {
        for (Item* item = head; item != nullptr;) {
          Item* next = item->next;
          Item*& bucket = buckets[Fnv1a(item->key) % buckets.size()];
          item->next = bucket;
          bucket = item;
          item = next;
        }
      }
    }
    buckets_.swap(buckets);
    PublishBuckets();
  }

  // FNV-1a over the key's bytes, least significant first.
  static uint64_t Fnv1a(K key) {
    uint64_t bits = static_cast<uint64_t>(key);
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < sizeof(K); ++i) {
      hash ^= (bits >> (8 * i)) & 0xFF;
      hash *= 0x100000001b3ULL;
    }
    return hash;
  }
  size_t BucketOf(K key) const { return Fnv1a(key) % buckets_.size(); }
  // Mutex held (or the cache being built): the bucket array as Prefetch sees it.
  void PublishBuckets() {
    bucket_data_.store(buckets_.data(), std::memory_order_relaxed);
    bucket_count_.store(buckets_.size(), std::memory_order_relaxed);
  }

  // Frees a list of items chained by `next`.
  static void FreeItems(Item* list) {
    while (list != nullptr) {
      Item* next = list->next;
      delete list;
      list = next;
    }
  }

  // Mutex held. Unpinned items go to *unlinked for the caller to free after
  // releasing the mutex; pinned ones move to the evicted list.
  void EvictOne(Item* item, Item** unlinked) {
    --size_;
    if (item->previous != nullptr) {
      item->previous->following = item->following;
    } else {
      newest_ = item->following;
    }
    if (item->following != nullptr) {
      item->following->previous = item->previous;
    } else {
      oldest_ = item->previous;
    }
    for (Item** link = &buckets_[BucketOf(item->key)]; *link != nullptr; link = &(*link)->next) {
      if (*link == item) {
        *link = item->next;
        break;
      }
    }
    if (item->pins != 0) {
      item->next = evicted_;
      evicted_ = item;
    } else {
      item->next = *unlinked;
      *unlinked = item;
    }
  }

  std::atomic<int32_t> capacity_;
  int32_t size_ = 0;
  Item* newest_ = nullptr;
  Item* oldest_ = nullptr;
  Item* evicted_ = nullptr;
  std::vector<Item*> buckets_;
  // Copies of the bucket array's place and length for Prefetch, which reads
  // them without the mutex.
  std::atomic<Item**> bucket_data_{nullptr};
  std::atomic<size_t> bucket_count_{0};
  CacheMutex mutex_;
};

}  // namespace vantal
