/*
 * Pins down how the program's own command line is split up: the directory part of a path, the
 * program path and arguments, and the leading mode word. ProgramArguments keeps its state for the
 * whole process, so a test captures a command line before it queries it, and a later capture
 * replaces the earlier one. Registered modes live there too and outlast the test that added them.
 */
#include "utils/commandline.h"

#include <gtest/gtest.h>

#include "utils/platform.h"

namespace vantal {
namespace {

// Both kinds of slash count and the later one wins: "a/b\\c" is cut at the backslash and gives
// "a/b". Without a separator the answer is ".", while a single one at index 0 leaves nothing
// before it.
TEST(DirectoryOfPath, TakesTheTextBeforeTheLastSeparator) {
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"C:\\engines\\prog.exe", "C:\\engines"},
      {"prog.exe", "."},
      {"", "."},
      {"/usr/local/bin/zq4", "/usr/local/bin"},
      {"build/zq4-blas", "build"},
      {"/zq4", ""},
      {"\\zq4", ""},
      {"a/b\\c", "a/b"},
      {"a\\b/c", "a\\b"},
      {"dir/", "dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectoryOfPath(c.path), c.expected) << c.path;
}

TEST(ProgramArguments, CaptureKeepsTheWordsAfterTheProgram) {
  const char* argv[] = {"zq4", "--threads=4", "-c", "my.config"};
  ProgramArguments::CaptureWithProgramPath("/opt/zq4/zq4-blas", 4, argv);
  EXPECT_EQ(ProgramArguments::ProgramPath(), "/opt/zq4/zq4-blas");
  EXPECT_EQ(ProgramArguments::ProgramDirectory(), "/opt/zq4");
  EXPECT_EQ(ProgramArguments::Arguments(),
            (std::vector<std::string>{"--threads=4", "-c", "my.config"}));

  // No path from the system: the first word stands for it; earlier arguments go.
  const char* second[] = {"engines/zq4"};
  ProgramArguments::CaptureWithProgramPath("", 1, second);
  EXPECT_EQ(ProgramArguments::ProgramPath(), "engines/zq4");
  EXPECT_EQ(ProgramArguments::ProgramDirectory(), "engines");
  EXPECT_TRUE(ProgramArguments::Arguments().empty());

  ProgramArguments::Capture(1, second);
  EXPECT_EQ(ProgramArguments::ProgramPath(), ProgramFilePath());
}

TEST(ProgramArguments, OnlyTheFirstWordIsAMode) {
  const struct {
    std::vector<const char*> argv;
    std::string mode;
    bool taken;
    std::vector<std::string> rest;
  } cases[] = {
      {{"zq4", "selfplay", "--games=10"}, "selfplay", true, {"--games=10"}},
      {{"zq4", "--games=10", "selfplay"}, "selfplay", false, {"--games=10", "selfplay"}},
      {{"zq4"}, "uci", false, {}},
      {{"zq4", "uci"}, "uci", true, {}},
      {{"zq4", "selfplayer"}, "selfplay", false, {"selfplayer"}},
      {{"zq4", "Benchmark"}, "benchmark", false, {"Benchmark"}},
  };
  for (const auto& c : cases) {
    // TakeMode removes the word it matches, so the command line is captured anew for every row.
    // The match is exact: "selfplayer" and "Benchmark" stay in the arguments.
    ProgramArguments::CaptureWithProgramPath("/zq4", static_cast<int>(c.argv.size()),
                                             c.argv.data());
    EXPECT_EQ(ProgramArguments::TakeMode(c.mode), c.taken) << c.mode;
    EXPECT_EQ(ProgramArguments::Arguments(), c.rest) << c.mode;
  }
}

TEST(ProgramArguments, ModesKeepTheirRegistrationOrder) {
  // Other code may have registered modes in this process already, so positions count from the size
  // found here.
  const size_t before = ProgramArguments::Modes().size();
  ProgramArguments::RegisterMode("uci", "(default) Act as UCI engine");
  ProgramArguments::RegisterMode("selfplay", "Play games with itself");
  const auto& modes = ProgramArguments::Modes();
  ASSERT_EQ(modes.size(), before + 2);
  EXPECT_EQ(modes[before].name, "uci");
  EXPECT_EQ(modes[before].description, "(default) Act as UCI engine");
  EXPECT_EQ(modes[before + 1].name, "selfplay");
}

}  // namespace
}  // namespace vantal
