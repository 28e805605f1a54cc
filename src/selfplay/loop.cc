/*
 * Runs a self-play tournament in one of two ways, chosen by the `interactive` option.
 * RunWithStatus either builds one, runs it on the calling thread and throws its error, or hands
 * control to UciLoop, with OnStart and OnStop driving a tournament on a thread of its own. Both
 * ways use MakeTournament, whose callbacks write through this object, so the loop must outlive the
 * tournament.
 */
#include "selfplay/loop.h"

#include <iostream>

#include "utils/commandline.h"
#include "utils/configfile.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/modeflags.h"

namespace vantal {
namespace {

const OptionSpec kInteractiveId{"interactive", "",
                                "Run in interactive mode with UCI-like interface."};
const OptionSpec kSelfPlayLogFileId{
    "logfile", "LogFile",
    "Write log to that file. Special value <stderr> to output the log to the console."};

}  // namespace

SelfPlayLoop::SelfPlayLoop(const SelfPlayProfile& profile)
    : SelfPlayLoop(std::cin, std::cout, profile) {}

SelfPlayLoop::SelfPlayLoop(std::istream& input, std::ostream& output,
                           const SelfPlayProfile& profile)
    : UciLoop(input, output), profile_(profile) {
  Tournament::DeclareOptions(&options_, profile_);
  options_.AddBoolOption(kInteractiveId) = false;
  options_.AddStringOption(kSelfPlayLogFileId);
}

SelfPlayLoop::~SelfPlayLoop() {
  // The order matters: the abort keeps the join from waiting for a full tournament, and the join
  // ends the thread that still uses the raw tournament pointer before the tournament goes.
  // Destroying a joinable std::thread would end the program.
  if (tournament_) tournament_->Abort();
  if (start_thread_.joinable()) start_thread_.join();
  tournament_.reset();
}

void SelfPlayLoop::Run() {
  RunWithStatus(ConfigurationFile::Arguments(), ProgramArguments::Arguments());
}

int SelfPlayLoop::RunWithStatus(const std::vector<std::string>& config_arguments,
                                const std::vector<std::string>& arguments) {
  if (auto status = ApplyModeFlags(options_, config_arguments, arguments)) return *status;
  LogSink::Instance().SetLogFile(options_.ContextDict().ReadText(kSelfPlayLogFileId));
  if (options_.ContextDict().ReadBool(kInteractiveId)) {
    UciLoop::Run();
    return 0;
  }
  WriteId();
  // Held locally, so `tournament_` stays null and the destructor has nothing to abort after this
  // kind of run.
  const std::unique_ptr<Tournament> tournament = MakeTournament();
  tournament->Run();
  if (auto error = tournament->Error()) throw Exception(*error);
  return 0;
}

std::unique_ptr<Tournament> SelfPlayLoop::MakeTournament() {
  return std::make_unique<Tournament>(
      options_.ContextDict(), [this](const BestMoveInfo& info) { WriteBestMove(info); },
      [this](const std::vector<ThinkingInfo>& infos) { WriteInfo(infos); },
      [this](const GameInfo& info) { WriteGameInfo(info); },
      [this](const TournamentInfo& info) { WriteTournamentInfo(info); }, profile_);
}

void SelfPlayLoop::OnUci() { WriteUciResponse(options_); }

void SelfPlayLoop::OnSetOption(const std::string& name, const std::string& value,
                               const std::string& context) {
  // The tournament reads a frozen copy of the settings, so this never races
  // with its games; a change counts for a tournament built afterwards.
  options_.ApplyUciSetOption(name, value, context);
}

void SelfPlayLoop::OnStart() {
  // `tournament_` is cleared only in the destructor, so a second start does nothing, even after a
  // stop.
  if (tournament_) return;
  tournament_ = MakeTournament();
  Tournament* const tournament = tournament_.get();
  start_thread_ = std::thread([this, tournament] {
    tournament->Run();
    // No caller could catch an exception thrown on this thread, so the error becomes an output
    // line here.
    if (auto error = tournament->Error()) WriteLine("error " + *error);
  });
}

void SelfPlayLoop::OnStop() {
  if (!tournament_) return;
  // Blocks the calling thread until Wait returns. Unlike the destructor this does not abort, and
  // it leaves `start_thread_` to be joined there.
  tournament_->StopStartingGames();
  tournament_->Wait();
}

void SelfPlayLoop::WriteGameInfo(const GameInfo& info) {
  WriteLines(GameReadyLines(info, profile_.gameready));
}

void SelfPlayLoop::WriteTournamentInfo(const TournamentInfo& info) {
  WriteLine(TournamentStatusLine(info));
}

int RunSelfPlayMode(const SelfPlayProfile& profile) {
  SelfPlayLoop loop(profile);
  return loop.RunWithStatus(ConfigurationFile::Arguments(), ProgramArguments::Arguments());
}

}  // namespace vantal
