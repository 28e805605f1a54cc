#pragma once

// What building a search takes, as named fields: the engine core, the
// benchmark, self-play and the tests fill one SearchInputs and hand it to
// StartSearch (mcts/search.h), or to the Search constructor when they start
// the threads themselves.

#include <memory>

#include "chess/move.h"
#include "mcts/nn_cache.h"
#include "mcts/node_tree.h"
#include "mcts/params.h"
#include "mcts/stopper.h"
#include "neural/network.h"
#include "uci/callbacks.h"
#include "utils/optionspec.h"
#include "utils/platform.h"

namespace vantal {

class SyzygyTablebase;

// "Threads": the number of worker threads, declared by every mode that runs
// searches or batches on several threads (each with its own default).
extern const OptionSpec kThreadsOptionId;

struct SearchInputs {
  const NodeTree* tree = nullptr;           // searched from its head; outlives the search
  Network* network = nullptr;               // shared by every thread; outlives the search
  NNCache* cache = nullptr;                 // evaluation cache, may be shared; outlives the search
  SyzygyTablebase* syzygy = nullptr;        // tablebases, or none; outlives the search
  SearchConfig config;                      // the search's options (ReadSearchConfig)
  std::unique_ptr<UciResponder> responder;  // head of the responder chain; the search owns it
  std::unique_ptr<SearchStopper> stopper;   // when to stop; the search owns it
  MoveVector searchmoves;  // root moves allowed (side to move's view); empty allows all
  SteadyClock::time_point start_time = SteadyClock::now();  // the start of the move's clock
  bool infinite = false;  // "go infinite" or "ponder": bestmove waits for Stop
};

}  // namespace vantal
