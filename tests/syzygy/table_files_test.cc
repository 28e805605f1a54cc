// Finding and registering table files, and what bad files do to a probe.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <random>

#include "syzygy/encoding.h"
#include "syzygy/table_set.h"
#include "syzygy_test_util.h"

namespace vantal {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Counts the letters of a table name into one array of 16, with white's pieces from 0 and black's
// from 8 once the 'v' has passed. The space that leads `letters` gives P the index 1 and K the
// index 6, so KQvKR puts a 1 into counts[6], counts[5], counts[14] and counts[12]. Names may hold
// only the letters PNBRQK and one 'v', because find() has no usable index for anything else.
uint64_t KeyOfName(const std::string& name, bool swapped) {
  int counts[16] = {};
  int colour = 0;
  const std::string letters = " PNBRQK";
  for (char c : name) {
    if (c == 'v')
      colour = 8;
    else
      ++counts[colour + letters.find(c)];
  }
  // Called ahead of both key functions, so a key can be computed without a table set having been
  // built first.
  InitSyzygyTables();
  return swapped ? SwappedMaterialKeyOfCounts(counts) : MaterialKeyOfCounts(counts);
}

// The line on stderr is compared as a whole, so its wording and the order WDL, DTM, DTZ are part
// of what is tested. Cardinality is the piece count of the largest registered material: adding
// KRPvK to KQvK raises it from 3 to 4.
TEST(SyzygyRegistration, CountLineAndCardinality) {
  struct Case {
    std::vector<std::string> files;
    int wdl, dtm, dtz, cardinality;
  };
  const std::vector<Case> cases = {
      {{"KQvK.rtbw"}, 1, 0, 0, 3},
      {{"KQvK.rtbw", "KQvK.rtbz", "KQvK.rtbm"}, 1, 1, 1, 3},
      {{"KQvK.rtbz"}, 0, 0, 0, 0},  // DTZ without WDL is ignored
      {{"KQvK.rtbw", "KRPvK.rtbw"}, 2, 0, 0, 4},
      {{}, 0, 0, 0, 0},  // an empty directory
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& f : c.files) {
      // An empty file is enough for DTM, which shows that it is counted by its name and not by its
      // content.
      if (f.ends_with(".rtbm"))
        WriteFile(dir / f, "");
      else
        dir.CopyTable(f);
    }
    CaptureStderr();
    SyzygyTableSet set(dir.path());
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err, "Found " + std::to_string(c.wdl) + " WDL, " + std::to_string(c.dtm) +
                       " DTM and " + std::to_string(c.dtz) + " DTZ tablebase files.\n");
    EXPECT_EQ(set.max_cardinality(), c.cardinality) << c.files.size();
  }
}

// A directory that does not exist is not an error: construction succeeds and the usual line
// reports zeros.
TEST(SyzygyRegistration, MissingDirectoryAndEmptyPaths) {
  CaptureStderr();
  SyzygyTableSet missing("/nonexistent/zq4-tables");
  EXPECT_EQ(GetCapturedStderr(), "Found 0 WDL, 0 DTM and 0 DTZ tablebase files.\n");
  EXPECT_EQ(missing.wdl_count(), 0);
  for (const std::string paths : {"", "<empty>"}) {
    CaptureStderr();
    SyzygyTableSet none(paths);
    EXPECT_EQ(GetCapturedStderr(), "") << paths;
    EXPECT_EQ(none.max_cardinality(), 0);
  }
}

// A material has one key for each assignment of colours. KQvKR therefore takes two slots, and both
// lead to the same entry. With equal sides, as in KRvKR, the two keys coincide and one slot serves
// both.
TEST(SyzygyRegistration, ColourSwappedKeysAndSymmetricMaterials) {
  CaptureStderr();
  SyzygyTableSet set(TableDir());
  GetCapturedStderr();
  auto* slot = set.FindEntry(KeyOfName("KQvKR", false));
  auto* swapped = set.FindEntry(KeyOfName("KQvKR", true));
  ASSERT_NE(slot, nullptr);
  ASSERT_NE(swapped, nullptr);
  EXPECT_NE(slot, swapped);
  EXPECT_EQ(slot->entry.load(), swapped->entry.load());
  EXPECT_FALSE(slot->entry.load()->symmetric);

  auto* symmetric = set.FindEntry(KeyOfName("KRvKR", false));
  ASSERT_NE(symmetric, nullptr);
  EXPECT_TRUE(symmetric->entry.load()->symmetric);
  EXPECT_EQ(KeyOfName("KRvKR", false), KeyOfName("KRvKR", true));
}

TEST(SyzygyRegistration, WeakerSideFirstIsNeverFound) {
  TempDir dir;
  // The content is a valid table and just the name is turned round, so the name alone must keep it
  // from being registered. CopyTable would not do here because it keeps the file's name.
  std::filesystem::copy_file(TableDir() + "/KQvKR.rtbw", dir.path() + "/KRvKQ.rtbw");
  CaptureStderr();
  SyzygyTableSet set(dir.path());
  GetCapturedStderr();
  EXPECT_EQ(set.wdl_count(), 0);
}

// KQvK lies in both directories and KRvK in the second one only, so three files make two tables.
// FindFile has to return the path from the earliest directory in the colon-separated list.
TEST(SyzygyRegistration, FirstDirectoryWins) {
  TempDir first, second;
  first.CopyTable("KQvK.rtbw");
  second.CopyTable("KQvK.rtbw");
  second.CopyTable("KRvK.rtbw");
  CaptureStderr();
  SyzygyTableSet set(first.path() + ":" + second.path());
  GetCapturedStderr();
  EXPECT_EQ(set.wdl_count(), 2);
  EXPECT_EQ(set.FindFile("KQvK", ".rtbw"), first.path() + "/KQvK.rtbw");
  EXPECT_EQ(set.FindFile("KRvK", ".rtbw"), second.path() + "/KRvK.rtbw");
  EXPECT_EQ(set.FindFile("KBvK", ".rtbw"), "");
  // Empty pieces of the list name no directory.
  CaptureStderr();
  SyzygyTableSet padded(":" + first.path() + "::" + second.path() + ":");
  GetCapturedStderr();
  EXPECT_EQ(padded.wdl_count(), 2);
  EXPECT_EQ(padded.FindFile("KQvK", ".rtbw"), first.path() + "/KQvK.rtbw");
}

// A bad file fails the probe, says so once, leaves no descriptor open, and
// disables its material; the engine goes on.
TEST(SyzygyBadFiles, ProbeFailsOnceAndReleasesTheFile) {
  using Edit = std::function<void(std::vector<uint8_t>&)>;
  struct Case {
    const char* what;
    Edit edit;
    bool magic_message;  // "Corrupted table." rather than "Corrupt tablebase file"
  };
  // Each edit is applied to a fresh copy of the KQvK table. The magic case flips all bits of the
  // first byte, so it differs from the original whatever that was.
  const std::vector<Case> cases = {
      {"size 1000", [](std::vector<uint8_t>& b) { b.resize(1000); }, false},
      {"empty", [](std::vector<uint8_t>& b) { b.clear(); }, false},
      {"wrong magic", [](std::vector<uint8_t>& b) { b[0] ^= 0xff; }, true},
      {"tables past the end", [](std::vector<uint8_t>& b) { b.resize(80); }, false},
      {"block count past the end",
       [](std::vector<uint8_t>& b) { b[14] = b[15] = b[16] = b[17] = 0xff; }, false},
      {"block size too large", [](std::vector<uint8_t>& b) { b[11] = 200; }, false},
      {"piece list of another material", [](std::vector<uint8_t>& b) { b[6] = 0x44; }, false},
  };
  const TableProbePosition pos = ParsePlacement("k7/8/8/8/8/8/8/KQ6 w");
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.CopyTable("KQvK.rtbw", c.edit);
    CaptureStderr();
    SyzygyTableSet set(dir.path());
    GetCapturedStderr();
    // Even the damaged file counts as found: registration does not look into it, and the damage
    // shows up at the first probe.
    ASSERT_EQ(set.wdl_count(), 1) << c.what;
    // Counted after the set is built, so the comparison at the end covers just what the probes
    // open.
    const int files_before = OpenFileCount();
    CaptureStderr();
    for (int i = 0; i < 3; ++i) {
      // Reset on every pass, so each of the three probes has to report the failure itself, while
      // the message may appear only once.
      ProbeResultCode code = kProbeOk;
      set.ProbeTable(pos, 0, &code, TableKind::kWdl);
      EXPECT_EQ(code, kProbeFailed) << c.what;
    }
    const std::string err = GetCapturedStderr();
    const std::string message =
        c.magic_message ? "Corrupted table.\n" : "Corrupt tablebase file " + path + "\n";
    EXPECT_EQ(err, message) << c.what;
    EXPECT_EQ(OpenFileCount(), files_before) << c.what;
  }
}

// The file vanishes between registration and first use, so the set still expects it. The WDL probe
// that follows fails although its own file is intact, because the failed DTZ probe has disabled
// the whole material.
TEST(SyzygyBadFiles, MissingDtzAtFirstProbeDisablesTheMaterial) {
  TempDir dir;
  dir.CopyTable("KQvK.rtbw");
  const std::string dtz = dir.CopyTable("KQvK.rtbz");
  CaptureStderr();
  SyzygyTableSet set(dir.path());
  GetCapturedStderr();
  std::filesystem::remove(dtz);
  const TableProbePosition pos = ParsePlacement("k7/8/8/8/8/8/8/KQ6 w");
  ProbeResultCode code = kProbeOk;
  set.ProbeTable(pos, 2, &code, TableKind::kDtz);
  EXPECT_EQ(code, kProbeFailed);
  code = kProbeOk;
  set.ProbeTable(pos, 0, &code, TableKind::kWdl);
  EXPECT_EQ(code, kProbeFailed);
}

// Random damage to the compressed data never makes a probe read outside the
// file: every probe gives a value in range or fails.
TEST(SyzygyBadFiles, DamagedDataNeverLeavesTheFile) {
  // With a fixed seed the same damage and the same positions come up on every run, so a failure
  // can be repeated.
  std::mt19937 random(7);
  const std::vector<std::string> tables = {"KRvKP.rtbw", "KQvKR.rtbw", "KPvKP.rtbw",
                                           "KRvKP.rtbz", "KQvKR.rtbz", "KPvKP.rtbz"};
  for (const std::string& table : tables) {
    const std::string name = table.substr(0, table.find('.'));
    const bool dtz = table.ends_with(".rtbz");
    for (int round = 0; round < 12; ++round) {
      TempDir dir;
      if (dtz) dir.CopyTable(name + ".rtbw");  // a DTZ file needs its WDL file
      // Even rounds damage the compressed data, odd ones the headers.
      dir.CopyTable(table, [&](std::vector<uint8_t>& b) {
        // Odd rounds write 4 bytes within offsets 4 to 255, or up to the end of a shorter file,
        // and spare the first four so that the magic check still passes. Even rounds write 64
        // bytes from offset 64 on, which needs files longer than that, or `span` would be zero or
        // wrap around.
        const size_t from = round % 2 ? 4 : 64;
        const size_t span = round % 2 ? std::min<size_t>(256, b.size()) - 4 : b.size() - 64;
        for (int i = 0; i < (round % 2 ? 4 : 64); ++i)
          b[from + random() % span] = static_cast<uint8_t>(random());
      });
      // Held until all probes of the round are done, to keep the messages about damaged tables out
      // of the test output.
      CaptureStderr();
      SyzygyTableSet set(dir.path());
      for (int i = 0; i < 3000; ++i) {
        // Random distinct squares for the pieces of the material.
        TableProbePosition pos;
        uint64_t used = 0;
        int colour = 0;
        const std::string letters = " PNBRQK";
        for (char c : name) {
          if (c == 'v') {
            colour = 1;
            continue;
          }
          const int kind = static_cast<int>(letters.find(c));
          int sq;
          // Draws again while the square is taken or, for a pawn (kind 1), while it lies on the
          // first or last rank. Nothing else is filtered, so illegal positions such as adjacent
          // kings do occur and may fail the probe.
          do {
            sq = static_cast<int>(random() % 64);
          } while ((used >> sq & 1) || (kind == 1 && (sq < 8 || sq >= 56)));
          used |= uint64_t{1} << sq;
          pos.pieces[colour][kind] |= uint64_t{1} << sq;
        }
        pos.black_to_move = random() & 1;
        ProbeResultCode code = kProbeOk;
        if (dtz) {
          // The DTZ probe takes the WDL value as input. Zero is left out, since a draw has no
          // distance to zeroing.
          const int wdl = std::array{-2, -1, 1, 2}[random() % 4];
          const int v = set.ProbeTable(pos, wdl, &code, TableKind::kDtz);
          if (code == kProbeOk) {
            EXPECT_GE(v, 0);
            EXPECT_LE(v, 2 * 4095);
          }
        } else {
          const int v = set.ProbeTable(pos, 0, &code, TableKind::kWdl);
          if (code != kProbeFailed) {
            EXPECT_GE(v, -2);
            EXPECT_LE(v, 2);
          }
        }
      }
      GetCapturedStderr();
    }
  }
}

}  // namespace
}  // namespace vantal
