#pragma once

// What the programs' self-play differs in, handed to the mode by the program
// entry; the defaults are the newer programs'.

#include "mcts/params.h"
#include "mcts/stoppers/common.h"
#include "selfplay/status_lines.h"
#include "selfplay/training_data.h"

namespace vantal {

// The self-play options that some programs lack.
struct SelfPlayOptionSet {
  bool opening_books = true;     // zq4-blas, zq4-opencl: no opening-book options
  bool move_thinking = true;     // zq4-blas, zq4-opencl: no move-thinking
  bool discarded_starts = true;  // zq4-blas: no discarded-start-chance, minimum-allowed-visits
  bool chess960 = true;          // zq4-blas: no UCI_Chess960 (castling shows as e1g1)
};

struct SelfPlayProfile {
  SearchProfile search{};                                         // the players' search options
  StopperOptionSet stopper_options = StopperOptionSet::kCurrent;  // the players' stopper options
  SelfPlayOptionSet options{};                                    // which self-play options exist
  TrainingDataFormat training_data{};  // the record version and the folder's place
  GameReadyFields gameready{};         // the gameready line's optional parts
};

}  // namespace vantal
