/*
 * Tests the format of log lines and the process-wide sink that receives them. While the sink has
 * no destination it holds lines in memory; naming a new one writes a banner there, then the held
 * lines, then whatever is logged later. Because the sink outlives each test, the fixture sets the
 * empty name before and after. The tests mostly read the file back and count: three lines for the
 * banner, then one for each message.
 */
#include "utils/logging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "utils/exception.h"

namespace vantal {
namespace {

TEST(LogTimestamp, FormatsMonthDayTimeAndMicroseconds) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so month 2 is March and prints as "03".
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 2;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  // A negative value lets mktime work out whether daylight saving time applies to this local time.
  tm.tm_isdst = -1;
  // from_time_t gives whole seconds, so the 7 microseconds are added separately; they must print
  // padded to six digits, as 000007.
  const auto t =
      std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(7);
  EXPECT_EQ(FormatLogTimestamp(t), "0302 09:05:03.000007");
}

// Whether the line is a time stamp, a space, a thread id, a space and then
// exactly `rest` (source path, line number, "] " and the message).
bool IsLogLine(const std::string& line, const std::string& rest) {
  // In this pattern d stands for a digit; every other character, the final space included, must
  // match itself.
  const std::string stamp = "dddd dd:dd:dd.dddddd ";
  if (line.size() < stamp.size()) return false;
  for (size_t i = 0; i < stamp.size(); ++i) {
    if (stamp[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i]))
                        : line[i] != stamp[i]) {
      return false;
    }
  }
  size_t at = stamp.size();
  const size_t digits_from = at;
  while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
  // Refuses an empty thread id, a line that ends with the id, and an id not followed by a space.
  // Past this check at + 1 is at most line.size(), which substr accepts.
  if (at == digits_from || at >= line.size() || line[at] != ' ') return false;
  return line.substr(at + 1) == rest;
}

TEST(LogMessage, PrefixHasTimeThreadSourceAndLine) {
  LogMessage message("src/foo.cc", 42);
  message << "hello";
  EXPECT_TRUE(IsLogLine(message.str(), "src/foo.cc:42] hello")) << message.str();
  // The stamp is right but the thread id is missing: the digit scan stops at once on the "s" of
  // "src", so the helper must answer false.
  EXPECT_FALSE(IsLogLine("0302 09:05:03.000007 src/foo.cc:42] hello", "src/foo.cc:42] hello"));
}

// The message field of a full log line (what follows "] ").
std::string MessageOf(const std::string& line) {
  // The first "] " ends the prefix, so a later one inside the message is kept.
  const size_t at = line.find("] ");
  return at == std::string::npos ? "<no prefix>" : line.substr(at + 2);
}

// Built before the sink's first use, so destroyed after it would be if the
// sink were an ordinary static: logging from a static destructor at exit must
// stay safe (the sanitizer build catches a use after destruction).
struct LogsAtExit {
  ~LogsAtExit() { LogMessage(__FILE__, __LINE__) << "static destructor at exit"; }
} logs_at_exit;

// Two empty lines precede the banner in a destination, so it is found at index 2 and messages
// start at index 3.
constexpr char kBanner[] = "============= Log started. =============";

// Each test starts with the sink holding lines and with a fresh directory,
// and leaves the sink holding again.
class LogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { LogSink::Instance().SetLogFile(""); }
  // TearDown runs before the fixture's members are destroyed, so the sink leaves its file while
  // dir_ still exists.
  void TearDown() override { LogSink::Instance().SetLogFile(""); }
  std::string File(const std::string& name) const { return dir_ / name; }
  static void Log(const std::string& text) { LogMessage(__FILE__, __LINE__) << text; }

  ScratchDir dir_;
};

TEST_F(LogSinkTest, HoldsTheLast200LinesUntilAFileIsSet) {
  for (int i = 1; i <= 250; ++i) Log("line " + std::to_string(i));
  LogSink::Instance().SetLogFile(File("a.log"));
  const std::vector<std::string> lines = Lines(ReadFile(File("a.log")));
  // Of 250 lines the newest 200 remain, 51 to 250. With two empty lines and the banner that makes
  // 203, the last at index 202. Lines held before the test do not matter, since the new ones push
  // them out.
  ASSERT_EQ(lines.size(), 203u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], kBanner);
  EXPECT_EQ(MessageOf(lines[3]), "line 51");
  EXPECT_EQ(MessageOf(lines[202]), "line 250");
}

TEST_F(LogSinkTest, SameNameTwiceWritesOneBannerAndAppends) {
  { std::ofstream(File("a.log")) << "old contents\n"; }
  LogSink::Instance().SetLogFile(File("a.log"));
  LogSink::Instance().SetLogFile(File("a.log"));
  Log("after");
  // "old contents" and its newline take 13 characters; the other two are the empty lines before
  // the banner. The file was thus appended to, not truncated.
  EXPECT_EQ(ReadFile(File("a.log")).substr(0, 15), "old contents\n\n\n");
  const std::vector<std::string> lines = Lines(ReadFile(File("a.log")));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kBanner), 1);
  EXPECT_EQ(MessageOf(lines.back()), "after");
}

TEST_F(LogSinkTest, SwitchingFilesLeavesTheFirstAlone) {
  LogSink::Instance().SetLogFile(File("a.log"));
  Log("to a");
  LogSink::Instance().SetLogFile(File("b.log"));
  Log("to b");
  const std::vector<std::string> a = Lines(ReadFile(File("a.log")));
  const std::vector<std::string> b = Lines(ReadFile(File("b.log")));
  // Three banner lines and one message. The count relies on the sink holding nothing when a.log is
  // set, as held lines would be written there too.
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(MessageOf(a[3]), "to a");
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[2], kBanner);
  EXPECT_EQ(MessageOf(b[3]), "to b");
}

TEST_F(LogSinkTest, StderrDestinationClosesTheFile) {
  LogSink::Instance().SetLogFile(File("a.log"));
  ::testing::internal::CaptureStderr();
  // This name selects the standard error stream instead of a file. Capturing has already begun, so
  // the banner is caught along with the message.
  LogSink::Instance().SetLogFile("<stderr>");
  Log("on the console");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::vector<std::string> lines = Lines(err);
  ASSERT_EQ(lines.size(), 4u) << err;
  EXPECT_EQ(lines[2], kBanner);
  EXPECT_EQ(MessageOf(lines[3]), "on the console");
  EXPECT_EQ(Lines(ReadFile(File("a.log"))).size(), 3u);  // Only its own banner.
}

TEST_F(LogSinkTest, EmptyNameHoldsLinesForTheNextDestination) {
  LogSink::Instance().SetLogFile(File("a.log"));
  LogSink::Instance().SetLogFile("");
  Log("held");
  // "held" must not reach the file that was just left; it shows up in b.log after that file's
  // banner.
  EXPECT_EQ(Lines(ReadFile(File("a.log"))).size(), 3u);
  LogSink::Instance().SetLogFile(File("b.log"));
  const std::vector<std::string> b = Lines(ReadFile(File("b.log")));
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(MessageOf(b[3]), "held");
}

// A log file that cannot be opened is reported, and no line is lost: they are
// held until a name that works is set.
TEST_F(LogSinkTest, UnopenableFileIsReportedAndLinesStayHeld) {
  Log("before");
  // Nothing creates missing-dir, so the file cannot be opened.
  const std::string bad = File("missing-dir/x.log");
  ::testing::internal::CaptureStderr();
  LogSink::Instance().SetLogFile(bad);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Could not open log file: " + bad + "\n");
  Log("while broken");
  LogSink::Instance().SetLogFile(bad);  // Unchanged name: nothing, not even a report.
  LogSink::Instance().SetLogFile(File("good.log"));
  const std::vector<std::string> lines = Lines(ReadFile(File("good.log")));
  // At least 3 banner lines and 2 messages. The messages are looked up from the end, which also
  // works if the sink held older lines before them.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], kBanner);
  EXPECT_EQ(MessageOf(lines[lines.size() - 2]), "before");
  EXPECT_EQ(MessageOf(lines.back()), "while broken");
}

// A file that opens but takes no data (a full disk) is reported and the
// lines are kept, not dropped.
TEST_F(LogSinkTest, FileThatFailsToWriteIsReportedAndLinesStayHeld) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Log("kept");
  ::testing::internal::CaptureStderr();
  LogSink::Instance().SetLogFile("/dev/full");
  Log("also kept");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The exact comparison allows a single report, although two lines were logged around the failing
  // destination.
  EXPECT_EQ(err, "Could not write log file: /dev/full\n");
  LogSink::Instance().SetLogFile(File("good.log"));
  const std::vector<std::string> lines = Lines(ReadFile(File("good.log")));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(MessageOf(lines[lines.size() - 2]), "kept");
  EXPECT_EQ(MessageOf(lines.back()), "also kept");
}

TEST_F(LogSinkTest, StderrMessageGoesBareToStderrAndWithPrefixToTheLog) {
  LogSink::Instance().SetLogFile(File("a.log"));
  ::testing::internal::CaptureStderr();
  // The temporary is destroyed at the end of this statement, so its output is complete before the
  // capture is read.
  StderrLogMessage("utils/here.cc", 7) << "abc";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "abc\n");
  const std::vector<std::string> lines = Lines(ReadFile(File("a.log")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(IsLogLine(lines[3], "utils/here.cc:7] abc")) << lines[3];
}

TEST_F(LogSinkTest, BuildingAnExceptionLogsItsTextOnlyOnce) {
  LogSink::Instance().SetLogFile(File("a.log"));
  const Exception exception("Not supported");
  // A copy must not log again: the file ends up with the banner's three lines and a single
  // message.
  const Exception copy(exception);
  EXPECT_STREQ(copy.what(), "Not supported");
  const std::vector<std::string> lines = Lines(ReadFile(File("a.log")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(MessageOf(lines[3]), "Exception: Not supported");
  // The prefix names the source file where the exception logs itself, not this test.
  EXPECT_NE(lines[3].find("exception.cc:"), std::string::npos) << lines[3];
}

// Adds nothing to the fixture but gives the test a suite name of its own, which a GoogleTest
// filter can select.
class LogSinkConcurrentTest : public LogSinkTest {};

TEST_F(LogSinkConcurrentTest, WritersProduceWholeLines) {
  LogSink::Instance().SetLogFile(File("a.log"));
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesEach; ++i) {
        LogMessage(__FILE__, __LINE__) << "thread " << t << " line " << i;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::vector<std::string> lines = Lines(ReadFile(File("a.log")));
  // 3 + 4 * 200 = 803 lines: none lost, split or merged.
  ASSERT_EQ(lines.size(), 3u + kThreads * kLinesEach);
  // next[t] is the line number expected next from thread t. Threads may interleave in the file,
  // but each one's lines must count 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  for (size_t i = 3; i < lines.size(); ++i) {
    int thread = -1, line = -1;
    ASSERT_EQ(std::sscanf(MessageOf(lines[i]).c_str(), "thread %d line %d", &thread, &line), 2)
        << lines[i];
    // An ASSERT, because thread is used as an index into next below.
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << lines[i];
    // The expected rest is cut from the line itself, so this checks only the time stamp and thread
    // id in front of it.
    EXPECT_TRUE(IsLogLine(lines[i], lines[i].substr(lines[i].find(__FILE__)))) << lines[i];
    EXPECT_EQ(line, next[thread]++);  // Whole lines, each thread's in its own order.
  }
}

}  // namespace
}  // namespace vantal
