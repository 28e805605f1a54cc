/*
 * Reports the processor layout and works out which group a thread index belongs to. Detect stores
 * the threads per core for later ThreadsPerCore calls and logs the sizes from GroupSizes, while
 * the two free functions at the end compute from their arguments alone.
 */
#include "utils/processorgroups.h"

#include <atomic>

#include "utils/logging.h"
#include "utils/platform.h"

namespace vantal {
namespace {
// Relaxed access is enough, since no other data is published through this number.
std::atomic<int> threads_per_core{1};
}  // namespace

std::vector<int> ProcessorGroups::GroupSizes() {
  return {ReadProcessorTopology().logical_processors};
}

int ProcessorGroups::ThreadsPerCore() { return threads_per_core.load(std::memory_order_relaxed); }

void ProcessorGroups::Detect() {
  const ProcessorTopology topology = ReadProcessorTopology();
  const int per_core = topology.threads_per_core > 1 ? topology.threads_per_core : 1;
  threads_per_core.store(per_core, std::memory_order_relaxed);
  const std::vector<int> groups = GroupSizes();
  int threads = 0;
  for (const int size : groups) threads += size;
  CERR << "Detected " << threads / per_core << " core(s) and " << threads << " thread(s) in "
       << groups.size() << " group(s).";
  for (size_t g = 0; g < groups.size(); ++g) {
    CERR << "Group " << g << " has " << groups[g] / per_core << " core(s) and " << groups[g]
         << " thread(s).";
  }
}

void ProcessorGroups::PinThread(int index) {
  // Linux shows the machine as one group (GroupSizes), and a thread already may
  // run on all of its processors, so ChooseProcessorGroup's choice (always group
  // 0 here) needs no binding: the thread keeps the affinity it started with.
  (void)index;
}

// The parameter hides the atomic of the same name. With sizes {8, 4} and 2 threads per core the
// groups hold 4 and 2 cores: index 5 passes group 0 with 1 remaining and lands in group 1. Indexes
// 6 and 7 exceed the 6 cores and go to groups 0 and 1.
std::optional<int> ChooseProcessorGroup(int index, const std::vector<int>& group_sizes,
                                        int threads_per_core) {
  if (group_sizes.empty() || index < 0) return std::nullopt;
  if (threads_per_core < 1) threads_per_core = 1;
  int64_t cores = 0;
  for (const int size : group_sizes) cores += size / threads_per_core;
  const int64_t groups = static_cast<int64_t>(group_sizes.size());
  int64_t remaining = index;
  for (int64_t g = 0; g < groups; ++g) {
    const int64_t c = group_sizes[g] / threads_per_core;
    if (index < cores ? remaining < c : g == (index - cores) % groups) return static_cast<int>(g);
    remaining -= c;
  }
  return std::nullopt;
}

uint64_t GroupAffinityMask(int processors) {
  if (processors <= 0) return 0;
  // Shifting a 64-bit value by 64 is undefined, so a full mask is returned directly. For 4
  // processors the shift gives 0xF.
  if (processors >= 64) return ~uint64_t{0};
  return (uint64_t{1} << processors) - 1;
}

}  // namespace vantal
