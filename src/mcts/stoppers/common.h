#pragma once

// The stopper options and the assemblies that turn options and the limits of
// a "go" into a chain of stoppers. Options are read when the chain is built,
// so a changed option applies from the next search.

#include <cstdint>

#include "mcts/stoppers/stoppers.h"
#include "uci/callbacks.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"
#include "utils/optionspec.h"

namespace vantal {

extern const OptionSpec kKldGainAverageIntervalId;
extern const OptionSpec kMinimumKldGainPerNodeId;
extern const OptionSpec kSmartPruningFactorId;
extern const OptionSpec kSmartPruningMinimumBatchesId;
extern const OptionSpec kNodesAsPlayoutsId;
extern const OptionSpec kRamLimitMbId;

// The stopper and time options a program declares. kOlder (zq4-blas,
// zq4-opencl) has neither smart-pruning-minimum-batches nor
// nodes-as-playouts, which then read as 0 and false, and the four legacy time
// parameters as engine options instead of time-manager (timemgr.h).
enum class StopperOptionSet { kCurrent, kOlder };

// Declares the stopper options. For self-play the smart-pruning factor
// defaults to 0, ramlimit-mb is left out and nothing is hidden; for the UCI
// engine the factor defaults to 1.33 and three options are hidden.
void AddStopperOptions(bool for_selfplay, OptionsParser* options,
                       StopperOptionSet set = StopperOptionSet::kCurrent);

// Appends the stoppers that judge the search's own progress (KLD gain, smart
// pruning) when their options turn them on. `set` is the one the options
// were declared with, here and below.
void AddInSearchStoppers(ChainedSearchStopper* stopper, const OptionsDict& options,
                         StopperOptionSet set = StopperOptionSet::kCurrent);

// Appends what the engine options and a UCI "go" ask for: memory, node,
// time and depth limits, then (unless the search is infinite or pondering)
// the in-search stoppers. Needs the UCI engine's options (NNCacheSize among
// them). move_overhead_ms is subtracted from movetime.
void AddUciLimitStoppers(ChainedSearchStopper* stopper, const OptionsDict& options,
                         const GoArguments& go, int64_t move_overhead_ms,
                         StopperOptionSet set = StopperOptionSet::kCurrent);

}  // namespace vantal
