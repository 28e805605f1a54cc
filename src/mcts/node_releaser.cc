/*
 * Drains a queue of detached subtrees: Enqueue fills it, Run's loop empties it through FreeQueued,
 * and mutex_ guards queue_, busy_ and wake_. Enqueue signals nothing, so an entry can sit until
 * the next timed wake-up unless WaitUntilIdle requests one. Once stop_ is set, the destructor
 * frees the remainder.
 */
#include "mcts/node_releaser.h"

#include <chrono>

namespace vantal {

// thread_ is declared last, so the mutex, queue and flags are initialized before Run can touch
// them.
BackgroundNodeReleaser::BackgroundNodeReleaser(FreeSubtreeFunction free_subtree)
    : free_subtree_(free_subtree), thread_([this] { Run(); }) {}

BackgroundNodeReleaser::~BackgroundNodeReleaser() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_cv_.notify_all();
  thread_.join();
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) free_subtree_(it->subtree, it->size);
  queue_.clear();
}

void BackgroundNodeReleaser::Enqueue(Node* subtree, size_t size) {
  if (subtree == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back({subtree, size});
}

void BackgroundNodeReleaser::FreeQueued() { FreeQueued(false); }

void BackgroundNodeReleaser::FreeQueued(bool on_own_thread) {
  while (!stop_) {
    Entry entry;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) {
        idle_cv_.notify_all();
        return;
      }
      entry = queue_.back();
      queue_.pop_back();
      // Counted under the same lock as the pop: with one entry taken, queue_ is empty but busy_ is
      // 1, so WaitUntilIdle keeps waiting.
      ++busy_;
    }
    free_subtree_(entry.subtree, entry.size);
    if (on_own_thread) ++freed_by_thread_;
    std::lock_guard<std::mutex> lock(mutex_);
    if (--busy_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
}

void BackgroundNodeReleaser::Run() {
  using namespace std::chrono_literals;
  while (!stop_) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_cv_.wait_until(lock, std::chrono::steady_clock::now() + 100ms,
                          [this] { return wake_ || stop_; });
      wake_ = false;
    }
    FreeQueued(true);
  }
  // Waiters must not hang once the thread has gone.
  std::lock_guard<std::mutex> lock(mutex_);
  idle_cv_.notify_all();
}

void BackgroundNodeReleaser::WaitUntilIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The flag outlasts a notify that arrives while the thread is freeing; its next wait then
  // returns at once.
  wake_ = true;
  wake_cv_.notify_all();
  idle_cv_.wait(lock, [this] { return (queue_.empty() && busy_ == 0) || stop_; });
}

}  // namespace vantal
