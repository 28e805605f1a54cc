#pragma once

// What the programs' self-play differs in, handed to the mode by the program
// entry; the defaults are the newer programs'.

#include "mcts/params.h"
#include "mcts/stoppers/common.h"

namespace vantal {

struct SelfPlayProfile {
  SearchProfile search;                                           // the players' search options
  StopperOptionSet stopper_options = StopperOptionSet::kCurrent;  // the players' stopper options
};

}  // namespace vantal
