/*
 * Tests how options are registered, listed for a UCI client and set from text. Adding an option
 * yields a reference through which its default is written; settings go to a separate values
 * dictionary, which falls back to the defaults for whatever was not set. A setting is matched by
 * UCI name, directed to a context and stored only if its text passes the option's checks. Refusals
 * are exceptions, which ErrorOf turns into text for comparison.
 */
#include "utils/optionsparser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "utils/exception.h"

namespace vantal {
namespace {

const OptionSpec kThreads{"threads", "Threads", "Number of worker threads.", 't'};
// Differs from the UCI name of kThreads only in case, so a setting by that name has two
// candidates.
const OptionSpec kThreadsAgain{"threads-again", "threads", "Same UCI name, registered later."};
const OptionSpec kCpuct{"cpuct", "CPuct", "Exploration constant."};
const OptionSpec kPonder{"ponder", "Ponder", "Think on the opponent's time."};
const OptionSpec kWeights{"weights", "WeightsFile", "Path of the network."};
// Key and UCI name differ here: settings and listings use "Backend", while error messages name the
// flag, "--x".
const OptionSpec kBackend{"x", "Backend", "Backend to use."};
const OptionSpec kSecret{"secret", "Secret", "Hidden option."};
// Without a UCI name the option is neither listed nor reachable through a UCI setting.
const OptionSpec kNoUci{"interactive", "", "Flag only."};

class OptionsParserTest : public ::testing::Test {
 protected:
  OptionsParserTest() {
    // The order of these calls is the order of the listing, and it decides between equal names:
    // kThreads is added before kThreadsAgain and wins.
    parser_.AddIntOption(kThreads, 1, 128) = 2;
    parser_.AddFloatOption(kCpuct, 0.0f, 100.0f) = 2.15f;
    parser_.AddBoolOption(kPonder) = true;
    parser_.AddStringOption(kWeights);
    parser_.AddChoiceOption(kBackend, {"a", "b"}) = "a";
    parser_.AddIntOption(kThreadsAgain, 0, 10) = 0;
    parser_.AddBoolOption(kSecret);
    parser_.AddBoolOption(kNoUci);
    // Has to follow the registration, because hiding a record the parser does not know does
    // nothing.
    parser_.MarkHidden(kSecret);
  }
  const OptionsDict& values() const { return parser_.ContextDict(); }
  // The error of a UCI setting, or "<no exception>".
  std::string Set(const std::string& name, const std::string& value) {
    // The empty last argument selects the top-level values rather than a named context.
    return ErrorOf([&] { parser_.ApplyUciSetOption(name, value, ""); });
  }

  OptionsParser parser_;
};

TEST_F(OptionsParserTest, UciLinesShowCurrentValuesInRegistrationOrder) {
  const std::vector<std::string> expected = {
      "option name Threads type spin default 2 min 1 max 128",
      "option name CPuct type string default 2.150000",
      "option name Ponder type check default true",
      "option name WeightsFile type string default ",
      "option name Backend type combo default a var a var b",
      "option name threads type spin default 0 min 0 max 10",
  };
  // Eight options are registered but six lines appear: kSecret is hidden and kNoUci has no UCI
  // name.
  EXPECT_EQ(parser_.UciOptionLines(), expected);

  ASSERT_EQ(Set("threads", "7"), "<no exception>");
  ASSERT_EQ(Set("Backend", "b"), "<no exception>");
  ASSERT_EQ(Set("WeightsFile", "/nets/x.pb.gz"), "<no exception>");
  ASSERT_EQ(Set("Ponder", "false"), "<no exception>");
  const std::vector<std::string> lines = parser_.UciOptionLines();
  // The word "default" in a line is followed by the current value, so the 7 just set appears
  // there.
  EXPECT_EQ(lines[0], "option name Threads type spin default 7 min 1 max 128");
  EXPECT_EQ(lines[2], "option name Ponder type check default false");
  EXPECT_EQ(lines[3], "option name WeightsFile type string default /nets/x.pb.gz");
  EXPECT_EQ(lines[4], "option name Backend type combo default b var a var b");
  EXPECT_EQ(parser_.DefaultsDict().ReadInt(kThreads), 2);  // Defaults untouched.
}

TEST_F(OptionsParserTest, SetOptionMatchesTheFirstNameIgnoringCase) {
  for (const char* name : {"threads", "THREADS", "Threads", "tHrEaDs"}) {
    ASSERT_EQ(Set(name, "9"), "<no exception>") << name;
    EXPECT_EQ(values().ReadInt(kThreads), 9);
    // Goes back to 2 so that the next spelling has to set 9 itself to pass.
    parser_.ContextDictForWrite().StoreInt(kThreads, 2);
  }
  // The later option with the same UCI name is never set.
  EXPECT_EQ(values().ReadInt(kThreadsAgain), 0);
  // Only a whole name matches: neither a shortened nor a lengthened one finds the option.
  EXPECT_EQ(Set("Thread", "3"), "Unknown option: Thread");
  EXPECT_EQ(Set("Threadss", "3"), "Unknown option: Threadss");
  EXPECT_EQ(Set("", "3"), "Unknown option: ");  // The option without UCI name is not matched.
}

TEST_F(OptionsParserTest, HiddenOptionsAreSettableButNotListed) {
  for (const auto& line : parser_.UciOptionLines()) {
    EXPECT_EQ(line.find("Secret"), std::string::npos);
    EXPECT_EQ(line.find("interactive"), std::string::npos);
  }
  ASSERT_EQ(Set("secret", "true"), "<no exception>");
  EXPECT_TRUE(values().ReadBool(kSecret));
  parser_.UnhideAll();
  // Secret comes last because it was registered after the other options that have a UCI name;
  // kNoUci stays unlisted even now.
  EXPECT_EQ(parser_.UciOptionLines().back(), "option name Secret type check default true");
}

TEST_F(OptionsParserTest, SetValuesAreUnreadAndDefaultsRead) {
  // Defaults were written through the references returned on registration, and entries obtained
  // that way count as read.
  EXPECT_NO_THROW(parser_.DefaultsDict().RejectUnreadOptions());
  ASSERT_EQ(Set("Threads", "3"), "<no exception>");
  // A stored setting stays unread until somebody looks it up. The message gives the key,
  // "threads", not the UCI name.
  EXPECT_EQ(ErrorOf([&] { values().RejectUnreadOptions(); }), "Unknown integer option: threads");
}

TEST_F(OptionsParserTest, IntegerValues) {
  struct Case {
    const char* text;
    std::string error;  // Empty: accepted.
    int value;
  };
  // The message shows which check failed. "-5" parses and then misses the bounds, but "+5" is
  // already a format error because only a minus sign is accepted. "12345678901" does not fit a
  // 32-bit int, so it is reported as out of range instead of being compared with 1 and 128.
  const std::vector<Case> cases = {
      {"128", "", 128},
      {"1", "", 1},
      {"007", "", 7},
      {"129", "Flag '--threads' must be between 1 and 128.", 0},
      {"0", "Flag '--threads' must be between 1 and 128.", 0},
      {"-5", "Flag '--threads' must be between 1 and 128.", 0},
      {"+5", "Flag '--threads' has an invalid format.", 0},
      {"", "Flag '--threads' has an invalid format.", 0},
      {" 5", "Flag '--threads' has an invalid format.", 0},
      {"-", "Flag '--threads' has an invalid format.", 0},
      {"5x", "Flag '--threads' has trailing characters.", 0},
      {"5 ", "Flag '--threads' has trailing characters.", 0},
      {"12345678901", "Flag '--threads' is out of range.", 0},
      {"-12345678901", "Flag '--threads' is out of range.", 0},
  };
  for (const Case& c : cases) {
    // 42 lies within the bounds and is not a value of the table, so an untouched entry can be told
    // from an accepted one.
    parser_.ContextDictForWrite().StoreInt(kThreads, 42);
    EXPECT_EQ(Set("Threads", c.text), c.error.empty() ? "<no exception>" : c.error) << c.text;
    // A rejected value leaves the dictionary as it was.
    EXPECT_EQ(values().ReadInt(kThreads), c.error.empty() ? c.value : 42) << c.text;
  }
}

TEST_F(OptionsParserTest, FloatValues) {
  struct Case {
    const char* text;
    std::string error;
    float value;
  };
  // Floats are read more leniently than integers: leading spaces and trailing text pass, so
  // "0.5abc" gives 0.5. "1e99" is beyond the largest float, about 3.4e38, and fails in conversion,
  // whereas "inf" converts and is stopped by the bounds.
  const std::vector<Case> cases = {
      {"1e-1", "", 0.1f},
      {"0.5abc", "", 0.5f},
      {"  7", "", 7.0f},
      {"100", "", 100.0f},
      {"abc", "invalid value abc", 0},
      {"", "invalid value ", 0},
      {"1e99", "out of range value 1e99", 0},
      {"100.5", "Flag '--cpuct' must be between 0 and 100.", 0},
      {"-0.5", "Flag '--cpuct' must be between 0 and 100.", 0},
      {"inf", "Flag '--cpuct' must be between 0 and 100.", 0},
      // NaN compares false with both bounds; it is refused, not stored.
      {"nan", "Flag '--cpuct' must be between 0 and 100.", 0},
  };
  for (const Case& c : cases) {
    parser_.ContextDictForWrite().StoreFloat(kCpuct, 42.0f);
    EXPECT_EQ(Set("CPuct", c.text), c.error.empty() ? "<no exception>" : c.error) << c.text;
    EXPECT_EQ(values().ReadFloat(kCpuct), c.error.empty() ? c.value : 42.0f) << c.text;
  }
  OptionsParser other;
  const OptionSpec& spec = kCpuct;
  other.AddFloatOption(spec, 0.5f, 2.5f);
  // The bounds are printed without padding, as 0.5 and 2.5, unlike the six decimals of the option
  // list.
  EXPECT_EQ(ErrorOf([&] { other.ApplyUciSetOption("cpuct", "3", ""); }),
            "Flag '--cpuct' must be between 0.5 and 2.5.");
}

TEST_F(OptionsParserTest, BooleanAndChoiceValues) {
  EXPECT_EQ(Set("Ponder", "false"), "<no exception>");
  EXPECT_FALSE(values().ReadBool(kPonder));
  EXPECT_EQ(Set("Ponder", "true"), "<no exception>");
  EXPECT_TRUE(values().ReadBool(kPonder));
  // Option names ignore case but these values do not: "TRUE" is refused like any other word.
  for (const char* bad : {"TRUE", "1", "", "yes"}) {
    EXPECT_EQ(Set("Ponder", bad), "Flag '--ponder' must be either 'true' or 'false'.") << bad;
  }
  // Choices are compared with case as well, so "A" is not "a", and the stored value stays as it
  // was.
  EXPECT_EQ(Set("Backend", "A"), "Flag '--x' must be one of the following values: a b.");
  EXPECT_EQ(values().ReadText(kBackend), "a");
  EXPECT_EQ(Set("Backend", "b"), "<no exception>");
  EXPECT_EQ(values().ReadText(kBackend), "b");
}

TEST(OptionsParser, ChoiceDefaultIsNotCheckedAgainstTheChoices) {
  OptionsParser parser;
  parser.AppendOption(std::make_unique<ChoiceOption>(kBackend, std::vector<std::string>{"a"}));
  // Writing straight into the defaults bypasses the check a setting goes through, so a value
  // outside the choices is kept and listed.
  parser.DefaultsDictForWrite().WritableText(kBackend) = "<none>";
  EXPECT_EQ(parser.UciOptionLines(),
            std::vector<std::string>{"option name Backend type combo default <none> var a"});
}

TEST(OptionsParser, ContextsAreChildrenOfTheValues) {
  OptionsParser parser;
  parser.AddIntOption(kThreads, 1, 128) = 2;
  OptionsDict& player1 = parser.ContextDictForWrite().CreateSubdict("player1");
  // A dotted context name is followed one part at a time: "player1.white" is the child white of
  // the child player1.
  player1.CreateSubdict("white");
  parser.ApplyUciSetOption("threads", "5", "player1.white");
  EXPECT_EQ(parser.ContextDict("player1.white").ReadInt(kThreads), 5);
  EXPECT_EQ(parser.ContextDict("player1").ReadInt(kThreads), 2);  // Falls back to the default.
  // A value set in an inner context is not visible from the contexts around it; lookups go
  // outwards only.
  EXPECT_EQ(parser.ContextDict().ReadInt(kThreads), 2);
  // player1 is found, so the message names just the part that failed.
  EXPECT_EQ(ErrorOf([&] { parser.ApplyUciSetOption("threads", "5", "player1.black"); }),
            "Subdictionary not found: black");
  EXPECT_EQ(ErrorOf([&] { parser.ContextDict("player2"); }), "Subdictionary not found: player2");
  // The trailing dot leaves an empty last part, which is looked up like any other and not found.
  EXPECT_EQ(ErrorOf([&] { parser.ContextDict("player1."); }), "Subdictionary not found: ");
  // The name is checked before the context.
  EXPECT_EQ(ErrorOf([&] { parser.ApplyUciSetOption("nope", "5", "player9"); }),
            "Unknown option: nope");
}

TEST(OptionsParser, MarkHiddenOfAnUnknownRecordDoesNothing) {
  OptionsParser parser;
  parser.AddIntOption(kThreads, 1, 128) = 2;
  // kCpuct was never added to this parser; the call must neither throw nor hide the one option
  // there is.
  parser.MarkHidden(kCpuct);
  EXPECT_EQ(parser.UciOptionLines().size(), 1u);
}

}  // namespace
}  // namespace vantal
