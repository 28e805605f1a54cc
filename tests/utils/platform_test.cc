/*
 * Runs the file, locking and machine-query helpers against the real operating system instead of a
 * mock. File tests build a state in a scratch directory, call a helper, and compare its answer
 * with what POSIX calls, std::filesystem or the other helpers report. The fixture aliases differ
 * only in name, and googletest makes a fresh fixture object for each test, so file names such as
 * "plain" can be reused without clashes.
 */
#include "utils/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/test_util.h"

namespace vantal {
namespace {

namespace fs = std::filesystem;

class TempDir : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test writes to paths built on
  // a directory that was not made.
  void SetUp() override { ASSERT_NE(dir_, ""); }
  void WriteFile(const std::string& name, size_t bytes) {
    // The qualification is needed: inside the class the plain name finds this two-argument member
    // first and hides the namespace function.
    vantal::WriteFile(dir_ + "/" + name, std::string(bytes, 'x'));
  }
  ScratchDir scratch_;
  // Members are initialised in declaration order, so this must stay below scratch_, whose path it
  // reads.
  const std::string dir_ = scratch_.path();
};

using ListFilesInDirectoryTest = TempDir;

TEST_F(ListFilesInDirectoryTest, ListsFilesButNotDirectories) {
  WriteFile("a.pb.gz", 10);
  WriteFile("b", 0);
  fs::create_directory(dir_ + "/sub");
  fs::create_directory_symlink(dir_ + "/sub", dir_ + "/link-to-sub");
  fs::create_symlink(dir_ + "/b", dir_ + "/link-to-b");
  // Links are judged by their target: the one to a directory is left out, the one to a file is
  // listed. Directory order is unspecified, hence the sort before comparing.
  auto names = ListFilesInDirectory(dir_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.pb.gz", "b", "link-to-b"}));
  // A trailing separator names the same directory.
  EXPECT_EQ(ListFilesInDirectory(dir_ + "/").size(), 3u);
}

TEST_F(ListFilesInDirectoryTest, MissingOrNonDirectoryGivesNothing) {
  WriteFile("plain", 1);
  EXPECT_TRUE(ListFilesInDirectory(dir_ + "/missing").empty());
  EXPECT_TRUE(ListFilesInDirectory(dir_ + "/plain").empty());
  EXPECT_TRUE(ListFilesInDirectory(dir_ + "/sub").empty());
}

using ReadFileInfoTest = TempDir;

TEST_F(ReadFileInfoTest, ReportsSizeLastWriteTimeAndKind) {
  WriteFile("net", 500000);
  const std::string path = dir_ + "/net";
  // 2021-01-01 00:00:00 UTC and 1234567 ns: 1609459200 s in 100 ns units plus 12345.
  const timespec times[2] = {{1609459200, 0}, {1609459200, 1234567}};
  // times[0] is the access time and times[1] the modification time. They differ by 1234567 ns, so
  // reporting the wrong one would lose the 12345.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const auto info = ReadFileInfo(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 500000);
  // 1234567 ns is 12345.67 units of 100 ns; the fraction is dropped, not rounded up.
  EXPECT_EQ(info->last_write_time, 16094592000000000 + 12345);
  EXPECT_FALSE(info->is_directory);

  const auto dir_info = ReadFileInfo(dir_);
  ASSERT_TRUE(dir_info);
  EXPECT_TRUE(dir_info->is_directory);
  EXPECT_FALSE(ReadFileInfo(dir_ + "/missing"));
}

using MakeDirectoryTest = TempDir;

// True means that the directory exists afterwards, whether or not this call made it. A plain file
// of that name gives false, and so does a missing parent, because parents are not created.
TEST_F(MakeDirectoryTest, CreatesOrAcceptsAnExistingDirectory) {
  EXPECT_TRUE(MakeDirectory(dir_ + "/data-abc"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/data-abc"));
  EXPECT_TRUE(MakeDirectory(dir_ + "/data-abc"));
  WriteFile("plain", 1);
  EXPECT_FALSE(MakeDirectory(dir_ + "/plain"));
  EXPECT_FALSE(MakeDirectory(dir_ + "/missing/child"));
}

using MappedFileTest = TempDir;

TEST_F(MappedFileTest, MapsTheWholeFileReadOnly) {
  std::ofstream(dir_ + "/table.rtbw", std::ios::binary)
      << std::string("\x71\xe8\x23\x5d", 4) << std::string(76, 'z');
  MappedFile file;
  ASSERT_EQ(file.Open(dir_ + "/table.rtbw"), MappedFile::Status::kOk);
  // 4 leading bytes plus 76 fill bytes. Checking offsets 0, 3 and 79 covers both ends of the map.
  ASSERT_EQ(file.size(), 80u);
  EXPECT_EQ(file.data()[0], 0x71);
  EXPECT_EQ(file.data()[3], 0x5d);
  EXPECT_EQ(file.data()[79], 'z');

  // Moving hands the map over; the moved-from object holds nothing.
  MappedFile moved = std::move(file);
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(file.data(), nullptr);
  ASSERT_TRUE(moved.is_open());
  EXPECT_EQ(moved.data()[79], 'z');
  moved.Close();
  EXPECT_FALSE(moved.is_open());
}

TEST_F(MappedFileTest, MissingDirectoryAndEmptyFiles) {
  MappedFile file;
  EXPECT_EQ(file.Open(dir_ + "/missing.rtbz"), MappedFile::Status::kCannotOpen);
  EXPECT_FALSE(file.is_open());
  // POSIX lets a directory be opened for reading, so refusing one takes more than noticing a
  // failed open.
  EXPECT_EQ(file.Open(dir_), MappedFile::Status::kCannotOpen);
  WriteFile("empty", 0);
  // mmap refuses a length of zero, so an empty file counts as opened but has no map. Callers must
  // look at size() before they read data(), even after kOk.
  ASSERT_EQ(file.Open(dir_ + "/empty"), MappedFile::Status::kOk);
  EXPECT_EQ(file.size(), 0u);
  EXPECT_EQ(file.data(), nullptr);
}

using WriteFileReplacingTest = TempDir;

// The file is replaced whole or not at all, and no temporary file stays.
TEST_F(WriteFileReplacingTest, ReplacesWholeOrLeavesTheOldFile) {
  const std::string path = dir_ + "/file";
  EXPECT_TRUE(WriteFileReplacing(path, "first\n"));
  EXPECT_EQ(ReadFile(path), "first\n");
  EXPECT_TRUE(WriteFileReplacing(path, "second, longer\n"));
  EXPECT_EQ(ReadFile(path), "second, longer\n");
  // Going from longer to empty content shows that no tail of the old text survives.
  EXPECT_TRUE(WriteFileReplacing(path, ""));
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(ListFilesInDirectory(dir_), std::vector<std::string>{"file"});

  EXPECT_FALSE(WriteFileReplacing(dir_ + "/missing/file", "x"));
  // A directory in the way: the rename fails and the directory stays.
  ASSERT_TRUE(MakeDirectory(dir_ + "/taken"));
  ASSERT_TRUE(MakeDirectory(dir_ + "/taken/inner"));
  EXPECT_FALSE(WriteFileReplacing(dir_ + "/taken", "x"));
  EXPECT_TRUE(ReadFileInfo(dir_ + "/taken")->is_directory);
  // The listing leaves directories out, so "taken" does not appear, while a leftover temporary
  // file would.
  EXPECT_EQ(ListFilesInDirectory(dir_), std::vector<std::string>{"file"});
}

using FileLockTest = TempDir;

TEST_F(FileLockTest, LocksOrSaysItCannot) {
  {
    const FileLock lock(dir_ + "/lock");
    EXPECT_TRUE(lock.locked());
    // Another descriptor of this process cannot take it while it is held.
    const int fd = ::open((dir_ + "/lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // flock ties a lock to the open file description, not to the process, so a second open
    // conflicts even here. LOCK_NB makes the call fail at once; without it the test would wait for
    // itself.
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
  // There is no O_CREAT, so this also requires the lock file to outlive the lock. The flock below
  // succeeds because leaving the scope released it.
  const int fd = ::open((dir_ + "/lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  EXPECT_FALSE(FileLock(dir_ + "/missing/lock").locked());
}

TEST(ProgramFilePath, IsTheRunningTestBinary) {
  const std::string path = ProgramFilePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  // Compares the file itself, not the spelling of its path, so links along the way do no harm.
  EXPECT_TRUE(fs::equivalent(path, "/proc/self/exe"));
}

// One malformed part makes the whole list count as 0: "0," gives 0, not 1. Ranges include both
// ends, so "0-3,8-11" is 4 + 4 = 8.
TEST(CountCpuList, CountsRangesAndSingles) {
  const struct {
    std::string text;
    int expected;
  } cases[] = {
      {"0", 1}, {"0,8", 2}, {"0-1", 2}, {"0-3,8-11", 8}, {"4,6-7", 3},
      {"", 0},  {"x", 0},   {"3-1", 0}, {"0,", 0},       {"0-", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CountCpuList(c.text), c.expected) << "'" << c.text << "'";
}

TEST(ReadProcessorTopology, MatchesTheMachine) {
  const ProcessorTopology topology = ReadProcessorTopology();
  EXPECT_EQ(topology.logical_processors, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GE(topology.threads_per_core, 1);
}

}  // namespace
}  // namespace vantal
