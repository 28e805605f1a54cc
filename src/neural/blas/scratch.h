#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace vantal::blas {

// Allocator for the forward pass's large scratch buffers: blocks of 2 MiB
// and more are 2 MiB-aligned and offered to the kernel as transparent huge
// pages, which saves most page faults on every evaluation and most TLB
// misses in the strided matrix products. Smaller blocks come from new.
template <class T>
struct ScratchAllocator {
  using value_type = T;
  static constexpr size_t kHugePage = size_t{2} << 20;

  ScratchAllocator() = default;
  template <class U>
  ScratchAllocator(const ScratchAllocator<U>&) {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes));
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = nullptr;
    if (posix_memalign(&p, kHugePage, rounded) != 0) throw std::bad_alloc();
    madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
    return static_cast<T*>(p);
  }

  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kHugePage) {
      ::operator delete(p);
    } else {
      free(p);
    }
  }

  template <class U>
  bool operator==(const ScratchAllocator<U>&) const {
    return true;
  }
};

// A zero-filled float buffer of the forward pass.
using ScratchVector = std::vector<float, ScratchAllocator<float>>;

}  // namespace vantal::blas
