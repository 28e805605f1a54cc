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
// so waiting threads burn no processor time. A writer's release wakes one
// sleeping writer when there is one (only one can take the lock, and waking
// them all would send the rest straight back to sleep), else every sleeping
// reader. Releases wake sleepers only when there are any, so an uncontended
// lock makes no system calls.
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
        SleepWhile(writer_, 1, kWriterWaits, writer_sleepers_);
      }
    }
    for (int spins = 0;; ++spins) {
      const uint32_t readers = readers_.load(std::memory_order_seq_cst);
      if (readers == 0) break;
      if (spins < kSpins) {
        Pause();
      } else {
        SleepWhile(readers_, readers, kDrainWaits, drain_sleepers_);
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
        SleepWhile(writer_, 1, kReaderWaits, reader_sleepers_);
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

  // Who sleeps on which word, as futex bit sets, so a release wakes only
  // the kind of waiter that can go on.
  static constexpr uint32_t kWriterWaits = 1;  // on writer_, to claim it
  static constexpr uint32_t kReaderWaits = 2;  // on writer_, to enter beside others
  static constexpr uint32_t kDrainWaits = 4;   // on readers_, for the readers to leave

  // Sleeps until `word` no longer holds `value` (or a spurious wake-up).
  // Counting the sleeper before the last look at the word and a release's
  // store before its look at the count (both sequentially consistent) means
  // a release either sees the sleeper or its store is seen, so no wake-up is
  // lost. A writer woken alone that then loses the lock to another thread
  // sleeps again, and that thread's release wakes the next one.
  static void SleepWhile(std::atomic<uint32_t>& word, uint32_t value, uint32_t kind,
                         std::atomic<int32_t>& sleepers) {
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (word.load(std::memory_order_seq_cst) == value) FutexWait(word, value, kind);
    sleepers.fetch_sub(1, std::memory_order_relaxed);
  }

  void ReleaseWriter() {
    writer_.store(0, std::memory_order_seq_cst);
    if (writer_sleepers_.load(std::memory_order_seq_cst) > 0) {
      FutexWake(writer_, 1, kWriterWaits);
    } else if (reader_sleepers_.load(std::memory_order_seq_cst) > 0) {
      FutexWake(writer_, INT_MAX, kReaderWaits);
    }
  }

  void ReleaseReader() {
    // Only the last reader out can let a waiting writer in (there is at most
    // one: it holds the writer flag).
    if (readers_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        drain_sleepers_.load(std::memory_order_seq_cst) > 0) {
      FutexWake(readers_, INT_MAX, kDrainWaits);
    }
  }

  // The kernel's wait on a 32-bit word: returns at once when the word no
  // longer holds `value`, else when woken by a wake of a matching kind (or
  // interrupted).
  static void FutexWait(std::atomic<uint32_t>& word, uint32_t value, uint32_t kind) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, value,
            nullptr, nullptr, kind);
  }
  static void FutexWake(std::atomic<uint32_t>& word, int count, uint32_t kind) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_BITSET_PRIVATE, count,
            nullptr, nullptr, kind);
  }

  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                std::atomic<uint32_t>::is_always_lock_free);
  std::atomic<uint32_t> writer_{0};   // 1 while a writer holds or claims the lock
  std::atomic<uint32_t> readers_{0};  // readers inside (or about to back off)
  // Threads in SleepWhile, by kind.
  std::atomic<int32_t> writer_sleepers_{0};
  std::atomic<int32_t> reader_sleepers_{0};
  std::atomic<int32_t> drain_sleepers_{0};
};

}  // namespace vantal
