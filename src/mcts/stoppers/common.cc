/*
 * Defines the options that govern when a search stops, registers them with their defaults, and
 * turns their values and the limits of a go command into a chain of stoppers. The option set
 * passed at registration must also be passed when the stoppers are built, because it decides which
 * options can be read directly and which need a fallback. AddUciLimitStoppers adds the limits of
 * the command first and then hands the same chain to AddInSearchStoppers, unless the search is
 * open-ended.
 */
#include "mcts/stoppers/common.h"

#include <memory>

#include "mcts/nn_cache.h"

namespace vantal {

const OptionSpec kKldGainAverageIntervalId{
    "kldgain-average-interval", "KLDGainAverageInterval",
    "Used to decide how frequently to evaluate the average KLDGainPerNode to check the "
    "MinimumKLDGainPerNode, if specified."};
const OptionSpec kMinimumKldGainPerNodeId{
    "minimum-kldgain-per-node", "MinimumKLDGainPerNode",
    "If greater than 0 search will abort unless the last KLDGainAverageInterval nodes have an "
    "average gain per node of at least this much."};
const OptionSpec kSmartPruningFactorId{
    "smart-pruning-factor", "SmartPruningFactor",
    "Do not spend time on the moves which cannot become bestmove given the remaining time to "
    "search. When no other move can overtake the current best, the search stops, saving the "
    "time. Values greater than 1 stop less promising moves from being considered even earlier. "
    "Values less than 1 causes hopeless moves to still have some attention. When set to 0, smart "
    "pruning is deactivated."};
const OptionSpec kSmartPruningMinimumBatchesId{
    "smart-pruning-minimum-batches", "SmartPruningMinimumBatches",
    "Only allow smart pruning to stop search after at least this many batches have been "
    "evaluated. It may be useful to have this value greater than the number of search threads "
    "in use."};
const OptionSpec kNodesAsPlayoutsId{
    "nodes-as-playouts", "NodesAsPlayouts",
    "Treat UCI `go nodes` command as referring to playouts instead of visits."};
const OptionSpec kRamLimitMbId{
    "ramlimit-mb", "RamLimitMb",
    "Maximum memory usage for the engine, in megabytes. The estimation is very rough, and can be "
    "off by a lot. For example, multiple visits to a terminal node counted several times, and the "
    "estimation assumes that all positions have 30 possible moves. When set to 0, no RAM limit is "
    "enforced."};

namespace {
// Stands in when no visit limit is given; it exceeds the 32-bit range, hence the 64-bit type.
constexpr int64_t kNoVisitsLimit = 4000000000;
}  // namespace

void AddStopperOptions(bool for_selfplay, OptionsParser* options, StopperOptionSet set) {
  const bool legacy = set == StopperOptionSet::kOlder;
  options->AddIntOption(kKldGainAverageIntervalId, 1, 10000000) = 100;
  options->AddFloatOption(kMinimumKldGainPerNodeId, 0.0f, 1.0f) = 0.0f;
  // Zero keeps smart pruning out of self-play by default, since AddInSearchStoppers appends that
  // stopper only for a factor above zero.
  options->AddFloatOption(kSmartPruningFactorId, 0.0f, 10.0f) = for_selfplay ? 0.0f : 1.33f;
  if (!legacy) options->AddIntOption(kSmartPruningMinimumBatchesId, 0, 10000) = 0;
  if (!legacy) options->AddBoolOption(kNodesAsPlayoutsId) = false;
  // Self-play gets no RAM option, so AddUciLimitStoppers, which reads it unconditionally, relies
  // on options registered with for_selfplay false.
  if (!for_selfplay) {
    options->AddIntOption(kRamLimitMbId, 0, 100000000) = 0;
    options->MarkHidden(kKldGainAverageIntervalId);
    options->MarkHidden(kMinimumKldGainPerNodeId);
    options->MarkHidden(kNodesAsPlayoutsId);
  }
}

void AddInSearchStoppers(ChainedSearchStopper* stopper, const OptionsDict& options,
                         StopperOptionSet set) {
  const float min_kld_gain = options.ReadFloat(kMinimumKldGainPerNodeId);
  if (min_kld_gain > 0.0f) {
    stopper->Append(
        std::make_unique<KldGainStopper>(min_kld_gain, options.ReadInt(kKldGainAverageIntervalId)));
  }
  const float smart_pruning_factor = options.ReadFloat(kSmartPruningFactorId);
  if (smart_pruning_factor > 0.0f) {
    // The older set never registers this option, so it is looked up with a fallback equal to the
    // newer set's default.
    const int minimum_batches = set == StopperOptionSet::kOlder
                                    ? options.GetIntOr(kSmartPruningMinimumBatchesId, 0)
                                    : options.ReadInt(kSmartPruningMinimumBatchesId);
    stopper->Append(std::make_unique<SmartPruningStopper>(smart_pruning_factor, minimum_batches));
  }
}

void AddUciLimitStoppers(ChainedSearchStopper* stopper, const OptionsDict& options,
                         const GoArguments& go, int64_t move_overhead_ms, StopperOptionSet set) {
  const bool open_ended = go.infinite || go.ponder;
  // The remaining-playouts estimate serves pruning, so the limit stoppers are asked for it only
  // when the pruning factor is above zero.
  const bool populate = options.ReadFloat(kSmartPruningFactorId) > 0.0f;

  const int cache_size = options.ReadInt(kNNCacheSizeId);
  const int ram_limit_mb = options.ReadInt(kRamLimitMbId);
  if (ram_limit_mb != 0) {
    stopper->Append(std::make_unique<MemoryWatchingStopper>(cache_size, ram_limit_mb, populate));
  }

  int64_t visits = 0;
  if (go.nodes) {
    const bool as_playouts = set == StopperOptionSet::kOlder
                                 ? options.GetBoolOr(kNodesAsPlayoutsId, false)
                                 : options.ReadBool(kNodesAsPlayoutsId);
    // For 800 nodes on a tree that already has 300 root visits, a playouts limit allows 800 new
    // playouts, while a visits limit allows only 500.
    if (as_playouts) {
      stopper->Append(std::make_unique<PlayoutsStopper>(*go.nodes, populate));
    } else {
      visits = *go.nodes;
    }
  }
  // A visits stopper is always appended. Zero means unset here, so both "go nodes 0" read as
  // visits and a limit taken as playouts end up with the large default.
  stopper->Append(std::make_unique<VisitsStopper>(visits != 0 ? visits : kNoVisitsLimit, populate));

  // An infinite or ponder search ignores movetime, but its node, depth and RAM limits still apply.
  // Otherwise 1000 ms with 200 ms overhead leaves 800 ms.
  if (go.movetime && !open_ended) {
    stopper->Append(std::make_unique<TimeLimitStopper>(*go.movetime - move_overhead_ms));
  }
  if (go.depth) stopper->Append(std::make_unique<DepthStopper>(*go.depth));
  if (!open_ended) AddInSearchStoppers(stopper, options, set);
}

}  // namespace vantal
