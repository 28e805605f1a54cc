#include "utils/logging.h"

#include <gtest/gtest.h>

#include <regex>

#include "utils/exception.h"

namespace vantal {
namespace {

TEST(LogTimestamp, FormatsMonthDayTimeAndMicroseconds) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 2;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  tm.tm_isdst = -1;
  const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
                 std::chrono::microseconds(7);
  EXPECT_EQ(FormatLogTimestamp(t), "0302 09:05:03.000007");
}

TEST(LogMessage, PrefixHasTimeThreadSourceAndLine) {
  LogMessage message("src/foo.cc", 42);
  message << "hello";
  const std::regex prefix(R"(\d{4} \d\d:\d\d:\d\d\.\d{6} \d+ src/foo\.cc:42\] hello)");
  EXPECT_TRUE(std::regex_match(message.str(), prefix)) << message.str();
}

}  // namespace
}  // namespace vantal
