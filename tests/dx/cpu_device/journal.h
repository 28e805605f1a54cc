#pragma once

// What the CPU device saw that a real device would not forgive: a dispatch
// that touches what an earlier dispatch of the same list wrote (or reads)
// with no barrier between them, a typed or raw access outside its buffer, a
// resource used in the wrong state, a list or allocator used against the
// fence protocol. Each becomes one line of text; tests expect none.
//
// Threads: written by the queue's worker and by recording threads, read by
// tests; every member takes the lock.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vantal::dx_cpu {

class Journal {
 public:
  void Fault(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (faults_.size() < kKept) faults_.push_back(text);
    ++fault_count_;
  }
  std::vector<std::string> Faults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
  }
  uint64_t fault_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fault_count_;
  }

  // Counters of work done, for tests of which path ran.
  std::atomic<uint64_t> dispatches{0};
  std::atomic<uint64_t> vulkan_dispatches{0};  // of them, run by the HLSL shader
  std::atomic<uint64_t> gemm_executions{0};
  std::atomic<uint64_t> conv_executions{0};
  std::atomic<uint64_t> lists_executed{0};
  std::atomic<uint64_t> pipelines_created{0};
  std::atomic<uint64_t> meta_commands_created{0};

 private:
  static constexpr size_t kKept = 64;
  mutable std::mutex mutex_;
  std::vector<std::string> faults_;
  uint64_t fault_count_ = 0;
};

}  // namespace vantal::dx_cpu
