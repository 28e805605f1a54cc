/*
 * Checks the command line parser end to end: flags go in; option values, printed reports, log
 * lines and help text come out. The fixture builds a parser with a fixed set of options and
 * contexts, and its Parse helper runs the flags and stores the captured output for the tests to
 * compare. Repeated Parse calls within a test work on the same parser, so values carry over from
 * one call to the next. The later tests cover the help formatter alone, the process-wide command
 * line and the Markdown help.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "utils/commandline.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/optionsparser.h"

namespace vantal {
namespace {

const OptionSpec kThreads{"threads", "Threads", "Number of worker threads.", 't'};
const OptionSpec kCpuct{"cpuct", "CPuct", "Exploration constant."};
const OptionSpec kPonder{"ponder", "Ponder", "Think on the opponent's time.", 'p'};
// The newline in the help text is a forced break: the plain help starts a new line there and the
// Markdown help writes a line-break tag.
const OptionSpec kWeights{"weights", "WeightsFile",
                          "Path from which to load network weights.\nSetting it to "
                          "<autodiscover> makes it search in ./ and ./weights/ subdirectories "
                          "for the latest (by file date) file which looks like weights.",
                          'w'};
const OptionSpec kBackendOpts{"backend-opts", "BackendOptions", "Backend parameters.", 'o'};
const OptionSpec kBackend{"backend", "Backend", "Neural network computational backend to use.",
                          'b'};
const OptionSpec kInteractive{"interactive", "", "Run in interactive mode."};
const OptionSpec kTemperature{"temperature", "Temperature", "Initial temperature."};

// Passed to the parser explicitly, so the expected texts do not depend on the path of the test
// binary. The name backendbench is longer than the padded mode column, which covers the case where
// a single space follows it.
const CommandLineInfo kInfo{"/opt/zq4/zq4",
                            {{"uci", "(default) Act as UCI engine"},
                             {"selfplay", "Play games with itself"},
                             {"benchmark", "Quick benchmark"},
                             {"backendbench", "Quick benchmark of backend only"}}};

// A parser with one option of each kind, an option without UCI name, a
// hidden option registered last, and the contexts player1 and player2.
class CommandLineFlagsTest : public ::testing::Test {
 protected:
  // Assigning to what an Add call returns sets the option's default, which is what the help
  // prints. kInteractive is left unassigned and its help shows false; kBackendOpts shows no
  // default at all.
  CommandLineFlagsTest() {
    parser_.AddIntOption(kThreads, 1, 128) = 2;
    parser_.AddFloatOption(kCpuct, 0.0f, 100.0f) = 2.5f;
    parser_.AddBoolOption(kPonder) = true;
    parser_.AddStringOption(kWeights) = "<autodiscover>";
    parser_.AddStringOption(kBackendOpts);
    parser_.AddChoiceOption(kBackend, {"blas", "random"}) = "blas";
    parser_.AddBoolOption(kInteractive);
    parser_.AddFloatOption(kTemperature, 0.0f, 100.0f) = 0.0f;
    // Hidden options are left out of the normal help, yet the closing example there still names
    // temperature.
    parser_.MarkHidden(kTemperature);
    OptionsDict& values = parser_.ContextDictForWrite();
    // CreateSubdict returns the new child, so the chained call puts white inside player1. Contexts
    // must exist before the flags are parsed: --player3.threads=4 throws because nothing created
    // player3.
    values.CreateSubdict("player1").CreateSubdict("white");
    values.CreateSubdict("player2");
  }

  // Runs the flags; captures what went to standard output and error.
  bool Parse(const std::vector<std::string>& arguments) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    bool result = false;
    // Both captures have to end before the exception leaves, because GoogleTest allows only one
    // capture per stream at a time and the next Parse would start another.
    try {
      result = parser_.ParseCommandLineFlags(arguments, info_);
    } catch (...) {
      out_ = ::testing::internal::GetCapturedStdout();
      err_ = ::testing::internal::GetCapturedStderr();
      throw;
    }
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    return result;
  }
  const OptionsDict& values(const std::string& context = "") const {
    return parser_.ContextDict(context);
  }

  OptionsParser parser_;
  CommandLineInfo info_ = kInfo;
  std::string out_;
  std::string err_;
};

// The name ends at the first '=', so --backend-opts=a=1,b=2 stores "a=1,b=2", and dots in the
// value, as in a.b.pb.gz, do not select a context.
TEST_F(CommandLineFlagsTest, LongFlagsSetValuesInTheirContext) {
  ASSERT_TRUE(Parse({"--threads=4", "--player1.white.threads=6", "--backend-opts=a=1,b=2",
                     "--weights=/nets/a.b.pb.gz", "--player2.cpuct=1.5", "--backend=random"}));
  EXPECT_EQ(out_ + err_, "");
  EXPECT_EQ(values().ReadInt(kThreads), 4);
  EXPECT_EQ(values("player1.white").ReadInt(kThreads), 6);
  // Nothing set threads on player1 itself, so the lookup falls back to the parent's 4;
  // player1.white has its own 6.
  EXPECT_EQ(values("player1").ReadInt(kThreads), 4);
  EXPECT_EQ(values().ReadText(kBackendOpts), "a=1,b=2");
  EXPECT_EQ(values().ReadText(kWeights), "/nets/a.b.pb.gz");
  EXPECT_EQ(values("player2").ReadFloat(kCpuct), 1.5f);
  // A value set in a child stays there: the top level still has 2.5 from the constructor.
  EXPECT_EQ(values().ReadFloat(kCpuct), 2.5f);
  EXPECT_EQ(values().ReadText(kBackend), "random");
  EXPECT_TRUE(Parse({}));
}

TEST_F(CommandLineFlagsTest, BadValuesThrowWithTheFlagName) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // The rows share one parser. Only the last one gets a valid thread count through, storing 3
  // before the 0 is refused, so the check after the loop expects 3. A short flag at the end of the
  // line has an empty value, which is no integer and fails on the format, not on the range.
  const std::vector<Case> cases = {
      {{"--threads"}, "Flag '--threads' has an invalid format."},
      {{"--threads=0"}, "Flag '--threads' must be between 1 and 128."},
      {{"--ponder=yes"}, "Flag '--ponder' must be either 'true' or 'false'."},
      {{"--no-ponder=yes"}, "<no exception>"},  // The no- form ignores the value.
      {{"--backend=Blas"}, "Flag '--backend' must be one of the following values: blas random."},
      {{"--cpuct=x"}, "invalid value x"},
      {{"--player3.threads=4"}, "Subdictionary not found: player3"},
      {{"--player1.black.threads=4"}, "Subdictionary not found: black"},
      {{"-t"}, "Flag '--threads' has an invalid format."},
      {{"-t", "many"}, "Flag '--threads' has an invalid format."},
      {{"--threads=3", "-t", "0"}, "Flag '--threads' must be between 1 and 128."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { Parse(c.arguments); }), c.error) << c.arguments[0];
  }
  EXPECT_EQ(values().ReadInt(kThreads), 3);  // Arguments before the error stay applied.
}

TEST_F(CommandLineFlagsTest, BooleanFlagForms) {
  struct Case {
    std::vector<std::string> arguments;
    bool value;
  };
  const std::vector<Case> cases = {
      {{"--no-ponder"}, false},
      {{"--no-ponder", "--ponder"}, true},
      {{"--ponder=false"}, false},
      {{"--no-ponder", "--ponder=true"}, true},
      {{"--no-ponder=true"}, false},
      // The short flag toggles the current value.
      {{"-p"}, false},
      {{"-p", "-p"}, true},
      {{"--no-ponder", "-p"}, true},
  };
  for (const Case& c : cases) {
    // Toggling depends on the current value, so each row starts again from true: "-p" twice goes
    // true, false, true, and --no-ponder followed by -p goes false, true.
    parser_.ContextDictForWrite().StoreBool(kPonder, true);
    ASSERT_TRUE(Parse(c.arguments)) << c.arguments[0];
    EXPECT_EQ(values().ReadBool(kPonder), c.value) << c.arguments[0] << " ...";
  }
  // Without a set value the toggle starts from the declared default.
  OptionsParser fresh;
  fresh.AddBoolOption(kPonder) = true;
  ASSERT_TRUE(fresh.ParseCommandLineFlags({"-p"}, kInfo));
  EXPECT_FALSE(fresh.ContextDict().ReadBool(kPonder));
}

TEST_F(CommandLineFlagsTest, ShortFlagsTakeTheNextArgumentAsValue) {
  ASSERT_TRUE(Parse({"-t", "4", "-w", "net.pb", "-o", "gpu=1"}));
  EXPECT_EQ(values().ReadInt(kThreads), 4);
  EXPECT_EQ(values().ReadText(kWeights), "net.pb");
  EXPECT_EQ(values().ReadText(kBackendOpts), "gpu=1");
  // An empty value is stored and not used up: the empty argument that
  // follows is then reported on its own.
  EXPECT_FALSE(Parse({"-w", "", "--threads=5"}));
  EXPECT_EQ(values().ReadText(kWeights), "");
  // Still the 4 from the first call, since the loop ended at the empty argument before it reached
  // --threads=5.
  EXPECT_EQ(values().ReadInt(kThreads), 4);
  EXPECT_EQ(err_, "Unknown command line argument: .\n\nFor help run:\n  /opt/zq4/zq4 --help\n");
  // The last argument passes the empty value.
  ASSERT_TRUE(Parse({"-w"}));
  EXPECT_EQ(values().ReadText(kWeights), "");
}

TEST_F(CommandLineFlagsTest, UnrecognisedArgumentsAreReportedAndStopTheLoop) {
  const std::string help_line = "For help run:\n  /opt/zq4/zq4 --help\n";
  struct Case {
    std::string argument;
    std::string report;
  };
  // A dash with one other character is read as a short flag, so -x is reported as a flag but - and
  // -ab as arguments. Reports for arguments have an extra blank line. The row with a zero byte
  // gives its lengths, 2 and 31, because a string built from a plain literal would stop at that
  // byte.
  const std::vector<Case> cases = {
      {"--no-threads", "Unknown command line flag: --no-threads.\n"},
      {"--nothing=1", "Unknown command line flag: --nothing=1.\n"},
      {"--player1.nothing=1", "Unknown command line flag: --player1.nothing=1.\n"},
      {"--", "Unknown command line flag: --.\n"},
      {"--interactive.", "Unknown command line flag: --interactive..\n"},
      {"-x", "Unknown command line flag: -x.\n"},
      {std::string("-\0", 2), std::string("Unknown command line flag: -\0.\n", 31)},
      {"-", "Unknown command line argument: -.\n\n"},
      {"-ab", "Unknown command line argument: -ab.\n\n"},
      {"abc", "Unknown command line argument: abc.\n\n"},
      {"selfplay", "Unknown command line argument: selfplay.\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Parse({"--threads=7", c.argument, "--threads=9"})) << c.argument;
    EXPECT_EQ(err_, c.report + help_line) << c.argument;
    EXPECT_EQ(out_, "");
    EXPECT_EQ(values().ReadInt(kThreads), 7);
  }
}

TEST_F(CommandLineFlagsTest, ReportsAreLoggedWithTheirLineNumbers) {
  const ScratchDir dir;
  const std::string log = dir / "log.txt";
  LogSink::Instance().SetLogFile("/dev/null");  // Drops the lines held so far.
  LogSink::Instance().SetLogFile(log);
  EXPECT_FALSE(Parse({"--nothing"}));
  EXPECT_FALSE(Parse({"-x"}));
  EXPECT_FALSE(Parse({"abc"}));
  LogSink::Instance().SetLogFile("");
  std::ifstream in(log);
  std::vector<std::string> tails;
  for (std::string line; std::getline(in, line);) {
    // Cuts off what precedes the source file name, and skips lines without it, so the comparison
    // is limited to file, line number and message.
    const size_t at = line.find("optionsparser.cc:");
    if (at != std::string::npos) tails.push_back(line.substr(at));
  }
  // These are line numbers inside optionsparser.cc: adding or removing a line above one of its log
  // statements changes them, and this list has to follow.
  const std::vector<std::string> expected = {
      "optionsparser.cc:168] Unknown command line flag: --nothing.",
      "optionsparser.cc:169] For help run:",
      "optionsparser.cc:192] Unknown command line flag: -x.",
      "optionsparser.cc:193] For help run:",
      "optionsparser.cc:199] Unknown command line argument: abc.",
      "optionsparser.cc:200] For help run:",
  };
  EXPECT_EQ(tails, expected);
}

TEST_F(CommandLineFlagsTest, HelpIsPrintedOnlyWhenEveryArgumentIsGood) {
  // -h only asks for the help; the loop goes on and the text is printed after it. The result is
  // false although the arguments are good.
  EXPECT_FALSE(Parse({"-h", "--threads=5"}));
  EXPECT_EQ(values().ReadInt(kThreads), 5);  // Arguments after -h are applied too.
  EXPECT_EQ(out_.substr(0, 40), "Usage: /opt/zq4/zq4 [<mode>] [flags...]\n");
  EXPECT_EQ(err_, "");
  // The help shows the declared defaults, not the value set above.
  EXPECT_NE(out_.find("[UCI: Threads  DEFAULT: 2  MIN: 1  MAX: 128]"), std::string::npos);

  // The help request is dropped once a later argument is unknown, so standard output stays empty.
  EXPECT_FALSE(Parse({"--help", "--nothing"}));
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "Unknown command line flag: --nothing.\nFor help run:\n  /opt/zq4/zq4 --help\n");

  EXPECT_FALSE(Parse({"--help-md"}));  // Only some editions know this flag.
  EXPECT_EQ(out_, "");
}

// The full help for the fixture, compared byte for byte, so a change to an option there has to be
// repeated here. In the weights entry the break after "weights." comes from the option's own
// newline, and the one after "subdirectories" from wrapping.
constexpr char kExpectedHelp[] =
    "Usage: /opt/zq4/zq4 [<mode>] [flags...]\n"
    "\n"
    "Available modes. A help for a mode: /opt/zq4/zq4 <mode> --help\n"
    "  uci        (default) Act as UCI engine\n"
    "  selfplay   Play games with itself\n"
    "  benchmark  Quick benchmark\n"
    "  backendbench Quick benchmark of backend only\n"
    "\n"
    "Allowed command line flags for current mode:\n"
    "  -h,  --help  Show help and exit.\n"
    "\n"
    "       --show-hidden\n"
    "               Show hidden options. Use with --help.\n"
    "\n"
    "  -t,  --threads=1..128\n"
    "               Number of worker threads.\n"
    "               [UCI: Threads  DEFAULT: 2  MIN: 1  MAX: 128]\n"
    "\n"
    "       --cpuct=0.00..100.00\n"
    "               Exploration constant.\n"
    "               [UCI: CPuct  DEFAULT: 2.50  MIN: 0.00  MAX: 100.00]\n"
    "\n"
    "  -p,  --[no-]ponder\n"
    "               Think on the opponent's time.\n"
    "               [UCI: Ponder  DEFAULT: true]\n"
    "\n"
    "  -w,  --weights=STRING\n"
    "               Path from which to load network weights.\n"
    "               Setting it to <autodiscover> makes it search in ./ and ./weights/ "
    "subdirectories\n"
    "               for the latest (by file date) file which looks like weights.\n"
    "               [UCI: WeightsFile  DEFAULT: <autodiscover>]\n"
    "\n"
    "  -o,  --backend-opts=STRING\n"
    "               Backend parameters.\n"
    "               [UCI: BackendOptions]\n"
    "\n"
    "  -b,  --backend=CHOICE\n"
    "               Neural network computational backend to use.\n"
    "               [UCI: Backend  DEFAULT: blas  VALUES: blas,random]\n"
    "\n"
    "       --[no-]interactive\n"
    "               Run in interactive mode.\n"
    "               [DEFAULT: false]\n"
    "\n"
    "\n"
    "Flags can be defined per context (one of: player1, player2), for example:\n"
    "       --player1.temperature=(value)\n";

TEST_F(CommandLineFlagsTest, HelpScreenGolden) {
  parser_.ContextDictForWrite().StoreInt(kThreads, 64);  // Not shown: the help shows defaults.
  EXPECT_EQ(parser_.HelpScreen(kInfo), kExpectedHelp);
  EXPECT_FALSE(Parse({"--help"}));
  EXPECT_EQ(out_, kExpectedHelp);
}

TEST_F(CommandLineFlagsTest, ShowHiddenAddsHiddenOptionsToTheHelp) {
  EXPECT_FALSE(Parse({"--show-hidden", "-h"}));
  EXPECT_NE(out_.find("\n\n       --temperature=0.00..100.00\n"
                      "               Initial temperature.\n"
                      "               [UCI: Temperature  DEFAULT: 0.00  MIN: 0.00  MAX: 100.00]\n"
                      "\n"
                      "\n"
                      "Flags can be"),
            std::string::npos)
      << out_;
}

TEST(FormatHelpEntry, FlagColumnForms) {
  struct Case {
    char short_flag;
    std::string flag_text;
    std::string uci_name;
    std::string default_text;
    std::string entry;
  };
  // The flag column is 15 wide. Seven places of prefix plus --ab make 11, so the help follows
  // after four spaces; with --abcdef the column is full at 15, so the help moves to the next line.
  // With neither flag the entry is marked as a UCI parameter.
  const std::vector<Case> cases = {
      {'x', "", "", "", "  -x           Help.\n\n"},
      {0, "", "UciOnly", "",
       "       (uci parameter)\n               Help.\n               [UCI: UciOnly]\n\n"},
      {0, "ab", "", "3", "       --ab    Help.\n               [DEFAULT: 3]\n\n"},
      {'q', "abcdef", "", "", "  -q,  --abcdef\n               Help.\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatHelpEntry(c.short_flag, c.flag_text, "Help.", c.uci_name, c.default_text),
              c.entry);
  }
  // Paragraphs and runs of spaces; a word longer than a line stands alone.
  const std::string long_word(90, 'w');
  // Double spaces survive, the empty paragraph becomes a line of 15 blanks, and the 90-character
  // word takes a line of its own, which leaves c and d alone on theirs.
  EXPECT_EQ(FormatHelpEntry(0, "f", "a  b\n\nc " + long_word + " d", "", ""),
            "       --f     a  b\n"
            "               \n"
            "               c\n"
            "               " +
                long_word + "\n               d\n\n");
}

TEST(CommandLineFlags, ReportsAndHelpUseTheProcessCommandLine) {
  const char* const argv[] = {"zq4", "--nothing"};
  // The parser calls below pass no CommandLineInfo, so the path in their texts has to come from
  // this capture.
  ProgramArguments::CaptureWithProgramPath("/usr/games/zq4", 2, argv);
  OptionsParser parser;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(parser.ParseCommandLineFlags(ProgramArguments::Arguments()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Unknown command line flag: --nothing.\nFor help run:\n  /usr/games/zq4 --help\n");
  ::testing::internal::CaptureStdout();
  parser.PrintHelp();
  EXPECT_EQ(::testing::internal::GetCapturedStdout().substr(0, 22), "Usage: /usr/games/zq4 ");
}

// The help style that replaces the --show-hidden entry with a Markdown help.
class MarkdownHelpTest : public CommandLineFlagsTest {
 protected:
  // Runs after the base constructor, which is early enough: info_ is a copy of kInfo that is
  // handed over with each Parse and HelpScreen call.
  MarkdownHelpTest() { info_.help = {.lists_show_hidden = false, .markdown_flag = true}; }
};

TEST_F(MarkdownHelpTest, HelpHasNoShowHiddenEntryAndOffersMarkdown) {
  EXPECT_EQ(parser_.HelpScreen(info_).find("show-hidden"), std::string::npos);
  EXPECT_FALSE(Parse({"--help-md"}));
  EXPECT_EQ(err_, "");
  EXPECT_NE(out_.find("| `--threads=1..128` | `-t` | `Threads` | 2  MIN: 1  MAX: 128 | "
                      "Number of worker threads. |\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("| `--weights=STRING` | `-w` | `WeightsFile` | <autodiscover> | Path from "
                      "which to load network weights.<br>Setting"),
            std::string::npos)
      << out_;
}

}  // namespace
}  // namespace vantal
