#include "syzygy/table_set.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "syzygy/scan.h"
#include "syzygy_test_util.h"

namespace vantal {
namespace {

TEST(SyzygyScan, NamesPerPieceCount) {
  std::map<int, int> per_count;
  for (const std::string& name : SyzygyScanNames()) ++per_count[static_cast<int>(name.size()) - 1];
  EXPECT_EQ(SyzygyScanNames().size(), 1511u);
  EXPECT_EQ(per_count, (std::map<int, int>{{3, 5}, {4, 30}, {5, 110}, {6, 365}, {7, 1001}}));
  EXPECT_EQ(SyzygyScanNames().front(), "KQvK");
}

TEST(SyzygyTableSet, RegistersSharedTables) {
  SyzygyTableSet set(TableDir());
  EXPECT_EQ(set.wdl_count(), 35);
  EXPECT_EQ(set.dtz_count(), 35);
  EXPECT_EQ(set.dtm_count(), 0);
  EXPECT_EQ(set.max_cardinality(), 4);
}

// The raw table value of every position of the endgame file.
TEST(SyzygyTableSet, WdlTableValuesMatchEndgameFile) {
  SyzygyTableSet set(TableDir());
  std::ifstream in(EndgamesFile());
  ASSERT_TRUE(in) << EndgamesFile();
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    const size_t at = line.find("wdl_table ");
    if (at == std::string::npos) continue;
    const int expected = std::stoi(line.substr(at + 10));
    ProbeResultCode code = kProbeOk;
    const int got = set.ProbeTable(ParsePlacement(line), 0, &code, TableKind::kWdl);
    EXPECT_NE(code, kProbeFailed) << line;
    EXPECT_EQ(got, expected) << line;
    ++checked;
  }
  EXPECT_GT(checked, 50);
}

// Kings side by side have no index in the two-king numbering: the read fails
// without taking the file for corrupt.
TEST(SyzygyTableSet, KingsSideBySideFailQuietly) {
  testing::internal::CaptureStderr();
  SyzygyTableSet set(TableDir());
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  ProbeResultCode code = kProbeOk;
  set.ProbeTable(ParsePlacement("8/8/8/8/8/8/8/KkBB4 w"), 0, &code, TableKind::kWdl);
  EXPECT_EQ(code, kProbeFailed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  code = kProbeOk;
  set.ProbeTable(ParsePlacement("8/8/8/8/8/8/8/K1kBB3 w"), 0, &code, TableKind::kWdl);
  EXPECT_EQ(code, kProbeOk);  // one file apart: a real table position
}

}  // namespace
}  // namespace vantal
