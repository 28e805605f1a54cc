/*
 * Checks how a configuration file is chosen, located and turned into command line flags.
 * FileNameFromArguments picks the name, Load resolves it, reads the file and fills a shared
 * argument list, and errors go to both standard error and the log. A default file that is absent
 * is accepted in silence, whereas a file asked for by name has to exist. Because the list and the
 * program path are process-wide, the fixture sets them up again for each test.
 */
#include "utils/configfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "common/test_util.h"
#include "utils/commandline.h"
#include "utils/logging.h"

namespace vantal {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The arguments are scanned to the end and a later hit replaces an earlier one, so order decides
// between the two forms. Only the first '=' separates: --config=x=y names the file "x=y". Giving
// <default> by hand has the same result as giving no flag.
TEST(ConfigurationFileName, LastConfigFlagWins) {
  const struct {
    Args arguments;
    std::string expected;
  } cases[] = {
      {{}, "<default>"},
      {{"--threads=4"}, "<default>"},
      {{"--config=a.cfg"}, "a.cfg"},
      {{"-c", "b.cfg"}, "b.cfg"},
      {{"--config=a.cfg", "-c", "b.cfg"}, "b.cfg"},
      {{"-c", "b.cfg", "--config=a.cfg"}, "a.cfg"},
      {{"--config="}, ""},
      {{"--config=x=y"}, "x=y"},
      {{"--config=<default>"}, "<default>"},
      // Not recognised: the long flag with a space, a trailing -c, other flags.
      {{"--config", "a.cfg"}, "<default>"},
      {{"-c"}, "<default>"},
      {{"--configfile=a.cfg"}, "<default>"},
      {{"config=a.cfg"}, "<default>"},
      // The word after -c is a name, not a flag.
      {{"-c", "--config=a.cfg"}, "--config=a.cfg"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.arguments) joined += a + " ";
    EXPECT_EQ(ConfigurationFile::FileNameFromArguments(c.arguments), c.expected) << joined;
  }
}

// A program that lives in a fresh temporary directory, with its standard error
// and log captured.
class ConfigurationFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // Paths below are made by appending to dir_; without a directory they would point at the file
    // system root.
    ASSERT_NE(dir_, "");
    const char* argv[] = {"zq4"};
    // Places the program in dir_, which is where Load then looks for the default file.
    ProgramArguments::CaptureWithProgramPath(dir_ + "/zq4", 1, argv);
    ConfigurationFile::Clear();
    LogSink::Instance().SetLogFile(dir_ + "/log.txt");
  }
  void TearDown() override {
    LogSink::Instance().SetLogFile("");
    ConfigurationFile::Clear();
  }
  // Load with standard error captured.
  bool Load(const std::string& name) {
    testing::internal::CaptureStderr();
    const bool result = ConfigurationFile::Load(name);
    stderr_ = testing::internal::GetCapturedStderr();
    return result;
  }
  std::string Log() { return ReadFile(dir_ + "/log.txt"); }

  ScratchDir scratch_;
  // Initialised from scratch_, which must therefore be declared first.
  const std::string dir_ = scratch_.path();
  std::string stderr_;
};

// Each line is trimmed, blank and # lines are dropped, and -- is put in front unless the line
// starts with a dash: "   threads=4  \t" becomes "--threads=4". Spaces inside a line stay, so a
// path with spaces is one argument. A single dash is an error that ends the load but keeps the
// flags before it, as --threads=2 shows.
TEST_F(ConfigurationFileTest, LinesBecomeFlags) {
  const struct {
    std::string content;
    bool result;
    Args arguments;
    std::string error;  // The message after "Found configuration file: ...".
  } cases[] = {
      {"# comment\n\n   threads=4  \t\n--backend=random\n",
       true,
       {"--threads=4", "--backend=random"},
       ""},
      {"show-hidden\r\nweights=/path with spaces/net.pb\r\n",
       true,
       {"--show-hidden", "--weights=/path with spaces/net.pb"},
       ""},
      {"--threads=2\n--threads=3", true, {"--threads=2", "--threads=3"}, ""},
      {"", true, {}, ""},
      {"  # indented comment\n#--threads=1\n", true, {}, ""},
      {"--threads=2\n  -t 4 \n--backend=random\n",
       false,
       {"--threads=2"},
       "Only '--' arguments are supported in the configuration file: '-t 4'.\n"},
      {"-\n", false, {}, "Only '--' arguments are supported in the configuration file: '-'.\n"},
  };
  for (const auto& c : cases) {
    ConfigurationFile::Clear();
    const std::string path = dir_ + "/my.config";
    WriteFile(path, c.content);
    EXPECT_EQ(Load(path), c.result) << c.content;
    EXPECT_EQ(ConfigurationFile::Arguments(), c.arguments) << c.content;
    EXPECT_EQ(stderr_, "Found configuration file: " + path + "\n" + c.error) << c.content;
  }
  EXPECT_NE(Log().find("Only '--' arguments are supported in the configuration file: '-'."),
            std::string::npos);
}

TEST_F(ConfigurationFileTest, DefaultFileNextToTheProgramIsOptional) {
  EXPECT_TRUE(Load("<default>"));
  EXPECT_EQ(stderr_, "");
  EXPECT_TRUE(ConfigurationFile::Arguments().empty());

  // A directory of that name counts as missing too.
  fs::create_directory(dir_ + "/tallbrudo.config");
  EXPECT_TRUE(Load("<default>"));
  EXPECT_EQ(stderr_, "");
  fs::remove(dir_ + "/tallbrudo.config");

  WriteFile(dir_ + "/tallbrudo.config", "threads=3\n");
  EXPECT_TRUE(Load(ConfigurationFile::FileNameFromArguments({"--config=<default>"})));
  EXPECT_EQ(stderr_, "Found configuration file: " + dir_ + "/tallbrudo.config\n");
  EXPECT_EQ(ConfigurationFile::Arguments(), Args{"--threads=3"});
}

TEST_F(ConfigurationFileTest, TheWorkingDirectoryPlaceIsTheBareName) {
  using Place = ConfigurationFile::DefaultPlace;
  // A bare name is resolved against the working directory when a file is opened; without the
  // second argument the program's directory is used. A name other than <default> passes through
  // unchanged.
  EXPECT_EQ(ConfigurationFile::PathForName("<default>", Place::kWorkingDirectory),
            "tallbrudo.config");
  EXPECT_EQ(ConfigurationFile::PathForName("<default>"), dir_ + "/tallbrudo.config");
  EXPECT_EQ(ConfigurationFile::PathForName("other.cfg"), "other.cfg");
}

TEST_F(ConfigurationFileTest, MissingNamedFileIsAnError) {
  // With a usable default file present, the missing named file must still fail and not be replaced
  // by it, which the empty argument list confirms.
  WriteFile(dir_ + "/tallbrudo.config", "threads=3\n");
  const std::string missing = dir_ + "/nothing.config";
  EXPECT_FALSE(Load(ConfigurationFile::FileNameFromArguments({"-c", missing})));
  EXPECT_EQ(stderr_, "Could not open configuration file: " + missing + "\n");
  EXPECT_NE(Log().find("Could not open configuration file: " + missing), std::string::npos);
  EXPECT_TRUE(ConfigurationFile::Arguments().empty());

  EXPECT_FALSE(Load(dir_));  // A directory named as the file.
  EXPECT_EQ(stderr_, "Could not open configuration file: " + dir_ + "\n");
}

}  // namespace
}  // namespace vantal
