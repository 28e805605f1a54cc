/*
 * Checks how the records of a self-play game become a gzip file, and how files and folders are
 * named. Records go through WriteGameRecords, which fills in result and plies left, into a
 * TrainingRecordWriter, and the tests read the bytes back at fixed offsets. The writer works on a
 * temporary name, and the final name appears only after a successful Close, so Close must come
 * before reading. Other tests provoke failures in the file system and compare the exact error
 * texts.
 */
#include "selfplay/training_data.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/test_util.h"

namespace vantal {
namespace {

// The decompressed content of a gzip file ("" when it cannot be read).
std::string ReadGzip(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return "";
  std::string content;
  char buffer[4096];
  // gzread returns 0 at the end and a negative number on an error, so the loop stops in both cases
  // and keeps what was read before.
  int n;
  while ((n = gzread(file, buffer, sizeof(buffer))) > 0) content.append(buffer, n);
  gzclose(file);
  return content;
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order; sorting lets the tests compare with a plain list.
  std::sort(names.begin(), names.end());
  return names;
}

// Sets just the three fields that decide the side to move; the rest keep their defaults.
TrainingRecord RecordWithSide(uint32_t input_format, uint8_t stm_byte, uint8_t transform) {
  TrainingRecord record;
  record.input_format = input_format;
  record.side_to_move_or_enpassant = stm_byte;
  record.transform_flags = transform;
  return record;
}

TEST(TrainingData, ResultIsSeenFromTheSideToMove) {
  // Formats 1 and 2 take the side to move from the byte itself, the later ones from bit 7 of the
  // transform flags. For format 132 with flags 0x81 the bit is set, so black is to move and a
  // black win gives 1. Draws and undecided games give 0.
  const struct {
    uint32_t input_format;
    uint8_t stm_byte;
    uint8_t transform;
    GameOutcome outcome;
    int expected;
  } cases[] = {
      {1, 0, 0, GameOutcome::kWhiteWon, 1},
      {1, 1, 0, GameOutcome::kWhiteWon, -1},
      {2, 1, 0, GameOutcome::kBlackWon, 1},
      {2, 0, 0, GameOutcome::kBlackWon, -1},
      {1, 1, 0, GameOutcome::kDraw, 0},
      {3, 0, 0x80, GameOutcome::kWhiteWon, -1},
      {3, 0, 0x05, GameOutcome::kWhiteWon, 1},  // transform flags without bit 7: white
      // An en-passant file in byte 8276 does not make black the side to move.
      {4, 0x10, 0x00, GameOutcome::kBlackWon, -1},
      {132, 0x10, 0x81, GameOutcome::kBlackWon, 1},
      {1, 0, 0, GameOutcome::kUndecided, 0},
  };
  for (const auto& c : cases) {
    // The casts to int make the bytes print as numbers instead of characters.
    SCOPED_TRACE(testing::Message()
                 << "format " << c.input_format << " stm " << int(c.stm_byte) << " transform "
                 << int(c.transform) << " outcome " << int(c.outcome));
    EXPECT_EQ(RecordResult(RecordWithSide(c.input_format, c.stm_byte, c.transform), c.outcome),
              c.expected);
  }
}

TEST(TrainingData, FileNamesHaveAtLeastSixDigits) {
  EXPECT_EQ(TrainingFileName("data-x", 42), "data-x/game_000042.gz");
  EXPECT_EQ(TrainingFileName("data-x", 0), "data-x/game_000000.gz");
  EXPECT_EQ(TrainingFileName("d", 1234567), "d/game_1234567.gz");
  // The folder name is random, so only its shape can be checked.
  EXPECT_TRUE(std::regex_match(DrawTrainingFolderName(), std::regex("data-[a-z]{12}")));
}

// A game's file: its records in order, each with its result and plies left.
TEST(TrainingData, GameFileHoldsTheRecordsWithResultAndPliesLeft) {
  ScratchDir dir;
  for (const int version : {5, 4}) {
    SCOPED_TRACE(version);
    std::vector<TrainingRecord> records;
    for (int i = 0; i < 3; ++i) {
      records.push_back(RecordWithSide(1, static_cast<uint8_t>(i % 2), 0));
      // root_q carries the record's index, which later proves that the order was kept.
      records.back().root_q = static_cast<float>(i);
      records.back().best_m = 10.0f + i;  // only the last one's counts
    }
    // Each version gets its own game number, so both files remain in the folder for the listing at
    // the end.
    const int game = version == 5 ? 42 : 43;
    TrainingRecordWriter writer(dir.path(), game, version);
    WriteGameRecords(records, GameOutcome::kBlackWon, &writer);
    writer.Close();
    EXPECT_EQ(writer.FileName(), TrainingFileName(dir.path(), game));

    const std::string content = ReadGzip(writer.FileName());
    const size_t size = TrainingRecordSize(version);
    ASSERT_EQ(content.size(), 3 * size);
    for (int i = 0; i < 3; ++i) {
      const char* bytes = content.data() + i * size;
      uint32_t stored_version;
      // The bytes are copied out because a position inside a char buffer need not be aligned for
      // the wider type.
      std::memcpy(&stored_version, bytes, 4);
      EXPECT_EQ(stored_version, static_cast<uint32_t>(version));
      // The result lies 4 bytes earlier in version 4. Records with an odd index have black to move
      // and so see the black win as 1.
      const int8_t result = static_cast<int8_t>(bytes[version == 5 ? 8279 : 8275]);
      EXPECT_EQ(result, i % 2 == 1 ? 1 : -1) << "record " << i;  // black won
      if (version == 5) {
        float plies_left;
        std::memcpy(&plies_left, bytes + 8304, 4);
        // The last record's best_m is 10 + 2 = 12, and each earlier record is one ply further from
        // the end, which gives 14, 13 and 12.
        EXPECT_EQ(plies_left, 12.0f + static_cast<float>(2 - i)) << "record " << i;
        float root_q;
        std::memcpy(&root_q, bytes + 8280, 4);
        EXPECT_EQ(root_q, static_cast<float>(i));
      }
    }
  }
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"game_000042.gz", "game_000043.gz"}));
}

TEST(TrainingData, OneRecordGetsItsOwnBestMAndNoRecordsWriteNothing) {
  ScratchDir dir;
  TrainingRecord record;
  record.best_m = 7.25f;
  {
    TrainingRecordWriter writer(dir.path(), 1);
    WriteGameRecords({record}, GameOutcome::kDraw, &writer);
    writer.Close();
    const std::string content = ReadGzip(writer.FileName());
    ASSERT_EQ(content.size(), sizeof(TrainingRecord));
    TrainingRecord read;
    std::memcpy(&read, content.data(), sizeof(read));
    // A single record is also the last one, so it has its own best_m plus 0 plies. 7.25 is exact
    // in binary, so plain equality works.
    EXPECT_EQ(read.plies_left, 7.25f);
    EXPECT_EQ(read.result, 0);
  }
  TrainingRecordWriter writer(dir.path(), 2);
  // With no records there is no last best_m to take, and the call must cope with that.
  WriteGameRecords({}, GameOutcome::kDraw, &writer);
  writer.Close();
  EXPECT_EQ(ReadGzip(writer.FileName()), "");
}

// A writer that is not closed, or whose file cannot be finished, leaves no
// file for a trainer to find.
TEST(TrainingData, NoHalfWrittenFileIsLeft) {
  ScratchDir dir;
  {
    TrainingRecordWriter writer(dir.path(), 5);
    writer.WriteRecord(TrainingRecord());
    // While the writer is open the data sits under the .tmp name. The block then ends without
    // Close, and the destructor has to remove that file.
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"game_000005.gz.tmp"});
  }
  EXPECT_TRUE(Entries(dir.path()).empty());

  // A full disk: the compressed data reaches the file only when it is
  // closed, and every write past 16 bytes fails.
  TrainingRecordWriter writer(dir.path(), 6);
  writer.WriteRecord(TrainingRecord());
  writer.WriteRecord(TrainingRecord());
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process. Once it is ignored, the write past the limit
  // fails with an error that Close can report.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so the process may raise it again without privileges.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string error = ErrorOf([&] { writer.Close(); });
  // The limit holds for the whole process, so it is restored before any check. ErrorOf hands back
  // the error as text, so this line is reached after the failure.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(error, "Unable to write into " + writer.FileName());
  EXPECT_TRUE(Entries(dir.path()).empty());
  // After a failed Close the writer stays unusable and repeats the same error.
  EXPECT_EQ(ErrorOf([&] { writer.WriteRecord(TrainingRecord()); }),
            "Unable to write into " + writer.FileName());
}

TEST(TrainingData, FoldersAndFilesThatCannotBeMade) {
  ScratchDir dir;
  WriteFile(dir / "file", "x");
  // "file" is a regular file, so no folder can be made beneath it.
  EXPECT_EQ(ErrorOf([&] { TrainingRecordWriter(dir / "file/sub", 1); }),
            "Cannot create directory: " + (dir / "file/sub"));
  // A directory occupies the temporary name, so the file cannot be opened. The error still names
  // the final file.
  std::filesystem::create_directory(dir / "game_000001.gz.tmp");
  EXPECT_EQ(ErrorOf([&] { TrainingRecordWriter(dir.path(), 1); }),
            "Cannot create gzip file " + (dir / "game_000001.gz"));
}

// A folder that exists (another run's) is never used: the name is drawn
// again.
TEST(TrainingData, NewFolderIsDrawnAgainWhileTheNameIsTaken) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "data-taken");
  WriteFile(dir / "data-file", "x");
  // The first name is taken by a folder and the second by a plain file, so the third is used after
  // exactly 3 draws.
  std::vector<std::string> names = {"data-taken", "data-file", "data-fresh"};
  size_t next = 0;
  const std::string folder = CreateNewFolder(dir.path() + "/", [&] { return names[next++]; });
  EXPECT_EQ(folder, dir / "data-fresh");
  EXPECT_EQ(next, 3u);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(Entries(dir / "data-taken").empty());

  // Under a missing parent no other name would help, so this ends in an error.
  EXPECT_EQ(ErrorOf([&] {
              CreateNewFolder(dir.path() + "/missing/", [] { return std::string("data-a"); });
            }),
            "Cannot create directory: " + (dir / "missing/data-a"));
  // A generator that never yields a free name must end in an error too, not in an endless loop.
  EXPECT_EQ(
      ErrorOf([&] { CreateNewFolder(dir.path() + "/", [] { return std::string("data-taken"); }); }),
      "Cannot create directory: " + (dir / "data-taken"));
}

}  // namespace
}  // namespace vantal
