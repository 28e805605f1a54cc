#include "mcts/node_pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>
#include <new>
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

// How many blocks a thread takes from, or gives back to, the shared list.
constexpr uint32_t kBatch = 64;
constexpr size_t kChunkBytes = 256 * 1024;

struct SharedClass {
  std::mutex mutex;
  FreeBlock* head = nullptr;
  std::vector<std::unique_ptr<std::byte[]>> chunks;
};

// Never destroyed: blocks may be freed by static destructors at exit (the
// node releaser frees what is still queued then).
SharedClass* Shared() {
  static auto* shared = new SharedClass[kNumClasses];
  return shared;
}

// Detaches up to n blocks from the front of a list; returns the first and
// leaves the rest in *head.
FreeBlock* TakeFront(FreeBlock** head, uint32_t n, uint32_t* taken) {
  FreeBlock* first = *head;
  FreeBlock* last = nullptr;
  uint32_t count = 0;
  for (FreeBlock* b = first; b != nullptr && count < n; b = b->next) {
    last = b;
    ++count;
  }
  if (last != nullptr) {
    *head = last->next;
    last->next = nullptr;
  }
  *taken = count;
  return count ? first : nullptr;
}

// Moves a batch of free blocks of class c into *list, carving a new chunk
// when the shared list is empty.
uint32_t Refill(size_t c, FreeBlock** list) {
  SharedClass& shared = Shared()[c];
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.head == nullptr) {
    const size_t size = kClassSizes[c];
    const size_t count = std::max<size_t>(kChunkBytes / size, 2 * kBatch);
    auto chunk = std::make_unique_for_overwrite<std::byte[]>(size * count);
    for (size_t i = count; i-- > 0;) {
      auto* block = reinterpret_cast<FreeBlock*>(chunk.get() + i * size);
      block->next = shared.head;
      shared.head = block;
    }
    reserved_bytes.fetch_add(static_cast<int64_t>(size * count), std::memory_order_relaxed);
    shared.chunks.push_back(std::move(chunk));
  }
  uint32_t taken = 0;
  *list = TakeFront(&shared.head, kBatch, &taken);
  return taken;
}

void GiveBack(size_t c, FreeBlock* first, FreeBlock* last) {
  SharedClass& shared = Shared()[c];
  std::lock_guard<std::mutex> lock(shared.mutex);
  last->next = shared.head;
  shared.head = first;
}

// A thread's own free blocks. Trivially destructible on purpose: it stays
// usable after the thread's exit handler below has run.
struct LocalCache {
  FreeBlock* head[kNumClasses];
  uint32_t count[kNumClasses];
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
      if (cache.head[c] == nullptr) continue;
      FreeBlock* last = cache.head[c];
      while (last->next != nullptr) last = last->next;
      GiveBack(c, cache.head[c], last);
      cache.head[c] = nullptr;
      cache.count[c] = 0;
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
  LocalCache& cache = local_cache;
  if (cache.head[c] == nullptr) {
    local_flusher.active = true;  // Registers the exit handler of this thread.
    cache.count[c] = Refill(c, &cache.head[c]);
  }
  FreeBlock* block = cache.head[c];
  cache.head[c] = block->next;
  --cache.count[c];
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
    GiveBack(c, freed, freed);
    return;
  }
  freed->next = cache.head[c];
  cache.head[c] = freed;
  if (++cache.count[c] >= 2 * kBatch) {
    local_flusher.active = true;
    uint32_t taken = 0;
    FreeBlock* first = TakeFront(&cache.head[c], kBatch, &taken);
    cache.count[c] -= taken;
    FreeBlock* last = first;
    while (last->next != nullptr) last = last->next;
    GiveBack(c, first, last);
  }
#endif
}

int64_t NodePool::LiveBlocks() { return live_blocks.load(std::memory_order_relaxed); }
int64_t NodePool::ReservedBytes() { return reserved_bytes.load(std::memory_order_relaxed); }

}  // namespace vantal
