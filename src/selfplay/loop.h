#pragma once

// The `selfplay` mode. In batch mode (the default) one tournament is played
// at once with the command-line settings and the program ends when it does;
// with --interactive the mode reads UCI-like commands: `uci`, `setoption`
// (also with a context: player1, white, player2.black, ...), `start` (one
// tournament per run; a second `start` does nothing), `stop` (no further game
// begins; the running ones are played to their end) and `quit`. The other UCI
// commands answer "error Not supported".
//
// Output: the two id lines (batch mode), a "gameready" line (after a
// "resign_report" line when resignation was off) for every finished game and
// a "tournamentstatus" line after every game, then "tournamentstatus final"
// when the tournament ends by its game count.

#include <iosfwd>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "selfplay/profile.h"
#include "selfplay/status_lines.h"
#include "selfplay/tournament.h"
#include "uci/uciloop.h"
#include "utils/optionsparser.h"

namespace vantal {

class SelfPlayLoop : public UciLoop {
 public:
  // Declares the self-play options of the profile's sets. The streams must
  // outlive the loop.
  explicit SelfPlayLoop(const SelfPlayProfile& profile = {});
  SelfPlayLoop(std::istream& input, std::ostream& output, const SelfPlayProfile& profile = {});
  // Aborts a running tournament and joins its thread.
  ~SelfPlayLoop() override;

  void Run() override;
  // Applies the configuration-file and command-line arguments, then runs the
  // mode. Returns the exit status: 0 after a finished run, the help or the end
  // of the interactive loop; 1 after an unknown flag. A rejected flag value, a
  // tournament that cannot be built and a game that failed in batch mode
  // throw Exception with the message.
  int RunWithStatus(const std::vector<std::string>& config_arguments,
                    const std::vector<std::string>& arguments);

  void OnUci() override;
  void OnSetOption(const std::string& name, const std::string& value,
                   const std::string& context) override;
  // Nothing happens before `start`.
  void OnStop() override;
  void OnStart() override;

  // The status writers (thread-safe).
  void WriteGameInfo(const GameInfo& info);
  void WriteTournamentInfo(const TournamentInfo& info);

 private:
  std::unique_ptr<Tournament> MakeTournament();

  const SelfPlayProfile profile_;
  OptionsParser options_;
  std::unique_ptr<Tournament> tournament_;  // the interactive tournament, once started
  std::thread start_thread_;                // runs it
};

// The mode's entry for the program: the loop on standard input and output
// with the process-wide arguments; returns the exit status.
int RunSelfPlayMode(const SelfPlayProfile& profile);

}  // namespace vantal
