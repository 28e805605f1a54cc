// The test binaries' abort handler (common/crash_report.cc): an abort while
// GoogleTest holds standard error still shows what was written to it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vantal {
namespace {

TEST(CrashReportDeathTest, AnAbortShowsTheCapturedStandardError) {
  // A child started afresh: its standard error from the start is the pipe
  // the death test reads.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ::testing::internal::CaptureStderr();
        std::fputs("the runtime's last words\n", stderr);
        std::abort();
      },
      "aborted; standard error captured until then: ---\nthe runtime's last words");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace vantal
