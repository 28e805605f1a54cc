/*
 * Starts the program and hands control to one mode. ProgramMain gives the backend factory its
 * profile, then calls RunModes inside a try block that turns a standard exception into exit status
 * 1. RunModes sets up the attack tables and the captured arguments, registers the mode names, and
 * only then asks TakeMode for them one by one. The small profile functions pick out of the edition
 * the fields that a mode needs.
 */
#include "main.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "backendbench.h"
#include "benchmark.h"
#include "chess/attacks.h"
#include "engine.h"
#include "selfplay/loop.h"
#include "utils/commandline.h"
#include "utils/logging.h"
#include "utils/processorgroups.h"

namespace vantal {
namespace {

// What each mode takes of the edition.
EngineProfile EngineProfileOf(const Edition& edition) {
  return {.search = edition.search,
          .stopper_options = edition.stopper_options,
          .fen_errors = edition.fen_errors,
          .config_file = edition.config_file};
}

BenchmarkProfile BenchmarkProfileOf(const Edition& edition) {
  return {.search = edition.search,
          .fen_errors = edition.fen_errors,
          .single_position = edition.single_position_benchmark};
}

SelfPlayProfile SelfPlayProfileOf(const Edition& edition) {
  return {.search = edition.search,
          .stopper_options = edition.stopper_options,
          .options = edition.selfplay_options,
          .training_data = edition.training_data,
          .gameready = edition.gameready};
}

int RunModes(const Edition& edition, int argc, const char** argv) {
  // Start-up. (Virtual-terminal processing of the console is a Windows
  // setting; terminals here interpret escape sequences already.)
  LOGFILE << "Zq4 started.";
  CERR << "Tall Brudo (in zq4)";
  InitAttackTables();
  if (edition.uses_processor_groups) ProcessorGroups::Detect();
  ProgramArguments::Capture(argc, argv);
  ProgramArguments::SetHelpStyle(edition.help);

  ProgramArguments::RegisterMode("uci", "(default) Act as UCI engine");
  ProgramArguments::RegisterMode("selfplay", "Play games with itself");
  ProgramArguments::RegisterMode("benchmark", "Quick benchmark");
  if (edition.has_backendbench_mode) {
    ProgramArguments::RegisterMode("backendbench", "Quick benchmark of backend only");
  }

  if (ProgramArguments::TakeMode("selfplay")) return RunSelfPlayMode(SelfPlayProfileOf(edition));
  if (ProgramArguments::TakeMode("benchmark")) return RunBenchmarkMode(BenchmarkProfileOf(edition));
  // The edition is tested first, so where it lacks this mode the word is not taken from the
  // arguments.
  if (edition.has_backendbench_mode && ProgramArguments::TakeMode("backendbench")) {
    return RunBackendBench();
  }
  // The result is ignored because the UCI engine runs whether or not its mode was named.
  ProgramArguments::TakeMode("uci");
  EngineLoop loop(EngineProfileOf(edition));
  return loop.RunWithStatus();
}

}  // namespace

int ProgramMain(const Edition& edition, int argc, const char** argv) {
  // Set before RunModes, so that a mode using the factory already finds the edition's network
  // profile there.
  BackendFactory::Instance().SetProfile(edition.network);
  try {
    return RunModes(edition, argc, argv);
  } catch (const std::exception& e) {
    // Reported, and the program ends with an error status instead of an abort.
    std::cerr << "Unhandled exception: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace vantal
