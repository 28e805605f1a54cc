/*
 * Feeds the self-play loop text commands and flags through string streams and checks the lines it
 * writes back and its exit status. Most tests go through RunLoop, which builds a loop, adds the
 * shared quick flags, runs it to the end of the input and splits the output into lines. The batch
 * error test drives the loop directly, because those shared flags would hide the error it looks
 * for.
 */
#include "selfplay/loop.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "chess/attacks.h"
#include "common/test_util.h"
#include "utils/text.h"

namespace vantal {
namespace {

// Visits is set here because a tournament needs some search limit before it can start.
const std::vector<std::string> kQuick = {"--backend=random", "--weights=", "--visits=3",
                                         "--minibatch-size=4", "--nncache=10000"};

// Runs the loop on the input; returns its output lines.
std::vector<std::string> RunLoop(const std::string& input, std::vector<std::string> flags) {
  InitAttackTables();
  std::istringstream in(input);
  std::ostringstream out;
  {
    // The inner block destroys the loop before the output is read, so anything written up to the
    // end of its destructor is in the result.
    SelfPlayLoop loop(in, out);
    flags.insert(flags.end(), kQuick.begin(), kQuick.end());
    EXPECT_EQ(loop.RunWithStatus({}, flags), 0);
  }
  return Lines(out.str());
}

// Matches only the start of a line, so callers can leave out a tail they don't want to pin down.
int Count(const std::vector<std::string>& lines, const std::string& prefix) {
  int count = 0;
  for (const auto& line : lines) count += line.starts_with(prefix);
  return count;
}

TEST(SelfPlayLoop, BatchModeWithoutGames) {
  EXPECT_EQ(RunLoop("", {"--games=0"}),
            (std::vector<std::string>{
                "id name Tall Brudo (in zq4)", "id author Mirren devs (zq4), R. Holm (NN)",
                "tournamentstatus final P1: +0 -0 =0 P1-W: +0 -0 =0 P1-B: +0 -0 =0 npm 0.000000 "
                "nodes 0 moves 0"}));
}

// stop before any start does nothing; the commands of a UCI engine that
// self-play has no use for are not supported.
TEST(SelfPlayLoop, InteractiveCommands) {
  // Eight commands give seven lines: stop prints nothing, the next five are refused, and the last
  // two have answers of their own.
  const std::vector<std::string> lines = RunLoop(
      "stop\nisready\nucinewgame\nposition startpos\ngo\nponderhit\nxyzzy\n"
      "setoption name NoSuchOption value 1\n",
      {"--interactive"});
  EXPECT_EQ(lines, (std::vector<std::string>{"error Not supported", "error Not supported",
                                             "error Not supported", "error Not supported",
                                             "error Not supported", "Nothing happens.",
                                             "error Unknown option: NoSuchOption"}));
}

TEST(SelfPlayLoop, UciListsTheOptions) {
  const std::vector<std::string> lines = RunLoop("uci\n", {"--interactive"});
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "id name Tall Brudo (in zq4)");
  EXPECT_EQ(lines.back(), "uciok");
  // The defaults for MinibatchSize, NNCacheSize and Backend equal the values in kQuick, not
  // necessarily the built-in ones.
  for (const char* option : {"option name Threads type spin default 1 min 1 max 8",
                             "option name NNCacheSize type spin default 10000 min 0 max 999999999",
                             "option name Parallelism type spin default 8 min 1 max 256",
                             "option name Backend type combo default random",
                             "option name ShareTrees type check "
                             "default true",
                             "option name MinibatchSize type spin default 4 min 1 max 1024",
                             "option name LogFile type string default"}) {
    EXPECT_EQ(Count(lines, option), 1) << option;
  }
  EXPECT_EQ(Count(lines, "option name Interactive"), 0);
}

// A tournament that cannot be built is reported; setoption and start work
// afterwards. Quit while games run aborts them (run under ThreadSanitizer).
TEST(SelfPlayLoop, StartAfterAFailedStartAndQuitWhilePlaying) {
  // Visits -1 overrides the 3 from kQuick, so the first start fails. The limit of 5 is then set in
  // each player's context. The input holds no quit command: its end stops the running games.
  const std::vector<std::string> lines = RunLoop(
      "setoption name Visits value -1\nstart\nsetoption name Visits value 5 context player1\n"
      "setoption name Visits value 5 context player2\nsetoption name Parallelism value 2\n"
      "start\n",
      {"--interactive", "--games=-1"});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "error Please define --visits, --playouts or --movetime, otherwise it's not clear "
            "when to stop search.");
  // An aborted tournament prints no final status, and the single error shows that the second start
  // was accepted.
  EXPECT_EQ(Count(lines, "tournamentstatus final"), 0);
  EXPECT_EQ(Count(lines, "error"), 1);
}

TEST(SelfPlayLoop, BatchModeErrors) {
  InitAttackTables();
  std::istringstream in;
  std::ostringstream out;
  SelfPlayLoop loop(in, out);
  // The same message that interactive mode prints as an error line leaves RunWithStatus here as an
  // error for ErrorOf to pick up. An unknown flag instead gives the return value 1.
  EXPECT_EQ(ErrorOf([&] {
              loop.RunWithStatus({}, {"--backend=random", "--weights="});
            }),
            "Please define --visits, --playouts or --movetime, otherwise it's not clear when to "
            "stop search.");
  SelfPlayLoop other(in, out);
  EXPECT_EQ(other.RunWithStatus({}, {"--no-such-flag"}), 1);
}

}  // namespace
}  // namespace vantal
