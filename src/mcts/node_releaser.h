#pragma once

// Frees subtrees that left the search tree on a thread of its own, so that
// neither the UCI thread nor a search worker ever pays for freeing them.
//
// The releaser stands under the node code: it holds subtrees only as the
// pointers it is handed and frees each with the function it was built with.
// The process-wide instance, NodeReleaser() in node.h, frees with
// FreeNodeSubtree and is built before the program's entry runs. Its thread
// wakes every 100 ms and frees what was queued, newest first. Enqueue may be
// called from any thread; the mutex is never held while a subtree is freed.
// At process exit the destructor stops and joins the thread, then frees
// whatever is still queued on the exiting thread.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace vantal {

class Node;

class BackgroundNodeReleaser {
 public:
  // Frees one detached subtree on the calling thread (FreeNodeSubtree's
  // contract).
  using FreeSubtreeFunction = void (*)(Node* subtree, size_t size);

  explicit BackgroundNodeReleaser(FreeSubtreeFunction free_subtree);
  ~BackgroundNodeReleaser();
  BackgroundNodeReleaser(const BackgroundNodeReleaser&) = delete;
  BackgroundNodeReleaser& operator=(const BackgroundNodeReleaser&) = delete;

  // Takes ownership of a detached subtree: size 0 for a single node (with
  // everything below it and its sibling chain), otherwise the number of nodes
  // of a solid children array. A null subtree is ignored.
  void Enqueue(Node* subtree, size_t size);
  // Frees queued subtrees, newest first, until none is left or the stop flag
  // is set. Run by the releaser's thread.
  void FreeQueued();

  // Wakes the thread and waits until everything queued so far is freed.
  // For tests and benchmarks; the search never waits for the releaser.
  void WaitUntilIdle();
  // Subtrees freed so far by the releaser's own thread (for tests).
  int64_t FreedByReleaserThread() const { return freed_by_thread_.load(); }

 private:
  struct Entry {
    Node* subtree;
    size_t size;
  };

  void Run();
  void FreeQueued(bool on_own_thread);

  const FreeSubtreeFunction free_subtree_;
  std::mutex mutex_;
  std::vector<Entry> queue_;
  int busy_ = 0;  // Subtrees taken off the queue and not yet freed.
  bool wake_ = false;
  std::condition_variable wake_cv_;
  std::condition_variable idle_cv_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> freed_by_thread_{0};
  std::thread thread_;
};

}  // namespace vantal
