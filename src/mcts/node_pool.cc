#include "mcts/node_pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define ZQ4_NODE_POOL_USES_HEAP 1
#endif

namespace vantal {
namespace {

std::atomic<int64_t> live_blocks{0};
std::atomic<int64_t> reserved_bytes{0};

#ifndef ZQ4_NODE_POOL_USES_HEAP

// Size classes: 16-byte steps up to 256, then four steps per doubling up to
// kMaxPooledBytes.
constexpr size_t kNumClasses = 16 + 4 * 7;

constexpr std::array<uint32_t, kNumClasses> MakeClassSizes() {
  std::array<uint32_t, kNumClasses> sizes{};
  size_t i = 0;
  for (uint32_t s = 16; s <= 256; s += 16) sizes[i++] = s;
  for (uint32_t base = 256; base < NodePool::kMaxPooledBytes; base *= 2) {
    for (uint32_t step = 1; step <= 4; ++step) sizes[i++] = base + base * step / 4;
  }
  return sizes;
}
constexpr auto kClassSizes = MakeClassSizes();
static_assert(kClassSizes.back() == NodePool::kMaxPooledBytes);

// Class index for every request size in 16-byte units.
struct ClassTable {
  std::array<uint8_t, NodePool::kMaxPooledBytes / 16 + 1> index{};
  constexpr ClassTable() {
    size_t c = 0;
    for (size_t units = 0; units < index.size(); ++units) {
      while (kClassSizes[c] < units * 16) ++c;
      index[units] = static_cast<uint8_t>(c);
    }
  }
};
constexpr ClassTable kClassTable;

size_t ClassOf(size_t bytes) { return kClassTable.index[(bytes + 15) / 16]; }

struct FreeBlock {
  FreeBlock* next;
};

// A list of free blocks (null-terminated) and its length.
struct Batch {
  FreeBlock* head = nullptr;
  uint32_t count = 0;
};

// How many blocks a thread takes from, or gives back to, the shared lists.
constexpr uint32_t kBatch = 64;
constexpr size_t kChunkBytes = 256 * 1024;

// Free blocks go back and forth between a thread and the shared lists as
// whole batches, so neither side ever walks a list to split it: a walk
// through blocks freed long ago is a chain of cache misses.
struct SharedClass {
  std::mutex mutex;
  std::vector<Batch> batches;  // free batches, most recently given back last
  // The part of the newest chunk no block has been carved from yet: new
  // blocks are carved a batch at a time, so memory is first touched when it
  // is about to be used.
  std::byte* carve = nullptr;
  std::byte* carve_end = nullptr;
  std::vector<std::unique_ptr<std::byte[]>> chunks;
};

// Never destroyed: blocks may be freed by static destructors at exit (the
// node releaser frees what is still queued then).
SharedClass* Shared() {
  static auto* shared = new SharedClass[kNumClasses];
  return shared;
}

// A batch of free blocks of class c: one given back earlier, or up to kBatch
// new ones carved from the newest chunk (a new chunk when it is used up).
Batch TakeBatch(size_t c) {
  SharedClass& shared = Shared()[c];
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (!shared.batches.empty()) {
    const Batch batch = shared.batches.back();
    shared.batches.pop_back();
    return batch;
  }
  const size_t size = kClassSizes[c];
  if (shared.carve == shared.carve_end) {
    const size_t count = std::max<size_t>(kChunkBytes / size, 2 * kBatch);
    auto chunk = std::make_unique_for_overwrite<std::byte[]>(size * count);
    shared.carve = chunk.get();
    shared.carve_end = chunk.get() + size * count;
    reserved_bytes.fetch_add(static_cast<int64_t>(size * count), std::memory_order_relaxed);
    shared.chunks.push_back(std::move(chunk));
  }
  const auto count = static_cast<uint32_t>(
      std::min<size_t>(kBatch, static_cast<size_t>(shared.carve_end - shared.carve) / size));
  Batch batch{reinterpret_cast<FreeBlock*>(shared.carve), count};
  for (uint32_t i = 0; i < count; ++i) {
    auto* block = reinterpret_cast<FreeBlock*>(shared.carve + i * size);
    block->next =
        i + 1 < count ? reinterpret_cast<FreeBlock*>(shared.carve + (i + 1) * size) : nullptr;
  }
  shared.carve += count * size;
  return batch;
}

void GiveBack(size_t c, Batch batch) {
  if (batch.head == nullptr) return;
  SharedClass& shared = Shared()[c];
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.batches.push_back(batch);
}

// A thread's own free blocks of one class: the list it allocates from, and
// one full batch kept in reserve so that a thread that frees and allocates
// around a batch boundary does not trade with the shared lists every time.
struct LocalClass {
  Batch current;
  FreeBlock* full;  // exactly kBatch blocks, or null
};

// Trivially destructible on purpose: it stays usable after the thread's exit
// handler below has run.
struct LocalCache {
  LocalClass classes[kNumClasses];
  bool exiting;
};
thread_local LocalCache local_cache{};

// Gives a thread's cached blocks back when the thread ends; frees made on the
// thread after that go straight to the shared lists.
struct LocalCacheFlusher {
  bool active = false;
  ~LocalCacheFlusher() {
    LocalCache& cache = local_cache;
    cache.exiting = true;
    for (size_t c = 0; c < kNumClasses; ++c) {
      LocalClass& local = cache.classes[c];
      GiveBack(c, local.current);
      GiveBack(c, Batch{local.full, kBatch});
      local = LocalClass{};
    }
  }
};
thread_local LocalCacheFlusher local_flusher;

#endif  // ZQ4_NODE_POOL_USES_HEAP

}  // namespace

void* NodePool::Allocate(size_t bytes) {
  live_blocks.fetch_add(1, std::memory_order_relaxed);
#ifdef ZQ4_NODE_POOL_USES_HEAP
  return ::operator new(bytes);
#else
  if (bytes > kMaxPooledBytes) return ::operator new(bytes);
  const size_t c = ClassOf(bytes);
  LocalClass& local = local_cache.classes[c];
  if (local.current.head == nullptr) {
    if (local.full != nullptr) {
      local.current = Batch{std::exchange(local.full, nullptr), kBatch};
    } else {
      local_flusher.active = true;  // Registers the exit handler of this thread.
      local.current = TakeBatch(c);
    }
  }
  FreeBlock* block = local.current.head;
  local.current.head = block->next;
  --local.current.count;
  // A free block is usually cold (freed long ago, often by another thread):
  // fetching the next one now hides that miss from the next allocation.
  __builtin_prefetch(local.current.head, 1);
  return block;
#endif
}

void NodePool::Free(void* block, size_t bytes) {
  if (block == nullptr) return;
  live_blocks.fetch_sub(1, std::memory_order_relaxed);
#ifdef ZQ4_NODE_POOL_USES_HEAP
  (void)bytes;
  ::operator delete(block);
#else
  if (bytes > kMaxPooledBytes) {
    ::operator delete(block);
    return;
  }
  const size_t c = ClassOf(bytes);
  auto* freed = static_cast<FreeBlock*>(block);
  LocalCache& cache = local_cache;
  if (cache.exiting) {
    freed->next = nullptr;
    GiveBack(c, Batch{freed, 1});
    return;
  }
  LocalClass& local = cache.classes[c];
  // A thread that holds blocks registers its exit handler.
  if (local.current.count == 0) local_flusher.active = true;
  freed->next = local.current.head;
  local.current.head = freed;
  if (++local.current.count == kBatch) {
    if (local.full != nullptr) GiveBack(c, Batch{local.full, kBatch});
    local.full = std::exchange(local.current, Batch{}).head;
  }
#endif
}

int64_t NodePool::LiveBlocks() { return live_blocks.load(std::memory_order_relaxed); }
int64_t NodePool::ReservedBytes() { return reserved_bytes.load(std::memory_order_relaxed); }

}  // namespace vantal
