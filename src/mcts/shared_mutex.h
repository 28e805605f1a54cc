#pragma once

// The search's tree lock: a reader-writer lock that prefers writers (once a
// writer waits, new readers wait too), so the many short exclusive sections
// of the search (descents, backups) are never starved by the shared ones
// (statistics, prefetch). glibc's std::shared_mutex prefers readers, hence a
// lock of our own.
//
// The sections it guards last well under a microsecond, so waiters spin
// briefly and then yield instead of sleeping in the kernel: with a blocking
// lock most of a multi-threaded search's time went into futex wake-ups.
// Meets the SharedMutex requirements, so std::unique_lock and
// std::shared_lock work with it.

#include <atomic>
#include <cstdint>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vantal {

class WriterPreferringSharedMutex {
 public:
  WriterPreferringSharedMutex() = default;
  WriterPreferringSharedMutex(const WriterPreferringSharedMutex&) = delete;
  WriterPreferringSharedMutex& operator=(const WriterPreferringSharedMutex&) = delete;

  void lock() {
    // Claim the writer flag first (this also turns new readers away), then
    // wait for the readers inside to leave.
    for (int spins = 0;; ++spins) {
      bool expected = false;
      if (!writer_.load(std::memory_order_relaxed) &&
          writer_.compare_exchange_weak(expected, true, std::memory_order_seq_cst)) {
        break;
      }
      Pause(spins);
    }
    for (int spins = 0; readers_.load(std::memory_order_seq_cst) != 0; ++spins) Pause(spins);
  }
  bool try_lock() {
    bool expected = false;
    if (!writer_.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) return false;
    if (readers_.load(std::memory_order_seq_cst) == 0) return true;
    writer_.store(false, std::memory_order_release);
    return false;
  }
  void unlock() { writer_.store(false, std::memory_order_release); }

  void lock_shared() {
    for (int spins = 0;; ++spins) {
      if (!writer_.load(std::memory_order_relaxed)) {
        readers_.fetch_add(1, std::memory_order_seq_cst);
        if (!writer_.load(std::memory_order_seq_cst)) return;
        readers_.fetch_sub(1, std::memory_order_release);
      }
      Pause(spins);
    }
  }
  bool try_lock_shared() {
    if (writer_.load(std::memory_order_relaxed)) return false;
    readers_.fetch_add(1, std::memory_order_seq_cst);
    if (!writer_.load(std::memory_order_seq_cst)) return true;
    readers_.fetch_sub(1, std::memory_order_release);
    return false;
  }
  void unlock_shared() { readers_.fetch_sub(1, std::memory_order_release); }

 private:
  static void Pause(int spins) {
    if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }

  std::atomic<bool> writer_{false};
  std::atomic<int32_t> readers_{0};
};

}  // namespace vantal
