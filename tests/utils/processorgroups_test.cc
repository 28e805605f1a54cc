#include "utils/processorgroups.h"

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "utils/platform.h"

namespace vantal {
namespace {

TEST(ChooseProcessorGroup, FillsGroupsByCoreThenDealsTheRest) {
  const struct {
    std::vector<int> groups;
    int threads_per_core;
    std::vector<std::pair<int, std::optional<int>>> index_to_group;
  } cases[] = {
      // One group of 16 logical processors, 8 cores: every index goes to group 0.
      {{16}, 2, {{0, 0}, {7, 0}, {8, 0}, {100, 0}}},
      // Two groups of 64 with 2 threads per core (64 cores in all).
      {{64, 64}, 2, {{0, 0}, {31, 0}, {32, 1}, {63, 1}, {64, 0}, {65, 1}, {66, 0}, {127, 1}}},
      // Uneven groups without SMT: 4 cores in group 0, 2 in group 1, 3 in group 2.
      {{4, 2, 3}, 1, {{0, 0}, {3, 0}, {4, 1}, {5, 1}, {6, 2}, {8, 2}, {9, 0}, {10, 1}, {11, 2}}},
      // No topology, or a negative index: no binding.
      {{}, 1, {{0, std::nullopt}}},
      {{8}, 1, {{-1, std::nullopt}}},
      // A threads-per-core value below 1 counts as 1.
      {{4, 4}, 0, {{3, 0}, {4, 1}}},
  };
  for (const auto& c : cases) {
    for (const auto& [index, group] : c.index_to_group) {
      EXPECT_EQ(ChooseProcessorGroup(index, c.groups, c.threads_per_core), group)
          << "index " << index << ", " << c.groups.size() << " groups";
    }
  }
}

TEST(GroupAffinityMask, CoversTheLowestProcessors) {
  EXPECT_EQ(GroupAffinityMask(16), 0xffffu);
  EXPECT_EQ(GroupAffinityMask(1), 1u);
  EXPECT_EQ(GroupAffinityMask(63), 0x7fffffffffffffffu);
  EXPECT_EQ(GroupAffinityMask(64), 0xffffffffffffffffu);
  EXPECT_EQ(GroupAffinityMask(0), 0u);
}

TEST(ProcessorGroups, DetectReportsTheMachineAsOneGroup) {
  const ProcessorTopology topology = ReadProcessorTopology();
  testing::internal::CaptureStderr();
  ProcessorGroups::Detect();
  const std::string output = testing::internal::GetCapturedStderr();
  const int threads = topology.logical_processors;
  const int cores = threads / ProcessorGroups::ThreadsPerCore();
  EXPECT_EQ(ProcessorGroups::ThreadsPerCore(), topology.threads_per_core);
  EXPECT_EQ(output, "Detected " + std::to_string(cores) + " core(s) and " +
                        std::to_string(threads) + " thread(s) in 1 group(s).\nGroup 0 has " +
                        std::to_string(cores) + " core(s) and " + std::to_string(threads) +
                        " thread(s).\n");
  EXPECT_EQ(ProcessorGroups::GroupSizes(), std::vector<int>{threads});
}

// Programs without groups do not call Detect, and pinning says nothing.
TEST(ProcessorGroups, PinThreadReportsNothing) {
  testing::internal::CaptureStderr();
  ProcessorGroups::PinThread(3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ProcessorGroups, PinThreadLeavesTheAffinityOfTheOneGroup) {
  cpu_set_t before, after;
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  ProcessorGroups::PinThread(0);
  ProcessorGroups::PinThread(1000);
  ASSERT_EQ(sched_getaffinity(0, sizeof(after), &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

}  // namespace
}  // namespace vantal
