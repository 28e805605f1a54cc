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
// lock makes no system calls; and they wake no writer while one is already
// on its way to the lock (woken and not yet back, or spinning for it), since
// that one will take the lock or pass the duty on before it sleeps. Without
// that, a lock held nearly all the time by threads that take it back to back
// would pay a futile wake-up at almost every release.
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
    bool on_its_way = false;  // this thread holds writer_on_its_way_
    for (int spins = 0;; ++spins) {
      uint32_t expected = 0;
      if (!writer_.load(std::memory_order_relaxed) &&
          writer_.compare_exchange_weak(expected, 1, std::memory_order_seq_cst)) {
        break;
      }
      if (spins < kSpins) {
        // A spinner spares the release a wake-up: it will take the lock.
        if (!on_its_way && writer_sleepers_.load(std::memory_order_relaxed) > 0 &&
            !writer_on_its_way_.load(std::memory_order_relaxed)) {
          on_its_way = !writer_on_its_way_.exchange(1, std::memory_order_seq_cst);
        }
        Pause();
      } else {
        // Before sleeping, pass the duty back: a release after this wakes
        // a sleeper again.
        if (on_its_way) writer_on_its_way_.store(0, std::memory_order_seq_cst);
        SleepWhile(writer_, 1, kWriterWaits, writer_sleepers_);
        // Back from sleep: woken by a release, which set the flag for the
        // thread it woke, or the lock was free before it slept. A set flag is
        // this thread's to clear now; should a spinner hold it too, the
        // first to clear it only lets a release wake one thread more. Then it
        // spins again, on its way to the lock.
        on_its_way = writer_on_its_way_.load(std::memory_order_seq_cst) != 0;
        spins = 0;
      }
    }
    if (on_its_way) writer_on_its_way_.store(0, std::memory_order_seq_cst);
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
      WakeAWriter();
    } else if (reader_sleepers_.load(std::memory_order_seq_cst) > 0) {
      FutexWake(writer_, INT_MAX, kReaderWaits);
    }
  }

  // Wakes one sleeping writer unless one is on its way already. The flag is
  // set before the wake-up, and the woken thread takes it over. A wake-up
  // that finds nobody in the kernel (the sleeper counted itself but has not
  // gone to sleep, or has just left) gives the flag back; then, if the lock
  // is still free, it tries again, and if it is taken, the holder's release
  // will see the flag clear.
  void WakeAWriter() {
    while (writer_sleepers_.load(std::memory_order_seq_cst) > 0) {
      uint32_t expected = 0;
      if (!writer_on_its_way_.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
        return;
      }
      if (FutexWake(writer_, 1, kWriterWaits) > 0) return;
      writer_on_its_way_.store(0, std::memory_order_seq_cst);
      if (writer_.load(std::memory_order_seq_cst) != 0) return;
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
  // Returns the number of threads woken.
  static long FutexWake(std::atomic<uint32_t>& word, int count, uint32_t kind) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_BITSET_PRIVATE, count,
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
  // 1 while a writer is on its way to the lock: woken by a release and not
  // yet back to the lock or to sleep, or spinning for it while others sleep.
  std::atomic<uint32_t> writer_on_its_way_{0};
};

}  // namespace vantal
