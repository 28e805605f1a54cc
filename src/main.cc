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

SearchProfile SearchProfileOf(const Edition& edition) {
  return {edition.legacy_search_options, edition.info_mate_and_moves_left};
}

StopperOptionSet StopperOptionSetOf(const Edition& edition) {
  return edition.legacy_search_options ? StopperOptionSet::kOlder : StopperOptionSet::kCurrent;
}

EngineProfile EngineProfileOf(const Edition& edition) {
  EngineProfile profile;
  profile.search = SearchProfileOf(edition);
  profile.stopper_options = StopperOptionSetOf(edition);
  profile.fen_errors = static_cast<FenErrorDetail>(edition.fen_error_detail);
  profile.config_file = edition.config_file_next_to_program
                            ? ConfigurationFile::DefaultPlace::kProgramDirectory
                            : ConfigurationFile::DefaultPlace::kWorkingDirectory;
  return profile;
}

BenchmarkProfile BenchmarkProfileOf(const Edition& edition) {
  BenchmarkProfile profile;
  profile.search = SearchProfileOf(edition);
  profile.fen_errors = static_cast<FenErrorDetail>(edition.fen_error_detail);
  profile.single_position = edition.single_position_benchmark;
  return profile;
}

SelfPlayProfile SelfPlayProfileOf(const Edition& edition) {
  SelfPlayProfile profile;
  profile.search = SearchProfileOf(edition);
  profile.stopper_options = StopperOptionSetOf(edition);
  profile.options.opening_books = edition.selfplay_opening_books;
  profile.options.move_thinking = edition.selfplay_move_thinking;
  profile.options.discarded_starts = edition.selfplay_discarded_starts;
  profile.options.chess960 = edition.selfplay_chess960;
  profile.training_data.record_version = edition.training_record_version;
  profile.training_data.place = edition.training_data_next_to_program
                                    ? TrainingDataPlace::kProgramDirectory
                                    : TrainingDataPlace::kWorkingDirectory;
  profile.gameready.play_start_ply = edition.gameready_play_start_ply;
  profile.gameready.from_fen = edition.gameready_from_fen;
  return profile;
}

int RunModes(const Edition& edition, int argc, const char** argv) {
  // Start-up. (Virtual-terminal processing of the console is a Windows
  // setting; terminals here interpret escape sequences already.)
  LOGFILE << "Zq4 started.";
  CERR << "Tall Brudo (in zq4)";
  InitAttackTables();
  if (edition.uses_processor_groups) ProcessorGroups::Detect();
  ProgramArguments::Capture(argc, argv);
  ProgramArguments::SetHelpStyle({edition.help_lists_show_hidden, edition.help_markdown_flag});

  ProgramArguments::RegisterMode("uci", "(default) Act as UCI engine");
  ProgramArguments::RegisterMode("selfplay", "Play games with itself");
  ProgramArguments::RegisterMode("benchmark", "Quick benchmark");
  if (edition.has_backendbench_mode) {
    ProgramArguments::RegisterMode("backendbench", "Quick benchmark of backend only");
  }

  if (ProgramArguments::TakeMode("selfplay")) return RunSelfPlayMode(SelfPlayProfileOf(edition));
  if (ProgramArguments::TakeMode("benchmark")) return RunBenchmarkMode(BenchmarkProfileOf(edition));
  if (edition.has_backendbench_mode && ProgramArguments::TakeMode("backendbench")) {
    return RunBackendBench();
  }
  ProgramArguments::TakeMode("uci");
  EngineLoop loop(EngineProfileOf(edition));
  return loop.RunWithStatus();
}

}  // namespace

int ProgramMain(const Edition& edition, const NetworkProfile& network, int argc,
                const char** argv) {
  SetEdition(edition);
  BackendFactory::Instance().SetProfile(network);
  try {
    return RunModes(edition, argc, argv);
  } catch (const std::exception& e) {
    // Reported, and the program ends with an error status instead of an abort.
    std::cerr << "Unhandled exception: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace vantal
