/*
 * Checks how a line of UCI input becomes a command, its keyword values and a handler call, and
 * what the loop writes back. The first tests call the parser and the number reader directly and
 * compare results or exception messages. The later ones run whole loops over string streams:
 * derived loops record their handler calls, throw, or watch the error hook, and the tests then
 * look at the calls and the exact output. Errors become one "error ..." line and the loop goes on,
 * until quit or the end of input.
 */
#include "uci/uciloop.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace vantal {
namespace {

// ---------------------------------------------------------------------------
// ParseUciLine: words to command and keyword values.

struct ParseCase {
  // The raw line, with blanks and a carriage return left in where a case needs them.
  std::string line;
  std::string command;
  std::map<std::string, std::string> params;
};

class ParseUciLineTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseUciLineTest, SplitsIntoCommandAndKeywordValues) {
  const ParseCase& c = GetParam();
  const ParsedUciLine parsed = ParseUciLine(c.line);
  EXPECT_EQ(parsed.command, c.command);
  // Copied into an ordered map, so the comparison depends neither on the parser's container nor on
  // the order of its entries.
  const std::map<std::string, std::string> params(parsed.params.begin(), parsed.params.end());
  EXPECT_EQ(params, c.params);
}

// Runs of blanks and tabs separate words, and words inside a value are joined again with one
// space. In "name value value 3" the first "value" already ends the name, which stays empty; the
// second continues the same keyword and adds nothing before the 3. In the last case "depth" is no
// keyword of position, so it becomes part of the startpos value.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseUciLineTest,
    ::testing::Values(
        ParseCase{"", "", {}}, ParseCase{" \t  \r", "", {}}, ParseCase{"uci", "uci", {}},
        ParseCase{"  isready  \r", "isready", {}}, ParseCase{"go ponder", "go", {{"ponder", ""}}},
        ParseCase{"go wtime 100 btime 200", "go", {{"wtime", "100"}, {"btime", "200"}}},
        // A keyword given again continues its value without a space.
        ParseCase{"go wtime 100 wtime 200", "go", {{"wtime", "100200"}}},
        ParseCase{"go wtime 100 wtime", "go", {{"wtime", "100"}}},
        ParseCase{"go searchmoves e2e4   d2d4\tinfinite",
                  "go",
                  {{"searchmoves", "e2e4 d2d4"}, {"infinite", ""}}},
        ParseCase{"setoption name Syzygy Path value /a b",
                  "setoption",
                  {{"name", "Syzygy Path"}, {"value", "/a b"}}},
        // A word equal to a keyword always starts that keyword.
        ParseCase{"setoption name value value 3", "setoption", {{"name", ""}, {"value", "3"}}},
        ParseCase{"position fen", "position", {{"fen", ""}}},
        ParseCase{"position startpos moves e2e4 e7e5",
                  "position",
                  {{"startpos", ""}, {"moves", "e2e4 e7e5"}}},
        ParseCase{"position fen 8/8/8/8/8/8/8/K6k w - - 0 1 moves a1a2",
                  "position",
                  {{"fen", "8/8/8/8/8/8/8/K6k w - - 0 1"}, {"moves", "a1a2"}}},
        // Keywords belong to their command only.
        ParseCase{"position startpos depth 3", "position", {{"startpos", "depth 3"}}}));

// Also used by the number tests further down, where line holds just the value of one keyword.
struct ParseErrorCase {
  std::string line;
  std::string message;
};

class ParseUciLineErrorTest : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(ParseUciLineErrorTest, ThrowsTheMessage) {
  const ParseErrorCase& c = GetParam();
  // Caught by hand because the exact message counts. An exception of another type is not caught
  // here and fails the test.
  try {
    ParseUciLine(c.line);
    FAIL() << "no exception for: " << c.line;
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

// Commands are matched by case, so "UCI" is unknown. An unknown command quotes the whole line,
// whereas a stray word is named alone: in "go 100 wtime 5" the 100 stands before any keyword and
// has nothing to belong to.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseUciLineErrorTest,
    ::testing::Values(ParseErrorCase{"UCI", "Unknown command: UCI"},
                      ParseErrorCase{"foo bar", "Unknown command: foo bar"},
                      // The whole line as read, blanks included.
                      ParseErrorCase{"  Go  infinite ", "Unknown command:   Go  infinite "},
                      ParseErrorCase{"uci now", "Unexpected token: now"},
                      ParseErrorCase{"go 100 wtime 5", "Unexpected token: 100"},
                      ParseErrorCase{"position e2e4 startpos", "Unexpected token: e2e4"}));

TEST(UciCommandTable, HoldsTheElevenCommands) {
  const auto& table = UciCommandTable();
  EXPECT_EQ(table.size(), 11u);
  // The at() calls throw if a command is missing. Three commands with keywords and the eight bare
  // ones below add up to the eleven entries, so a new command or keyword has to be counted here
  // too.
  EXPECT_EQ(table.at("go").size(), 11u);
  EXPECT_EQ(table.at("setoption").size(), 3u);
  EXPECT_EQ(table.at("position").size(), 3u);
  for (const char* bare :
       {"uci", "isready", "ucinewgame", "start", "stop", "ponderhit", "quit", "xyzzy"}) {
    EXPECT_TRUE(table.at(bare).empty()) << bare;
  }
}

// ---------------------------------------------------------------------------
// GetNumericParam: decimal 32-bit integers read like the standard conversion.

struct NumberCase {
  // The text as it would follow a keyword.
  std::string value;
  int32_t expected;
};

class NumericParamTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumericParamTest, ReadsTheLeadingNumber) {
  const UciParams params = {{"depth", GetParam().value}};
  EXPECT_EQ(GetNumericParam(params, "depth"), GetParam().expected);
}

// Leading blanks and one sign are accepted, and reading stops at the first character that is no
// digit, so "12 34" gives 12. The range is judged by value and not by length, which is why the
// long run of zeros before 99 is fine. The lowest value is written as a subtraction because
// 2147483648 alone does not fit a 32-bit int.
INSTANTIATE_TEST_SUITE_P(Values, NumericParamTest,
                         ::testing::Values(NumberCase{"5", 5}, NumberCase{"5x", 5},
                                           NumberCase{"+7", 7}, NumberCase{"-12", -12},
                                           NumberCase{"0", 0}, NumberCase{"  42", 42},
                                           NumberCase{"12 34", 12},
                                           NumberCase{"000000000000000000000099", 99},
                                           NumberCase{"2147483647", 2147483647},
                                           NumberCase{"-2147483648", -2147483647 - 1}));

class NumericParamErrorTest : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(NumericParamErrorTest, ThrowsTheMessage) {
  // The case's line serves as the value of "nodes", so the keyword can appear in the message.
  const UciParams params = {{"nodes", GetParam().line}};
  try {
    GetNumericParam(params, "nodes");
    FAIL() << "no exception for: " << GetParam().line;
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

// Three failures are kept apart: no value at all names the keyword, a value without a leading
// number is invalid, and one beyond signed 32 bits is out of range. 2147483648 and -2147483649 lie
// just one past the limits. 3000000000 would fit an unsigned 32-bit number but is refused, for
// nodes as well.
INSTANTIATE_TEST_SUITE_P(
    Values, NumericParamErrorTest,
    ::testing::Values(ParseErrorCase{"", "expected value after nodes"},
                      ParseErrorCase{"abc", "invalid value abc"},
                      ParseErrorCase{"-", "invalid value -"},
                      ParseErrorCase{"+-1", "invalid value +-1"},
                      ParseErrorCase{"x5", "invalid value x5"},
                      ParseErrorCase{"2147483648", "out of range value 2147483648"},
                      ParseErrorCase{"-2147483649", "out of range value -2147483649"},
                      ParseErrorCase{"3000000000", "out of range value 3000000000"},
                      ParseErrorCase{"99999999999999999999999999",
                                     "out of range value "
                                     "99999999999999999999999999"}));

// ---------------------------------------------------------------------------
// The loop over string streams: a derived loop records the handler calls.

class RecordingLoop : public UciLoop {
 public:
  // The uci answer expected in the response test lists Shown alone, so WriteUciResponse has to
  // leave out the other two options.
  RecordingLoop(std::istream& in, std::ostream& out) : UciLoop(in, out) {
    options_.AddBoolOption(kShown) = true;
    options_.AddIntOption(kHidden, 1, 9) = 3;
    options_.MarkHidden(kHidden);
    options_.AddIntOption(kNoUciName, 1, 9) = 3;
  }

  void OnUci() override { WriteUciResponse(options_); }
  void OnIsReady() override { WriteLine("readyok"); }
  void OnSetOption(const std::string& name, const std::string& value,
                   const std::string& context) override {
    // The brackets make empty strings visible in the recorded text.
    calls.push_back("setoption [" + name + "] [" + value + "] [" + context + "]");
  }
  void OnPosition(const std::string& fen, const std::vector<std::string>& moves) override {
    std::string call = "position [" + fen + "]";
    for (const auto& m : moves) call += " " + m;
    calls.push_back(call);
  }
  // Kept apart from calls so that tests can check single fields. The order between a go and the
  // other calls is therefore not recorded.
  void OnGo(const GoArguments& go) override { gos.push_back(go); }
  void OnStop() override { calls.push_back("stop"); }
  // Recorded as well, so a finished run has "quit" as its last call even when the input holds no
  // quit.
  void OnQuit() override { calls.push_back("quit"); }

  std::vector<std::string> calls;
  std::vector<GoArguments> gos;

 private:
  static constexpr OptionSpec kShown{"shown", "Shown", "An option the GUI sees."};
  static constexpr OptionSpec kHidden{"hidden", "Hidden", "Settable, not listed."};
  static constexpr OptionSpec kNoUciName{"flag-only", "", "A command-line flag."};
  OptionsParser options_;
};

// Runs the loop on the input and returns its output lines.
struct LoopRun {
  // The loop runs to its end inside the constructor; a test sees the finished output and calls.
  explicit LoopRun(const std::string& input) : in(input), loop(in, out) { loop.Run(); }
  std::vector<std::string> Lines() const { return SplitOn(out.str(), "\n"); }

  // The order of these members matters: they are initialized as declared, and the loop is built
  // from both streams, so it has to come last.
  std::istringstream in;
  std::ostringstream out;
  RecordingLoop loop;
};

// The input goes without its line end, which the test adds.
struct ResponseCase {
  std::string input;
  std::string response;  // the whole output
};

class UciLoopResponseTest : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(UciLoopResponseTest, AnswersExactly) {
  LoopRun run(GetParam().input + "\n");
  EXPECT_EQ(run.out.str(), GetParam().response);
}

// "go infinite 5" passes the parser, which takes 5 as the value of infinite; the go handling then
// refuses it, with a message that has no colon. "uci now" fails in the parser itself, with a
// colon. Position needs exactly one of fen and startpos, so giving both fails like giving neither.
// Blank lines get no answer.
INSTANTIATE_TEST_SUITE_P(
    Lines, UciLoopResponseTest,
    ::testing::Values(
        ResponseCase{"", ""}, ResponseCase{"    ", ""},
        ResponseCase{"UCI", "error Unknown command: UCI\n"},
        ResponseCase{"foo bar", "error Unknown command: foo bar\n"},
        ResponseCase{"uci now", "error Unexpected token: now\n"},
        ResponseCase{"go infinite 5", "error Unexpected token 5\n"},
        ResponseCase{"go ponder now", "error Unexpected token now\n"},
        ResponseCase{"go wtime", "error expected value after wtime\n"},
        ResponseCase{"go wtime abc", "error invalid value abc\n"},
        ResponseCase{"go nodes 3000000000", "error out of range value 3000000000\n"},
        ResponseCase{"go movetime 2147483648", "error out of range value 2147483648\n"},
        ResponseCase{"position", "error Position requires either fen or startpos\n"},
        ResponseCase{"position startpos fen x", "error Position requires either fen or startpos\n"},
        ResponseCase{"position moves e2e4", "error Position requires either fen or startpos\n"},
        ResponseCase{"xyzzy", "Nothing happens.\n"},
        ResponseCase{"xyzzy plugh", "error Unexpected token: plugh\n"},
        // Handlers the derived loop leaves to the base.
        ResponseCase{"start", "error Not supported\n"},
        ResponseCase{"ucinewgame", "error Not supported\n"},
        ResponseCase{"ponderhit", "error Not supported\n"}, ResponseCase{"isready", "readyok\n"},
        ResponseCase{"uci",
                     "id name Tall Brudo (in zq4)\n"
                     "id author Mirren devs (zq4), R. Holm (NN)\n"
                     "option name Shown type check default true\n"
                     "uciok\n"}));

TEST(UciLoop, GoesOnAfterErrorsAndStopsAtQuit) {
  // The second xyzzy stands after quit and must not be answered. The peek below shows that its
  // line was not even read from the stream.
  LoopRun run("foo\ngo depth\nxyzzy\nquit\nxyzzy\n");
  EXPECT_EQ(run.out.str(),
            "error Unknown command: foo\n"
            "error expected value after depth\n"
            "Nothing happens.\n");
  EXPECT_EQ(run.in.peek(), 'x') << "a line after quit was read";
}

// The loop's end, by quit or by the end of input, reaches OnQuit once.
TEST(UciLoop, EndsAtEndOfInputWithoutLineEnd) {
  // The last stop has no line end and still has to run, before the end of input leads to the quit
  // call.
  LoopRun run("stop\nstop");
  EXPECT_EQ(run.loop.calls, (std::vector<std::string>{"stop", "stop", "quit"}));
  LoopRun quit("stop\nquit\nstop\n");
  EXPECT_EQ(quit.loop.calls, (std::vector<std::string>{"stop", "quit"}));
}

TEST(UciLoop, PassesPositionAndSetOptionValues) {
  // Keywords may come in any order, and a missing value or context arrives as an empty string. The
  // start position is passed as an empty fen, so a bare "position fen" gives the same call as
  // startpos. Words between startpos and moves, like the first e2e4 here, are dropped.
  LoopRun run(
      "setoption name Threads value 4\n"
      "setoption name Syzygy Path value /tb/a\n"
      "setoption context white name X\n"
      "position startpos\n"
      "position startpos e2e4 moves e2e4 e7e5\n"
      "position fen\n"
      "position fen 8/8/8/8/8/8/8/K6k b - - 3 9 moves a1a2\n");
  EXPECT_EQ(run.out.str(), "");
  EXPECT_EQ(run.loop.calls, (std::vector<std::string>{
                                "setoption [Threads] [4] []",
                                "setoption [Syzygy Path] [/tb/a] []",
                                "setoption [X] [] [white]",
                                "position []",
                                "position [] e2e4 e7e5",
                                "position []",
                                "position [8/8/8/8/8/8/8/K6k b - - 3 9] a1a2",
                                "quit",
                            }));
}

TEST(UciLoop, ParsesGoArguments) {
  LoopRun run(
      "go\n"
      "go depth 5x\n"
      "go ponder\n"
      "go searchmoves e2e4 d2d4 infinite\n"
      "go wtime 100 wtime 200\n"
      "go wtime -5 btime 60000 winc 1000 binc 2000 movestogo 40 nodes 0 movetime 2147483647\n");
  // Checked before the fields: a refused line would print an error and shift the indexes used
  // below.
  ASSERT_EQ(run.out.str(), "");
  ASSERT_EQ(run.loop.gos.size(), 6u);

  const GoArguments& plain = run.loop.gos[0];
  // A bare go is legal, and all its numbers must test as false.
  EXPECT_FALSE(plain.wtime || plain.btime || plain.winc || plain.binc || plain.movestogo ||
               plain.depth || plain.nodes || plain.movetime);
  EXPECT_FALSE(plain.infinite || plain.ponder);
  EXPECT_TRUE(plain.searchmoves.empty());

  EXPECT_EQ(run.loop.gos[1].depth, 5);
  EXPECT_TRUE(run.loop.gos[2].ponder);
  EXPECT_FALSE(run.loop.gos[2].infinite);
  EXPECT_EQ(run.loop.gos[3].searchmoves, (std::vector<std::string>{"e2e4", "d2d4"}));
  EXPECT_TRUE(run.loop.gos[3].infinite);
  // The repeated keyword joined "100" and "200" before the number was read.
  EXPECT_EQ(run.loop.gos[4].wtime, 100200);

  const GoArguments& full = run.loop.gos[5];
  // A negative clock is passed on as given, neither refused nor raised to zero. The same holds for
  // nodes 0.
  EXPECT_EQ(full.wtime, -5);
  EXPECT_EQ(full.btime, 60000);
  EXPECT_EQ(full.winc, 1000);
  EXPECT_EQ(full.binc, 2000);
  EXPECT_EQ(full.movestogo, 40);
  EXPECT_EQ(full.nodes, 0);
  EXPECT_EQ(full.movetime, 2147483647);
  EXPECT_FALSE(full.depth);
}

TEST(UciLoop, ChecksInfiniteBeforeTheNumbers) {
  // Both keywords have a bad value, but one line gives one error. Seeing the message about 3 and
  // not the one about abc proves the order of the checks.
  LoopRun run("go wtime abc infinite 3\n");
  EXPECT_EQ(run.out.str(), "error Unexpected token 3\n");
}

// A handler may throw anything: the loop reports it and goes on.
class ThrowingLoop : public UciLoop {
 public:
  using UciLoop::UciLoop;
  void OnStop() override { throw std::out_of_range("vector index"); }
};

TEST(UciLoop, ReportsOtherExceptionsAndGoesOn) {
  // The xyzzy line after the failing stop must still be answered.
  std::istringstream in("stop\nxyzzy\n");
  std::ostringstream out;
  ThrowingLoop loop(in, out);
  loop.Run();
  EXPECT_EQ(out.str(), "error vector index\nNothing happens.\n");
}

// The error hook learns the command of the line that failed, so a loop can
// answer a failed "go" (the engine sends the bestmove it owes).
class ErrorHookLoop : public UciLoop {
 public:
  using UciLoop::UciLoop;
  void OnCommandError(const std::string& command, const std::string& message) override {
    errors.emplace_back(command, message);
    // The base hook writes the "error" line; without this call the output check below would find
    // nothing.
    UciLoop::OnCommandError(command, message);
  }
  std::vector<std::pair<std::string, std::string>> errors;
};

TEST(UciLoop, ErrorHookGetsTheCommandOfTheFailedLine) {
  struct Case {
    std::string line;
    std::string command;  // empty: no known command
    std::string message;
  };
  // The command is known as soon as the first word is in the table, even if the rest fails to
  // parse, as in "go mate 1". The plain go and ponderhit parse well and fail in the base handlers.
  // "go2" is not in the table, so the hook gets an empty command.
  const Case cases[] = {
      {"go mate 1", "go", "Unexpected token: mate"},
      {"  go   wtime 4294967295", "go", "out of range value 4294967295"},
      {"go", "go", "Not supported"},
      {"ponderhit", "ponderhit", "Not supported"},
      {"go2 nodes 5", "", "Unknown command: go2 nodes 5"},
      {"position", "position", "Position requires either fen or startpos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::istringstream in(c.line + "\n");
    std::ostringstream out;
    ErrorHookLoop loop(in, out);
    loop.Run();
    ASSERT_EQ(loop.errors.size(), 1u);
    EXPECT_EQ(loop.errors[0].first, c.command);
    EXPECT_EQ(loop.errors[0].second, c.message);
    EXPECT_EQ(out.str(), "error " + c.message + "\n");
  }
}

TEST(UciLoop, BaseLoopSupportsNoHandler) {
  // Each of the nine lines is valid and reaches a handler, so each gives one error. Reaching the
  // end of input must add no tenth line: the base OnQuit stays silent.
  std::istringstream in(
      "uci\nisready\nsetoption name x\nucinewgame\nposition startpos\n"
      "go\nstop\nponderhit\nstart\n");
  std::ostringstream out;
  UciLoop loop(in, out);
  loop.Run();
  std::string expected;
  for (int i = 0; i < 9; ++i) expected += "error Not supported\n";
  EXPECT_EQ(out.str(), expected);
}

// ---------------------------------------------------------------------------
// Logging of input and output lines.

class UciLoopLogTest : public ::testing::Test {
 protected:
  // The logged messages that hold a ">> " or "<< " record, from the marker on.
  std::vector<std::string> IoRecords() {
    std::vector<std::string> records;
    // Other messages may be logged during a run; those without a marker at their start are
    // skipped.
    for (const std::string& text : log_.TakeMessages()) {
      if (text.starts_with(">> ") || text.starts_with("<< ")) records.push_back(text);
    }
    return records;
  }

  // As a fixture member it exists before the test body starts the loop.
  LogCapture log_;
};

TEST_F(UciLoopLogTest, LogsEveryInputLineAndEveryOutputLine) {
  // Input is logged as read, before any trimming, so the three blanks survive behind the marker
  // and the empty line leaves the marker alone. An answer of several lines gives one record for
  // each line, placed after the input that caused it.
  LoopRun run("\n   \nxyzzy\nuci\n");
  EXPECT_EQ(IoRecords(), (std::vector<std::string>{
                             ">> ",
                             ">>    ",
                             ">> xyzzy",
                             "<< Nothing happens.",
                             ">> uci",
                             "<< id name Tall Brudo (in zq4)",
                             "<< id author Mirren devs (zq4), R. Holm (NN)",
                             "<< option name Shown type check default true",
                             "<< uciok",
                         }));
}

}  // namespace
}  // namespace vantal
