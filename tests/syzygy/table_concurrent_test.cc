// Many threads probing one fresh table set: the first use of each table is
// prepared once under the lock, every later read is lock-free.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "syzygy/table_set.h"
#include "syzygy_test_util.h"

namespace vantal {
namespace {

struct Case {
  TableProbePosition pos;
  int wdl;
};

std::vector<Case> ReadCases() {
  std::vector<Case> cases;
  std::ifstream in(EndgamesFile());
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("wdl_table ");
    if (at != std::string::npos)
      cases.push_back({ParsePlacement(line), std::stoi(line.substr(at + 10))});
  }
  return cases;
}

TEST(SyzygyTableSetConcurrent, FirstUseFromManyThreads) {
  const std::vector<Case> cases = ReadCases();
  ASSERT_FALSE(cases.empty());
  testing::internal::CaptureStderr();
  SyzygyTableSet set(TableDir());
  testing::internal::GetCapturedStderr();
  constexpr int kThreads = 6;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        // Each thread walks the cases from its own starting point, so first
        // uses of a table overlap across threads.
        for (size_t i = 0; i < cases.size(); ++i) {
          const Case& c = cases[(i + t * 17) % cases.size()];
          ProbeResultCode code = kProbeOk;
          const int got = set.ProbeTable(c.pos, 0, &code, TableKind::kWdl);
          if (code == kProbeFailed || got != c.wdl) ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vantal
