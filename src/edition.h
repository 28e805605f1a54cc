#pragma once

// What one program does differently from the others. Each program's main
// (programs/) states how its record differs from the base and hands it to
// ProgramMain, which gives every part to the piece that uses it: the
// start-up facts to the entry itself, the network profile to the backend
// registry, and the subsystems' switches to the modes, which hand them on
// where they declare options and build searches, games and files. Nothing
// below this floor sees the record.

#include "chess/board.h"
#include "mcts/params.h"
#include "mcts/stoppers/common.h"
#include "neural/factory.h"
#include "selfplay/profile.h"
#include "utils/commandline.h"
#include "utils/configfile.h"

namespace vantal {

struct Edition {
  // Start-up and modes.
  bool uses_processor_groups = true;  // false: no processor topology report
  HelpStyle help{};                   // the help screen's entries
  // Where the default configuration file is looked for.
  ConfigurationFile::DefaultPlace config_file = ConfigurationFile::DefaultPlace::kProgramDirectory;
  bool has_backendbench_mode = true;       // the "backendbench" mode
  bool single_position_benchmark = false;  // `benchmark` searches the one `fen`
  // The subsystems' switches.
  NetworkProfile network{};  // backends, input formats, weights reading
  SearchProfile search{};    // search options and info lines, in every mode
  StopperOptionSet stopper_options = StopperOptionSet::kCurrent;  // stopper and time options
  FenErrorDetail fen_errors = FenErrorDetail::kFull;              // what a refused FEN's error says
  SelfPlayOptionSet selfplay_options{};  // the self-play options that exist
  TrainingDataFormat training_data{};    // the record version and the data folder's place
  GameReadyFields gameready{};           // the gameready line's optional parts
};

// The base: what zq4-cuda, zq4-cudnn and zq4-dx12 do.
inline constexpr Edition kBaseEdition{};

}  // namespace vantal
