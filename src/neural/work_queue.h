#pragma once

// A queue of work items with the worker threads that serve it, for owners
// that hand work from caller threads to a pool of their own (the demux and
// multiplexing backends).
//
// Ownership: the queue owns its workers and joins them in Shutdown (the
// destructor shuts down too, dropping what is left). Items are small handles
// (pointers) to work that the callers own; the queue never frees them.
//
// Threads: Push, Size and the workers' Pop/PopWith may run on any threads at
// once. StartWorker and Shutdown belong to the owner's thread: workers are
// started while the owner is built and shut down before anything they use
// goes away.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "utils/exception.h"

namespace vantal {

template <class Item>
class WorkQueue {
 public:
  // `owner` starts the message when a worker cannot be started.
  explicit WorkQueue(std::string owner) : owner_(std::move(owner)) {}
  ~WorkQueue() { Shutdown(nullptr); }
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Starts one worker thread running `body`, which serves the queue with Pop
  // or PopWith until they return false. Throws Exception "<owner> cannot
  // start a worker thread: <reason>" when the thread cannot be made.
  void StartWorker(std::function<void()> body) {
    try {
      workers_.emplace_back(std::move(body));
    } catch (const std::system_error& e) {
      throw Exception(owner_ + " cannot start a worker thread: " + e.what());
    }
  }
  int WorkerCount() const { return static_cast<int>(workers_.size()); }

  // Queues `copies` copies of `item` behind what is queued and wakes as many
  // workers. Returns false, queueing nothing, once Shutdown has begun.
  [[nodiscard]] bool Push(const Item& item, int copies = 1) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return false;
      for (int i = 0; i < copies; ++i) items_.push_back(item);
    }
    if (copies == 1) {
      wake_.notify_one();
    } else {
      wake_.notify_all();
    }
    return true;
  }

  // For workers: waits until an item is queued or the queue is shut down,
  // then takes the oldest item. False when shut down (the worker returns).
  bool Pop(Item* item) {
    return PopWith([item](std::deque<Item>& items) {
      *item = std::move(items.front());
      items.pop_front();
    });
  }

  // For workers that take several items at once: waits as Pop does, then
  // calls take(items) under the queue's lock with at least one item queued;
  // `take` removes what it takes from the front. False when shut down.
  template <class Take>
  bool PopWith(Take&& take) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (closed_) return false;
    take(items_);
    return true;
  }

  int Size() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(items_.size());
  }

  // Closes the queue (Push fails, waiting workers return), joins every worker
  // (one busy with its work finishes it first), then hands each item still
  // queued to `fail`, in queue order, outside the lock. `fail` may be null.
  // Calling it again does nothing more.
  void Shutdown(const std::function<void(Item&)>& fail) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
    std::deque<Item> left;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      left.swap(items_);
    }
    if (fail) {
      for (Item& item : left) fail(item);
    }
  }

 private:
  const std::string owner_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> items_;
  bool closed_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace vantal
