#pragma once

// Memory for the search tree: nodes, solid child arrays and edge arrays come
// from size-class pools, not from the general heap, so that expanding a node
// costs a few pointer moves and freeing a whole subtree (on the node
// releaser's thread) costs one pointer move per block.
//
// Thread rules: Allocate and Free may be called from any thread at once.
// Each thread keeps a small cache of free blocks per size class and trades
// whole batches of blocks with a shared stack under that class's mutex. Memory is
// never handed back to the operating system; freed blocks are reused.
//
// Under AddressSanitizer every block comes from the general heap instead, so
// that use-after-free and leaks of tree memory are reported.

#include <cstddef>
#include <cstdint>

namespace vantal {

class NodePool {
 public:
  // Blocks above this size come from the general heap (never used by the
  // tree: the largest request is a solid array of 255 nodes).
  static constexpr size_t kMaxPooledBytes = 32768;

  // Returns a block of at least `bytes` bytes, aligned to 16 bytes.
  static void* Allocate(size_t bytes);
  // Frees a block; `bytes` must be the size it was allocated with.
  static void Free(void* block, size_t bytes);

  // Blocks handed out and not yet freed, over all threads.
  static int64_t LiveBlocks();
  // Bytes reserved from the operating system for pooled blocks.
  static int64_t ReservedBytes();
};

}  // namespace vantal
