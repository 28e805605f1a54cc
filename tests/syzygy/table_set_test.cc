#include "syzygy/table_set.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "syzygy/scan.h"

namespace vantal {
namespace {

const std::string kTableDir = std::string(ZQ4_SHARED_DIR) + "/testdata/syzygy";
const std::string kEndgames = std::string(ZQ4_SHARED_DIR) + "/testdata/syzygy-endgames.epd";

// Placement and side of a FEN, in the table layer's absolute form.
TableProbePosition ParsePlacement(const std::string& fen) {
  TableProbePosition pos;
  std::istringstream in(fen);
  std::string placement, side;
  in >> placement >> side;
  int rank = 7, file = 0;
  const std::string letters = " pnbrqk";
  for (char c : placement) {
    if (c == '/') {
      --rank;
      file = 0;
    } else if (c >= '1' && c <= '8') {
      file += c - '0';
    } else {
      const int colour = std::isupper(static_cast<unsigned char>(c)) ? 0 : 1;
      const int kind = static_cast<int>(letters.find(static_cast<char>(std::tolower(c))));
      pos.pieces[colour][kind] |= uint64_t{1} << (rank * 8 + file);
      ++file;
    }
  }
  pos.black_to_move = side == "b";
  return pos;
}

TEST(SyzygyScan, NamesPerPieceCount) {
  std::map<int, int> per_count;
  for (const std::string& name : SyzygyScanNames()) ++per_count[static_cast<int>(name.size()) - 1];
  EXPECT_EQ(SyzygyScanNames().size(), 1511u);
  EXPECT_EQ(per_count, (std::map<int, int>{{3, 5}, {4, 30}, {5, 110}, {6, 365}, {7, 1001}}));
  EXPECT_EQ(SyzygyScanNames().front(), "KQvK");
}

TEST(SyzygyTableSet, RegistersSharedTables) {
  SyzygyTableSet set(kTableDir);
  EXPECT_EQ(set.wdl_count(), 35);
  EXPECT_EQ(set.dtz_count(), 35);
  EXPECT_EQ(set.dtm_count(), 0);
  EXPECT_EQ(set.max_cardinality(), 4);
}

// The raw table value of every position of the endgame file.
TEST(SyzygyTableSet, WdlTableValuesMatchEndgameFile) {
  SyzygyTableSet set(kTableDir);
  std::ifstream in(kEndgames);
  ASSERT_TRUE(in) << kEndgames;
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    const size_t at = line.find("wdl_table ");
    if (at == std::string::npos) continue;
    const int expected = std::stoi(line.substr(at + 10));
    int code = kProbeOk;
    const int got = set.ProbeTable(ParsePlacement(line), 0, &code, TableKind::kWdl);
    EXPECT_NE(code, kProbeFailed) << line;
    EXPECT_EQ(got, expected) << line;
    ++checked;
  }
  EXPECT_GT(checked, 50);
}

}  // namespace
}  // namespace vantal
