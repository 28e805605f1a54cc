#pragma once

// The search's tree lock: a reader-writer lock that prefers writers (once a
// writer waits, new readers wait too), so the many short exclusive sections
// of the search (descents, backups) are never starved by the shared ones
// (statistics, prefetch). glibc's std::shared_mutex prefers readers, hence a
// lock of our own.
//
// The sections it guards last well under a microsecond, so a waiter spins
// briefly first (a kernel wake-up costs more than most waits); one that is
// still waiting then sleeps in the kernel (a futex) until the lock is released,
// so waiting threads burn no processor time. Releases wake sleepers only
// when there are any, so an uncontended lock makes no system calls.
// Meets the SharedMutex requirements, so std::unique_lock and
// std::shared_lock work with it.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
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
      uint32_t expected = 0;
      if (!writer_.load(std::memory_order_relaxed) &&
          writer_.compare_exchange_weak(expected, 1, std::memory_order_seq_cst)) {
        break;
      }
      if (spins < kSpins) {
        Pause();
      } else {
        SleepWhile(writer_, 1);
      }
    }
    for (int spins = 0;; ++spins) {
      const uint32_t readers = readers_.load(std::memory_order_seq_cst);
      if (readers == 0) break;
      if (spins < kSpins) {
        Pause();
      } else {
        SleepWhile(readers_, readers);
      }
    }
  }
  bool try_lock() {
    uint32_t expected = 0;
    if (!writer_.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) return false;
    if (readers_.load(std::memory_order_seq_cst) == 0) return true;
    ReleaseWriter();
    return false;
  }
  void unlock() { ReleaseWriter(); }

  void lock_shared() {
    for (int spins = 0;; ++spins) {
      if (!writer_.load(std::memory_order_relaxed)) {
        readers_.fetch_add(1, std::memory_order_seq_cst);
        if (!writer_.load(std::memory_order_seq_cst)) return;
        ReleaseReader();
      }
      if (spins < kSpins) {
        Pause();
      } else {
        SleepWhile(writer_, 1);
      }
    }
  }
  bool try_lock_shared() {
    if (writer_.load(std::memory_order_relaxed)) return false;
    readers_.fetch_add(1, std::memory_order_seq_cst);
    if (!writer_.load(std::memory_order_seq_cst)) return true;
    ReleaseReader();
    return false;
  }
  void unlock_shared() { ReleaseReader(); }

 private:
  static constexpr int kSpins = 128;

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
  }

  // Sleeps until `word` no longer holds `value` (or a spurious wake-up).
  // Counting the sleeper before the last look at the word and a release's
  // store before its look at the count (both sequentially consistent) means
  // a release either sees the sleeper or its store is seen, so no wake-up is
  // lost.
  void SleepWhile(std::atomic<uint32_t>& word, uint32_t value) {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (word.load(std::memory_order_seq_cst) == value) FutexWait(word, value);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

  void ReleaseWriter() {
    writer_.store(0, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) FutexWakeAll(writer_);
  }

  void ReleaseReader() {
    // Only the last reader out can let a waiting writer in.
    if (readers_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        sleepers_.load(std::memory_order_seq_cst) > 0) {
      FutexWakeAll(readers_);
    }
  }

  // The kernel's wait on a 32-bit word: returns at once when the word no
  // longer holds `value`, else when woken (or interrupted).
  static void FutexWait(std::atomic<uint32_t>& word, uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
            nullptr, 0);
  }
  static void FutexWakeAll(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
  }

  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                std::atomic<uint32_t>::is_always_lock_free);
  std::atomic<uint32_t> writer_{0};   // 1 while a writer holds or claims the lock
  std::atomic<uint32_t> readers_{0};  // readers inside (or about to back off)
  std::atomic<int32_t> sleepers_{0};  // threads in SleepWhile
};

}  // namespace vantal
