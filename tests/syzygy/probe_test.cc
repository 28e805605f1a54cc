// WDL and DTZ probes and the ranking of root moves, against the shared
// endgame file, positions valued by fathom, and hand-made positions.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "chess/attacks.h"
#include "syzygy/endgame_check.h"
#include "syzygy/syzygy.h"
#include "syzygy/table_set.h"
#include "syzygy_test_util.h"

namespace vantal {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const std::string kFathomFile =
    std::string(ZQ4_SOURCE_DIR) + "/tests/syzygy/data/fathom-endgames.epd";

// Sets up the attack tables on each call, so tests need no fixture for it. The rule-50 count from
// the FEN is carried into the position, and the ranking tests depend on it.
GamePosition PositionOf(const std::string& fen) {
  InitAttackTables();
  Board board;
  int rule50 = 0;
  board.ParseFen(fen, &rule50);
  return GamePosition(board, rule50, 0);
}

// Joins the moves in list order, so the expected strings fix the order of the moves as well as the
// set.
std::string MoveTexts(const MoveVector& moves) {
  std::string text;
  for (Move m : moves) {
    if (!text.empty()) text += ' ';
    text += m.ToUciText();
  }
  return text;
}

// Loads the tables of `dir` with the count line kept off the test output.
void Load(SyzygyTablebase& tb, const std::string& dir) {
  CaptureStderr();
  const bool loaded = tb.LoadPaths(dir);
  // The capture ends before the assertion, so a failed load does not leave it open; googletest
  // allows only one stderr capture at a time.
  GetCapturedStderr();
  ASSERT_TRUE(loaded) << dir;
}

TEST(SyzygyEndgameFiles, EveryValueMatches) {
  SyzygyTablebase tb;
  Load(tb, TableDir());
  for (const std::string& file : {EndgamesFile(), kFathomFile}) {
    std::ostringstream out;
    const EndgameCheckResult result = CheckEndgameFile(tb, file, out);
    EXPECT_TRUE(result.file_opened) << file;
    EXPECT_EQ(result.failed, 0) << out.str();
    // Without a minimum, a file with hardly any lines would pass with no failures.
    EXPECT_GE(result.passed, 100) << file;
  }
}

// A value field must be one name and one whole number; anything else makes
// the line unreadable. Empty fields (";;", a trailing ";") are passed over.
TEST(SyzygyEndgameFiles, BadValueFieldsMakeTheLineUnreadable) {
  SyzygyTablebase tb;
  Load(tb, TableDir());
  TempDir dir;
  const std::string file = dir.path() + "/fields.epd";
  {
    // The stream lives in its own block so that the file is flushed and closed before the checker
    // reads it.
    std::ofstream f(file);
    // Only the first line is readable, despite its doubled semicolon. The others have a second
    // number, no number, and a letter after the number.
    f << "8/2K5/8/8/8/8/3p4/1k2N3 b - - wdl 2;; dtz 1;\n"
      << "8/2K5/8/8/8/8/3p4/1k2N3 b - - wdl 2 3;\n"
      << "8/2K5/8/8/8/8/3p4/1k2N3 b - - wdl;\n"
      << "8/2K5/8/8/8/8/3p4/1k2N3 b - - wdl 2x;\n";
  }
  std::ostringstream out;
  const EndgameCheckResult result = CheckEndgameFile(tb, file, out);
  EXPECT_EQ(result.passed, 1);
  EXPECT_EQ(result.failed, 3);
  EXPECT_EQ(out.str(),
            "8/2K5/8/8/8/8/3p4/1k2N3 b - - wdl 2 3;: unreadable line\n"
            "8/2K5/8/8/8/8/3p4/1k2N3 b - - wdl;: unreadable line\n"
            "8/2K5/8/8/8/8/3p4/1k2N3 b - - wdl 2x;: unreadable line\n"
            "1 passed, 3 failed\n");
}

// The checker program: its last line, the lines of differing values and its
// exit status.
TEST(SyzygyEndgameFiles, CheckerProgramReportsDifferences) {
  const std::string program = std::string(ZQ4_BUILD_DIR) + "/tbcheck";
  auto run = [&](const std::string& file, std::string* out) {
    // Only standard output is collected, because standard error is discarded. The exit status
    // comes from pclose, and -1 means that the pipe could not be opened.
    FILE* pipe = ::popen((program + " " + TableDir() + " " + file + " 2>/dev/null").c_str(), "r");
    char buffer[4096];
    size_t n;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out->append(buffer, n);
    return pipe ? WEXITSTATUS(::pclose(pipe)) : -1;
  };
  std::string out;
  EXPECT_EQ(run(EndgamesFile(), &out), 0);
  EXPECT_TRUE(out.ends_with("100 passed, 0 failed\n")) << out;

  TempDir dir;
  const std::string file = dir.path() + "/wrong.epd";
  {
    std::ofstream f(file);
    // The first line is right. The second has a correct table value but a wrong wdl and dtz, which
    // gives two lines of output yet counts as one failure. Together with the unreadable line that
    // makes 1 passed and 2 failed.
    f << "8/2K5/8/8/8/8/3p4/1k2N3 b - - wdl_table 2; wdl 2; dtz 1;\n"
      << "8/1K6/4q3/8/8/6p1/8/2k5 w - - wdl_table -2; wdl 0; dtz -3;\n"
      << "not a position\n";
  }
  // run appends to the string, so the first output has to go.
  out.clear();
  EXPECT_EQ(run(file, &out), 1);
  EXPECT_EQ(out,
            "8/1K6/4q3/8/8/6p1/8/2k5 w - -: dtz expected -3, got -2\n"
            "8/1K6/4q3/8/8/6p1/8/2k5 w - -: wdl expected 0, got -2\n"
            "not a position: unreadable line\n"
            "1 passed, 2 failed\n");
}

TEST(SyzygyProbe, CaptureAndZeroingSearches) {
  struct Case {
    const char* what;
    const char* fen;
    // A short list shows which values can be found without the position's own table.
    std::vector<std::string> tables;  // the directory's files (all when empty)
    int wdl;
    ProbeResultCode wdl_code;
    int dtz;
  };
  // In the winning capture case the queen takes the rook on a1 and reaches KQvK, the one table
  // present, so the value must come from searching captures. In the case without a DTZ table, a
  // pawn move that keeps the win resets the rule-50 count at once, so the distance is 1. A mated
  // side has WDL -2 but DTZ -1.
  const std::vector<Case> cases = {
      {"two kings need no table", "8/8/8/4k3/8/8/8/4K3 w - -", {"KQvK.rtbw"}, 0, kProbeOk, 0},
      {"only captures are legal", "7k/8/8/8/8/8/1q6/K7 w - -", {}, 0, kProbeZeroingBest, 0},
      {"winning capture before the table",
       "8/8/k7/8/8/8/8/r2QK3 w - -",
       {"KQvK.rtbw"},
       2,
       kProbeZeroingBest,
       1},
      {"en passant wins", "8/8/K7/4pP2/8/8/5k2/8 w - e6", {}, 2, kProbeZeroingBest, 1},
      {"pawn move wins without DTZ table",
       "8/7K/8/8/8/8/4Pk2/8 w - -",
       {"KPvK.rtbw", "KQvK.rtbw"},
       2,
       kProbeOk,
       1},
      {"loss from the table", "8/1K6/4q3/8/8/6p1/8/2k5 w - -", {}, -2, kProbeOk, -2},
      {"mated", "k7/1Q6/1K6/8/8/8/8/8 b - -", {}, -2, kProbeOk, -1},
      {"stalemate", "k7/8/1Q6/8/8/8/8/2K5 b - -", {}, 0, kProbeOk, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& t : c.tables) dir.CopyTable(t);
    SyzygyTablebase tb;
    Load(tb, c.tables.empty() ? TableDir() : dir.path());
    const GamePosition pos = PositionOf(c.fen);
    ProbeResultCode code;
    EXPECT_EQ(tb.LookupWdl(pos, &code), c.wdl) << c.what;
    EXPECT_EQ(code, c.wdl_code) << c.what;
    EXPECT_EQ(tb.LookupDtz(pos, &code), c.dtz) << c.what;
    // Only failure is excluded here, since a successful DTZ lookup may come with different codes.
    EXPECT_NE(code, kProbeFailed) << c.what;
  }
}

TEST(SyzygyProbe, DtzTableAnswersForTheOtherSide) {
  // KQvKR with the rook's side to move: the DTZ table holds only the
  // queen's side, so the value comes from one ply of search.
  SyzygyTablebase tb;
  Load(tb, TableDir());
  std::ostringstream out;
  TempDir dir;
  {
    std::ofstream f(dir.path() + "/other.epd");
    f << "8/8/8/3k4/8/8/3K4/r2Q4 b - - wdl 0; dtz 0;\n"  // Rxd1+ Kxd1: draw
      << "8/8/1k6/8/8/8/1K1Q4/7r b - - wdl -2; dtz -34;\n";
  }
  const EndgameCheckResult result = CheckEndgameFile(tb, dir.path() + "/other.epd", out);
  EXPECT_EQ(result.failed, 0) << out.str();
  // The raw DTZ read of that position says so.
  const GamePosition pos = PositionOf("8/8/1k6/8/8/8/1K1Q4/7r b - -");
  // Starts as kProbeOk, so the code checked below must have been set by the probe. The -2 passed
  // in is the WDL value confirmed for the same position above.
  ProbeResultCode code = kProbeOk;
  tb.table_set()->ProbeTable(TablePositionOf(pos.board()), -2, &code, TableKind::kDtz);
  EXPECT_EQ(code, kProbeOtherSide);
}

TEST(SyzygyRootRanking, RankFormula) {
  struct Case {
    int v, rule50;
    bool has_repeated;
    int rank;
  };
  // A win that fits the rule of 50 moves gets a flat 1000 when nothing was repeated: 45 at count
  // 10. At count 60 it gets 1000 - (45 + 60) = 895, and after a repetition the distance counts
  // even at 10: 1000 - (45 + 10) = 945. Losses mirror this: -30 at count 50 gives -1000 + 30 + 50
  // = -920, but at count 30 a flat -1000, repeated or not.
  const Case cases[] = {
      {45, 60, false, 895},   {45, 60, true, 895}, {45, 10, false, 1000},  {45, 10, true, 945},
      {1, 0, true, 999},      {1, 0, false, 1000}, {-30, 50, false, -920}, {-30, 30, false, -1000},
      {-30, 30, true, -1000}, {0, 90, true, 0},    {101, 0, false, 899},   {-101, 0, false, -899},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RankOfRootMove(c.v, c.rule50, c.has_repeated), c.rank)
        << c.v << " " << c.rule50 << " " << c.has_repeated;
  }
}

TEST(SyzygyRootRanking, KeepsTheRightMoves) {
  // The list holds every legal move but g1g3, g1h2 and b6c7, which leave the black king stalemated
  // and throw the win away.
  const std::string kqk_wins =
      "g1a1 g1b1 g1c1 g1d1 g1e1 g1f1 g1h1 g1g2 g1g4 g1g5 g1g6 g1g7 g1g8 g1f2 g1e3 g1d4 g1c5 "
      "b6a5 b6b5 b6c5 b6a6 b6c6";
  struct Case {
    const char* fen;
    bool has_repeated;
    std::string dtz_moves;
    std::string wdl_moves;
  };
  // After a repetition wins are ranked by distance, so one move remains; without one, all wins in
  // time rank equally and stay. In the pawn ending only c4d5 wins, so both flags give the same
  // move.
  const std::vector<Case> cases = {
      {"k7/8/1K6/8/8/8/8/6Q1 w - - 0 1", true, "g1g8", kqk_wins},  // quickest win: the mate
      {"k7/8/1K6/8/8/8/8/6Q1 w - - 0 1", false, kqk_wins, kqk_wins},
      {"8/5k2/8/8/2K1P3/8/8/8 w - - 0 1", false, "c4d5", "c4d5"},
      {"8/5k2/8/8/2K1P3/8/8/8 w - - 0 1", true, "c4d5", "c4d5"},
      // Drawn: every move that keeps the draw.
      {"7k/8/8/8/8/8/1q6/K7 w - - 0 1", false, "a1b2", "a1b2"},
      // Mated: nothing to rank.
      {"k7/1Q6/1K6/8/8/8/8/8 b - - 0 1", false, "", ""},
  };
  SyzygyTablebase tb;
  Load(tb, TableDir());
  for (const Case& c : cases) {
    const GamePosition pos = PositionOf(c.fen);
    MoveVector moves;
    // Success does not mean that there are moves: the mated position also returns true, with an
    // empty list.
    EXPECT_TRUE(tb.RankRootMovesByDtz(pos, c.has_repeated, &moves)) << c.fen;
    EXPECT_EQ(MoveTexts(moves), c.dtz_moves) << c.fen << " " << c.has_repeated;
    // The list is emptied so that the second ranking starts like the first.
    moves.clear();
    EXPECT_TRUE(tb.RankRootMovesByWdl(pos, &moves)) << c.fen;
    EXPECT_EQ(MoveTexts(moves), c.wdl_moves) << c.fen;
  }
}

TEST(SyzygyRootRanking, RuleFiftyCountLimitsTheWins) {
  // At rule-50 count 99 only a zeroing or mating move still wins in time;
  // with the mate available it is the one move kept.
  SyzygyTablebase tb;
  Load(tb, TableDir());
  const GamePosition pos = PositionOf("k7/8/1K6/8/8/8/8/6Q1 w - - 99 80");
  MoveVector moves;
  ASSERT_TRUE(tb.RankRootMovesByDtz(pos, false, &moves));
  EXPECT_EQ(MoveTexts(moves), "g1g8");
}

TEST(SyzygyRootRanking, WithoutDtzFilesOnlyTheWdlRankingWorks) {
  TempDir dir;
  dir.CopyTable("KPvK.rtbw");
  dir.CopyTable("KQvK.rtbw");
  SyzygyTablebase tb;
  Load(tb, dir.path());
  const GamePosition pos = PositionOf("8/5k2/8/8/2K1P3/8/8/8 w - - 0 1");
  MoveVector moves;
  // The failed ranking must leave the list empty, since the caller can then pass the same list to
  // the WDL ranking.
  EXPECT_FALSE(tb.RankRootMovesByDtz(pos, true, &moves));
  EXPECT_TRUE(moves.empty());
  EXPECT_TRUE(tb.RankRootMovesByWdl(pos, &moves));
  EXPECT_EQ(MoveTexts(moves), "c4d5");
}

TEST(SyzygyLoad, PathsAndCardinality) {
  SyzygyTablebase tb;
  EXPECT_EQ(tb.max_cardinality(), 0);
  // None of these paths yields a table. LoadPaths returns false, no table set exists, and a lookup
  // must still be callable and report failure through its code.
  for (const std::string paths : {"", "<empty>", "/nonexistent/zq4-tables"}) {
    CaptureStderr();
    EXPECT_FALSE(tb.LoadPaths(paths)) << paths;
    GetCapturedStderr();
    EXPECT_EQ(tb.table_set(), nullptr);
    ProbeResultCode code;
    tb.LookupWdl(PositionOf("8/8/8/3k4/8/8/3K4/3Q4 w - -"), &code);
    EXPECT_EQ(code, kProbeFailed);
  }
  Load(tb, TableDir());
  EXPECT_EQ(tb.paths(), TableDir());
  // The kings are counted: KQvKR has 4 pieces.
  EXPECT_EQ(tb.max_cardinality(), 4);
}

// A bad file makes the probes of its material fail without an exception; the
// other materials still answer, and the root ranking reports failure.
TEST(SyzygyBadFiles, ProbesFailAndTheEngineGoesOn) {
  // The edits cut the file to 1000 bytes, flip one bit in its second byte, and cut it to 144
  // bytes.
  for (const auto& edit : std::vector<std::function<void(std::vector<uint8_t>&)>>{
           [](std::vector<uint8_t>& b) { b.resize(1000); },
           [](std::vector<uint8_t>& b) { b[1] ^= 0x40; },
           [](std::vector<uint8_t>& b) { b.resize(144); }}) {
    TempDir dir;
    dir.CopyTable("KQvKR.rtbw", edit);
    // The DTZ file is left whole, yet DTZ lookups of this material must fail too, because the WDL
    // file beside it is bad.
    dir.CopyTable("KQvKR.rtbz");
    dir.CopyTable("KQvK.rtbw");
    dir.CopyTable("KQvK.rtbz");
    SyzygyTablebase tb;
    // Loading still succeeds, as the KQvK files are intact.
    Load(tb, dir.path());
    CaptureStderr();
    const GamePosition kqkr = PositionOf("8/8/1k6/8/8/8/1K1Q4/7r w - - 0 1");
    // Starts as kProbeOk, so the failure seen below was set by the lookup.
    ProbeResultCode code = kProbeOk;
    MoveVector moves;
    EXPECT_NO_THROW({
      tb.LookupWdl(kqkr, &code);
      EXPECT_EQ(code, kProbeFailed);
      tb.LookupDtz(kqkr, &code);
      EXPECT_EQ(code, kProbeFailed);
      EXPECT_FALSE(tb.RankRootMovesByDtz(kqkr, true, &moves));
      EXPECT_FALSE(tb.RankRootMovesByWdl(kqkr, &moves));
    });
    EXPECT_TRUE(moves.empty());
    // The same tablebase object must still answer for KQvK after the failed probes.
    EXPECT_EQ(tb.LookupWdl(PositionOf("8/8/1k6/8/8/8/1K1Q4/8 w - - 0 1"), &code), 2);
    EXPECT_EQ(code, kProbeOk);
    GetCapturedStderr();
  }
}

}  // namespace
}  // namespace vantal
