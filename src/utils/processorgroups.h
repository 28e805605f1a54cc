#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vantal {

// Placement of worker threads on processor groups. Windows splits machines of
// more than 64 logical processors into groups, and a thread runs in one group
// only; Linux has no such limit, so here the whole machine is one group and
// pinning binds nothing. A program that does without groups does not call
// Detect, so it reports nothing (and binds no thread, as every program here).
class ProcessorGroups {
 public:
  // Called once by the entry before any worker thread starts: reads threads per
  // core and reports "Detected ..." and one "Group ..." line per group on
  // standard error and in the log.
  static void Detect();
  // Binds the calling thread to the whole group ChooseProcessorGroup picks for
  // its index; with one group (always, on Linux) the thread is left as it is.
  static void PinThread(int index);
  // 1 until Detect sets it.
  static int ThreadsPerCore();
  // The logical processors of each active group, asked afresh on every call.
  static std::vector<int> GroupSizes();
};

// The group a thread with this index is bound to, or nullopt for none: the
// first threads fill the groups in order, one per core (group size / threads
// per core); threads beyond the number of cores are dealt over the groups in
// turn. Pure, for any topology.
std::optional<int> ChooseProcessorGroup(int index, const std::vector<int>& group_sizes,
                                        int threads_per_core);

// The affinity mask of a group's lowest `processors` processors (all 64 bits
// for 64 or more).
uint64_t GroupAffinityMask(int processors);

}  // namespace vantal
