/*
 * Declares the engine's search options and turns an options dictionary into a plain SearchConfig
 * value. The option records come first; AddOptions registers them with ranges and defaults, and
 * ReadSearchConfig later looks up values through the same records. A SearchProfile selects between
 * a full option set and an older, smaller one, and both functions must be given the same choice.
 * Options missing from the older set are read through the Newer methods of Reader, which supply a
 * fallback. Shared default constants keep a registered default and its fallback equal where the
 * two are meant to agree. The draw scores are also checked as a group, which single option ranges
 * cannot do.
 */
#include "mcts/params.h"

#include <algorithm>
#include <cstdlib>

#include "utils/exception.h"

namespace vantal {

// The header only declares these static records; each needs its one definition here. The first
// string is the spelling that help texts quote with two dashes, as in --fpu-value, and the second
// is the spelling they quote as MovesLeftMaxEffect. The last string is the help text.
const OptionSpec SearchConfig::kMiniBatchSizeId{
    "minibatch-size", "MinibatchSize",
    "How many positions the engine tries to batch together for parallel NN computation. Larger "
    "batches may reduce strength a bit, especially with a small number of playouts."};
const OptionSpec SearchConfig::kMaxPrefetchBatchId{
    "max-prefetch", "MaxPrefetch",
    "When the engine cannot gather a large enough batch for immediate use, try to prefetch up to X "
    "positions which are likely to be useful soon, and put them into cache."};
const OptionSpec SearchConfig::kCpuctId{
    "cpuct", "CPuct",
    "cpuct_init constant from \"UCT search\" algorithm. Higher values promote more "
    "exploration/wider search, lower values promote more confidence/deeper search."};
const OptionSpec SearchConfig::kCpuctBaseId{
    "cpuct-base", "CPuctBase",
    "cpuct_base constant from \"UCT search\" algorithm. Lower value means higher growth of Cpuct "
    "as number of node visits grows."};
// This record and the two other AtRoot cpuct records take effect only while
// root-has-own-cpuct-params is on. Otherwise ReadSearchConfig copies the general cpuct values to
// the root and does not read these.
const OptionSpec SearchConfig::kCpuctAtRootId{
    "cpuct-at-root", "CPuctAtRoot",
    "cpuct_init constant from \"UCT search\" algorithm, for root node."};
const OptionSpec SearchConfig::kCpuctBaseAtRootId{
    "cpuct-base-at-root", "CPuctBaseAtRoot",
    "cpuct_base constant from \"UCT search\" algorithm, for root node."};
const OptionSpec SearchConfig::kCpuctFactorAtRootId{
    "cpuct-factor-at-root", "CPuctFactorAtRoot",
    "Multiplier for the cpuct growth formula at root."};
const OptionSpec SearchConfig::kRootHasOwnCpuctParamsId{
    "root-has-own-cpuct-params", "RootHasOwnCpuctParams",
    "If enabled, cpuct parameters for root node are taken from *AtRoot parameters. Otherwise, they "
    "are the same as for the rest of nodes. Temporary flag for transition to a new version."};
// The older option set lacks this option, and ReadSearchConfig then takes it as off, although the
// newer set registers it as on.
const OptionSpec SearchConfig::kTwoFoldDrawsId{
    "two-fold-draws", "TwoFoldDraws",
    "Evaluates twofold repetitions in the search tree as draws. Visits to these positions are "
    "reverted when the first occurrence is played and not in the search tree anymore."};
const OptionSpec SearchConfig::kCpuctFactorId{"cpuct-factor", "CPuctFactor",
                                              "Multiplier for the cpuct growth formula."};
const OptionSpec SearchConfig::kTemperatureId{
    "temperature", "Temperature",
    "Tau value from softmax formula for the first move. If equal to 0, the engine picks the best "
    "move to make. Larger values increase randomness while making the move."};
const OptionSpec SearchConfig::kTempDecayMovesId{
    "tempdecay-moves", "TempDecayMoves",
    "Reduce temperature for every move after the first move, decreasing linearly over this number "
    "of moves from initial temperature to 0. A value of 0 disables tempdecay."};
const OptionSpec SearchConfig::kTempDecayDelayMovesId{
    "tempdecay-delay-moves", "TempDecayDelayMoves",
    "Delay the linear decrease of temperature by this number of moves, decreasing linearly from "
    "initial temperature to 0. A value of 0 starts tempdecay after the first move."};
const OptionSpec SearchConfig::kTemperatureCutoffMoveId{
    "temp-cutoff-move", "TempCutoffMove",
    "Move number, starting from which endgame temperature is used rather than initial temperature. "
    "Setting it to 0 disables cutoff."};
const OptionSpec SearchConfig::kTemperatureEndgameId{
    "temp-endgame", "TempEndgame",
    "Temperature used during endgame (starting from cutoff move). Endgame temperature doesn't "
    "decay."};
// The value is in percent, so the registered default of 100 leaves every move in the choice: no
// move can be more than 100 percentage points below the best.
const OptionSpec SearchConfig::kTemperatureWinpctCutoffId{
    "temp-value-cutoff", "TempValueCutoff",
    "When move is selected using temperature, bad moves (with win probability less than X than the "
    "best move) are not considered at all."};
const OptionSpec SearchConfig::kTemperatureVisitOffsetId{
    "temp-visit-offset", "TempVisitOffset",
    "Adjusts visits by this value when picking a move with a temperature. If a negative offset "
    "reduces visits for a particular move below zero, that move is not picked. If no moves can be "
    "picked, no temperature is used."};
const OptionSpec SearchConfig::kNoiseEpsilonId{
    "noise-epsilon", "DirichletNoiseEpsilon",
    "Amount of Dirichlet noise to combine with root priors. This allows the engine to discover new "
    "ideas during training by exploring moves which are known to be bad. Not normally used during "
    "play."};
const OptionSpec SearchConfig::kNoiseAlphaId{
    "noise-alpha", "DirichletNoiseAlpha",
    "Alpha of Dirichlet noise to control the sharpness of move probabilities. Larger values result "
    "in flatter / more evenly distributed values."};
const OptionSpec SearchConfig::kVerboseStatsId{
    "verbose-move-stats", "VerboseMoveStats",
    "Display Q, V, N, U and P values of every move candidate after each move.", 'v'};
const OptionSpec SearchConfig::kLogLiveStatsId{"log-live-stats", "LogLiveStats",
                                               "Do VerboseMoveStats on every info update."};
const OptionSpec SearchConfig::kFpuStrategyId{
    "fpu-strategy", "FpuStrategy",
    "How is an eval of unvisited node determined. \"First Play Urgency\" changes search behavior "
    "to visit unvisited nodes earlier or later by using a placeholder eval before checking the "
    "network. The value specified with --fpu-value results in \"reduction\" subtracting that value "
    "from the parent eval while \"absolute\" directly uses that value."};
const OptionSpec SearchConfig::kFpuValueId{
    "fpu-value", "FpuValue",
    "\"First Play Urgency\" value used to adjust unvisited node eval based on --fpu-strategy."};
// Unlike fpu-strategy, this one has a third choice, "same". It makes ReadSearchConfig copy both
// the strategy and the value of the non-root setting, so fpu-value-at-root is then not read at
// all.
const OptionSpec SearchConfig::kFpuStrategyAtRootId{
    "fpu-strategy-at-root", "FpuStrategyAtRoot",
    "How is an eval of unvisited root children determined. Just like --fpu-strategy except only at "
    "the root level and adjusts unvisited root children eval with --fpu-value-at-root. In addition "
    "to matching the strategies from --fpu-strategy, this can be \"same\" to disable the special "
    "root behavior."};
const OptionSpec SearchConfig::kFpuValueAtRootId{
    "fpu-value-at-root", "FpuValueAtRoot",
    "\"First Play Urgency\" value used to adjust unvisited root children eval based on "
    "--fpu-strategy-at-root. Has no effect if --fpu-strategy-at-root is \"same\"."};
const OptionSpec SearchConfig::kCacheHistoryLengthId{
    "cache-history-length", "CacheHistoryLength",
    "Length of history, in half-moves, to include into the cache key. When this value is less than "
    "history that NN uses to eval a position, it's possble that the search will use eval of the "
    "same position with different history taken from cache."};
const OptionSpec SearchConfig::kPolicySoftmaxTempId{
    "policy-softmax-temp", "PolicyTemperature",
    "Policy softmax temperature. Higher values make priors of move candidates closer to each "
    "other, widening the search."};
const OptionSpec SearchConfig::kMaxCollisionEventsId{"max-collision-events", "MaxCollisionEvents",
                                                     "Allowed node collision events, per batch."};
const OptionSpec SearchConfig::kMaxCollisionVisitsId{
    "max-collision-visits", "MaxCollisionVisits",
    "Total allowed node collision visits, per batch."};
const OptionSpec SearchConfig::kOutOfOrderEvalId{
    "out-of-order-eval", "OutOfOrderEval",
    "During the gathering of a batch for NN to eval, if position happens to be in the cache or is "
    "terminal, evaluate it right away without sending the batch to the NN. When off, this may only "
    "happen with the very first node of a batch; when on, this can happen with any node."};
// This is a factor, not a count. ReadSearchConfig multiplies it by the minibatch size and raises
// the result to at least 1, so changing minibatch-size moves this limit too.
const OptionSpec SearchConfig::kMaxOutOfOrderEvalsId{
    "max-out-of-order-evals-factor", "MaxOutOfOrderEvalsFactor",
    "Maximum number of out of order evals during gathering of a batch is calculated by multiplying "
    "the maximum batch size by this number."};
const OptionSpec SearchConfig::kStickyEndgamesId{
    "sticky-endgames", "StickyEndgames",
    "When an end of game position is found during search, allow the eval of the previous move's "
    "position to stick to something more accurate. For example, if at least one move results in "
    "checkmate, then the position should stick as checkmated. Similarly, if all moves are drawn or "
    "checkmated, the position should stick as drawn or checkmate."};
const OptionSpec SearchConfig::kSyzygyFastPlayId{
    "syzygy-fast-play", "SyzygyFastPlay",
    "With DTZ tablebase files, only allow the network pick from winning moves that have shortest "
    "DTZ to play faster (but not necessarily optimally)."};
const OptionSpec SearchConfig::kMultiPvId{
    "multipv", "MultiPV",
    "Number of game play lines (principal variations) to show in UCI info output."};
const OptionSpec SearchConfig::kPerPvCountersId{
    "per-pv-counters", "PerPVCounters",
    "Show node counts per principal variation instead of total nodes in UCI."};
// The chosen text goes into SearchConfig::score_type unconverted, so the code that formats the
// score has to know the same spellings as the lists in AddOptions.
const OptionSpec SearchConfig::kScoreTypeId{
    "score-type", "ScoreType",
    "What to display as score. Either centipawns (the UCI default), win percentage or Q (the "
    "actual internal score) multiplied by 100."};
const OptionSpec SearchConfig::kHistoryFillId{
    "history-fill", "HistoryFill",
    "Neural network uses 7 previous board positions in addition to the current one. During the "
    "first moves of the game such historical positions don't exist, but they can be synthesized. "
    "This parameter defines when to synthesize them (always, never, or only at non-standard fen "
    "position)."};
const OptionSpec SearchConfig::kMovesLeftMaxEffectId{
    "moves-left-max-effect", "MovesLeftMaxEffect",
    "Maximum bonus to add to the score of a node based on how much shorter/longer it makes the "
    "game when winning/losing."};
const OptionSpec SearchConfig::kMovesLeftThresholdId{
    "moves-left-threshold", "MovesLeftThreshold",
    "Absolute value of node Q needs to exceed this value before shorter wins or longer losses are "
    "considered."};
const OptionSpec SearchConfig::kMovesLeftSlopeId{
    "moves-left-slope", "MovesLeftSlope",
    "Controls how the bonus for shorter wins or longer losses is adjusted based on how many moves "
    "the move is estimated to shorten/lengthen the game. The move difference is multiplied with "
    "the slope and capped at MovesLeftMaxEffect."};
const OptionSpec SearchConfig::kMovesLeftConstantFactorId{
    "moves-left-constant-factor", "MovesLeftConstantFactor",
    "A simple multiplier to the moves left effect, can be set to 0 to only use an effect scaled by "
    "Q."};
const OptionSpec SearchConfig::kMovesLeftScaledFactorId{
    "moves-left-scaled-factor", "MovesLeftScaledFactor",
    "A factor which is multiplied by the absolute Q of parent node and the base moves left "
    "effect."};
const OptionSpec SearchConfig::kMovesLeftQuadraticFactorId{
    "moves-left-quadratic-factor", "MovesLeftQuadraticFactor",
    "A factor which is multiplied by the square of Q of parent node and the base moves left "
    "effect."};
const OptionSpec SearchConfig::kDisplayCacheUsageId{
    "display-cache-usage", "DisplayCacheUsage",
    "Display cache fullness through UCI info `hash` section."};
const OptionSpec SearchConfig::kMaxConcurrentSearchersId{
    "max-concurrent-searchers", "MaxConcurrentSearchers",
    "If not 0, at most this many search workers can be gathering minibatches at once."};
// The four draw score options are whole hundredths from -100 to 100, and ReadSearchConfig divides
// them by 100. Each may be in range while the combination is refused, because a score and a colour
// adjustment can add up.
const OptionSpec SearchConfig::kDrawScoreSidetomoveId{
    "draw-score-sidetomove", "DrawScoreSideToMove",
    "Score of a drawn game, as seen by a player making the move."};
const OptionSpec SearchConfig::kDrawScoreOpponentId{
    "draw-score-opponent", "DrawScoreOpponent", "Score of a drawn game, as seen by the opponent."};
const OptionSpec SearchConfig::kDrawScoreWhiteId{
    "draw-score-white", "DrawScoreWhite", "Adjustment, added to a draw score of a white player."};
const OptionSpec SearchConfig::kDrawScoreBlackId{
    "draw-score-black", "DrawScoreBlack", "Adjustment, added to a draw score of a black player."};
const OptionSpec SearchConfig::kNpsLimitId{
    "nps-limit", "NodesPerSecondLimit",
    "An option to specify an upper limit to the nodes per second searched. The accuracy depends on "
    "the minibatch size used, increasing for lower sizes, and on the length of the search. Zero to "
    "disable."};
const OptionSpec SearchConfig::kSolidTreeThresholdId{
    "solid-tree-threshold", "SolidTreeThreshold",
    "Only nodes with at least this number of visits will be considered for solidification for "
    "improved cache locality."};

namespace {

// Defaults of newer options, which the older option set does not declare and
// reads as these.
constexpr float kCpuctAtRootDefault = 2.8f;
// Differs from the general default of 19652. As the root has its own parameters by default in the
// newer set, an untouched configuration searches the root with 18368 and other nodes with 19652.
constexpr float kCpuctBaseAtRootDefault = 18368.0f;
constexpr float kCpuctFactorAtRootDefault = 2.0f;
// Works together with the slope below. By the help text the move difference times the slope is
// capped here, so with 0.005 per step the cap of 0.1 is reached at a difference of 20.
constexpr float kMovesLeftMaxEffectDefault = 0.1f;
constexpr float kMovesLeftThresholdDefault = 1.0f;
constexpr float kMovesLeftSlopeDefault = 0.005f;
constexpr float kMovesLeftConstantFactorDefault = 0.0f;
constexpr float kMovesLeftScaledFactorDefault = 0.0f;
// With the constant and scaled factors at 0, this leaves only the quadratic term by default. A Q
// of 0.5 gives it a weight of 0.25, and a Q of -0.5 gives the same.
constexpr float kMovesLeftQuadraticFactorDefault = 1.0f;
// One constant serves all four draw score options. Zero means a draw counts as an even result with
// no adjustment for colour.
constexpr int kDrawScoreDefault = 0;
constexpr float kNpsLimitDefault = 0.0f;
constexpr int kSolidTreeThresholdDefault = 100;

}  // namespace

// Each Add call yields the place of the option's default, and the assignment after it fills that
// in. The options missing from the older set are skipped in several separate blocks rather than
// one, because registration order is part of the result and the newer options sit between the
// common ones. A new option needs a record above, a line here and a read in ReadSearchConfig.
void SearchConfig::AddOptions(OptionsParser* options, const SearchProfile& profile) {
  const bool legacy = profile.older_options;
  options->AddIntOption(kMiniBatchSizeId, 1, 1024) = 256;
  options->AddIntOption(kMaxPrefetchBatchId, 0, 1024) = 32;
  options->AddFloatOption(kCpuctId, 0.0f, 100.0f) = 2.8f;
  // The range starts at 1 and not 0, so the base stays strictly positive. The root's base below
  // has the same range.
  options->AddFloatOption(kCpuctBaseId, 1.0f, 1000000000.0f) = 19652.0f;
  if (!legacy) {
    options->AddFloatOption(kCpuctAtRootId, 0.0f, 100.0f) = kCpuctAtRootDefault;
    options->AddFloatOption(kCpuctBaseAtRootId, 1.0f, 1000000000.0f) = kCpuctBaseAtRootDefault;
    options->AddFloatOption(kCpuctFactorAtRootId, 0.0f, 1000.0f) = kCpuctFactorAtRootDefault;
    // This option, two-fold-draws and max-concurrent-searchers have no shared constant, because
    // their registered default and their fallback for the older set differ on purpose: true
    // against false, true against false, and 1 against 0. Giving them one common value would
    // change how a search with the older set behaves.
    options->AddBoolOption(kRootHasOwnCpuctParamsId) = true;
    options->AddBoolOption(kTwoFoldDrawsId) = true;
  }
  options->AddFloatOption(kCpuctFactorId, 0.0f, 1000.0f) = 2.0f;
  options->AddFloatOption(kTemperatureId, 0.0f, 100.0f) = 0.0f;
  options->AddIntOption(kTempDecayMovesId, 0, 640) = 0;
  options->AddIntOption(kTempDecayDelayMovesId, 0, 100) = 0;
  // Zero is a special value here and means that there is no cutoff, not that the endgame
  // temperature applies from the start.
  options->AddIntOption(kTemperatureCutoffMoveId, 0, 1000) = 0;
  options->AddFloatOption(kTemperatureEndgameId, 0.0f, 100.0f) = 0.0f;
  options->AddFloatOption(kTemperatureWinpctCutoffId, 0.0f, 100.0f) = 100.0f;
  options->AddFloatOption(kTemperatureVisitOffsetId, -1000.0f, 1000.0f) = 0.0f;
  options->AddFloatOption(kNoiseEpsilonId, 0.0f, 1.0f) = 0.0f;
  options->AddFloatOption(kNoiseAlphaId, 0.0f, 10000000.0f) = 0.3f;
  options->AddBoolOption(kVerboseStatsId) = false;
  options->AddBoolOption(kLogLiveStatsId) = false;
  options->AddChoiceOption(kFpuStrategyId, {"reduction", "absolute"}) = "reduction";
  options->AddFloatOption(kFpuValueId, -100.0f, 100.0f) = 0.74f;
  // With "same" as the default, the root uses the 0.74 of fpu-value. The 0.7 registered on the
  // next line matters only once another strategy is chosen for the root.
  options->AddChoiceOption(kFpuStrategyAtRootId, {"reduction", "absolute", "same"}) = "same";
  options->AddFloatOption(kFpuValueAtRootId, -100.0f, 100.0f) = 0.7f;
  // The upper bound matches the 7 previous positions that the history-fill help says the network
  // takes. With the default 0, positions reached through different histories can share a cached
  // evaluation.
  options->AddIntOption(kCacheHistoryLengthId, 0, 7) = 0;
  // The lower bound is above zero because a softmax divides by its temperature.
  options->AddFloatOption(kPolicySoftmaxTempId, 0.1f, 10.0f) = 1.85f;
  options->AddIntOption(kMaxCollisionEventsId, 1, 1024) = 32;
  options->AddIntOption(kMaxCollisionVisitsId, 1, 1000000) = 9999;
  options->AddBoolOption(kOutOfOrderEvalId) = true;
  options->AddFloatOption(kMaxOutOfOrderEvalsId, 0.0f, 100.0f) = 1.0f;
  options->AddBoolOption(kStickyEndgamesId) = true;
  options->AddBoolOption(kSyzygyFastPlayId) = true;
  options->AddIntOption(kMultiPvId, 1, 500) = 1;
  options->AddBoolOption(kPerPvCountersId) = false;
  // The record is the same in both sets, but the older one offers five score types and the newer
  // one seven. The additions are "centipawn_with_drawscore" and "centipawn_2019". The default is
  // "centipawn" in both.
  if (legacy) {
    options->AddChoiceOption(
        kScoreTypeId, {"centipawn", "centipawn_2018", "win_percentage", "Q", "W-L"}) = "centipawn";
  } else {
    options->AddChoiceOption(
        kScoreTypeId, {"centipawn", "centipawn_with_drawscore", "centipawn_2019", "centipawn_2018",
                       "win_percentage", "Q", "W-L"}) = "centipawn";
  }
  options->AddChoiceOption(kHistoryFillId, {"no", "fen_only", "always"}) = "fen_only";
  if (!legacy) {
    options->AddFloatOption(kMovesLeftMaxEffectId, 0.0f, 1.0f) = kMovesLeftMaxEffectDefault;
    options->AddFloatOption(kMovesLeftThresholdId, 0.0f, 1.0f) = kMovesLeftThresholdDefault;
    options->AddFloatOption(kMovesLeftSlopeId, 0.0f, 1.0f) = kMovesLeftSlopeDefault;
    options->AddFloatOption(kMovesLeftConstantFactorId, -1.0f, 1.0f) =
        kMovesLeftConstantFactorDefault;
    options->AddFloatOption(kMovesLeftScaledFactorId, -1.0f, 1.0f) = kMovesLeftScaledFactorDefault;
    options->AddFloatOption(kMovesLeftQuadraticFactorId, -1.0f, 1.0f) =
        kMovesLeftQuadraticFactorDefault;
  }
  options->AddBoolOption(kDisplayCacheUsageId) = false;
  if (!legacy) {
    // Registered as 1, so one worker gathers at a time unless the user changes it. The older set
    // reads 0 instead, which means no limit.
    options->AddIntOption(kMaxConcurrentSearchersId, 0, 128) = 1;
    options->AddIntOption(kDrawScoreSidetomoveId, -100, 100) = kDrawScoreDefault;
    options->AddIntOption(kDrawScoreOpponentId, -100, 100) = kDrawScoreDefault;
    options->AddIntOption(kDrawScoreWhiteId, -100, 100) = kDrawScoreDefault;
    options->AddIntOption(kDrawScoreBlackId, -100, 100) = kDrawScoreDefault;
    options->AddFloatOption(kNpsLimitId, 0.0f, 1000000.0f) = kNpsLimitDefault;
    // The upper bound of 2000000000 still fits a 32-bit int, whose largest value is 2147483647. A
    // larger round figure such as 3000000000 would not.
    options->AddIntOption(kSolidTreeThresholdId, 1, 2000000000) = kSolidTreeThresholdDefault;
  }

  // The list holds pointers so that the loop works on the records themselves and copies none.
  // Being hidden does not stop an option from working: ReadSearchConfig reads these like the
  // others.
  for (const OptionSpec* hidden :
       {&kNoiseEpsilonId, &kNoiseAlphaId, &kLogLiveStatsId, &kDisplayCacheUsageId,
        &kRootHasOwnCpuctParamsId, &kTemperatureId, &kTempDecayMovesId, &kTempDecayDelayMovesId,
        &kTemperatureCutoffMoveId, &kTemperatureEndgameId, &kTemperatureWinpctCutoffId,
        &kTemperatureVisitOffsetId}) {
    options->MarkHidden(*hidden);
  }
}

namespace {

// Options that the older option set does not declare read as fixed values
// there; everywhere else a missing option is an error.
class Reader {
 public:
  // Keeps a reference to the dictionary, not a copy, so the dictionary must outlive the reader.
  // ReadSearchConfig meets this by using a Reader only as a local variable.
  Reader(const OptionsDict& options, bool legacy) : options_(options), legacy_(legacy) {}
  int Int(const OptionSpec& spec) const { return options_.ReadInt(spec); }
  float Float(const OptionSpec& spec) const { return options_.ReadFloat(spec); }
  bool Bool(const OptionSpec& spec) const { return options_.ReadBool(spec); }
  std::string Text(const OptionSpec& spec) const { return options_.ReadText(spec); }
  // The fallback counts only with the older set. With the newer set it is ignored and an
  // undeclared option throws, so a forgotten registration shows up at once instead of silently
  // reading as a default.
  int NewerInt(const OptionSpec& spec, int fallback) const {
    return legacy_ ? options_.GetIntOr(spec, fallback) : options_.ReadInt(spec);
  }
  float NewerFloat(const OptionSpec& spec, float fallback) const {
    return legacy_ ? options_.GetFloatOr(spec, fallback) : options_.ReadFloat(spec);
  }
  bool NewerBool(const OptionSpec& spec, bool fallback) const {
    return legacy_ ? options_.GetBoolOr(spec, fallback) : options_.ReadBool(spec);
  }

 private:
  const OptionsDict& options_;
  const bool legacy_;
};

}  // namespace

// Fills a fresh value and returns it, so when a read or the draw score check throws, the caller
// gets no half-filled configuration and whatever it held before is untouched.
SearchConfig ReadSearchConfig(const OptionsDict& options, const SearchProfile& profile) {
  const Reader read(options, profile.older_options);
  // The fields start at zero or false through their initialisers in the struct. A new field that
  // is not assigned below would therefore stay zero without any error.
  SearchConfig c;
  c.cpuct = read.Float(SearchConfig::kCpuctId);
  // The fallback is false, so with the older set the root follows the general cpuct values.
  // Setting cpuct to 3.5 then changes the root as well, while in the newer set's default state the
  // root stays at 2.8.
  const bool root_own = read.NewerBool(SearchConfig::kRootHasOwnCpuctParamsId, false);
  c.cpuct_at_root =
      root_own ? read.NewerFloat(SearchConfig::kCpuctAtRootId, kCpuctAtRootDefault) : c.cpuct;
  c.cpuct_base = read.Float(SearchConfig::kCpuctBaseId);
  c.cpuct_base_at_root =
      root_own ? read.NewerFloat(SearchConfig::kCpuctBaseAtRootId, kCpuctBaseAtRootDefault)
               : c.cpuct_base;
  c.cpuct_factor = read.Float(SearchConfig::kCpuctFactorId);
  c.cpuct_factor_at_root =
      root_own ? read.NewerFloat(SearchConfig::kCpuctFactorAtRootId, kCpuctFactorAtRootDefault)
               : c.cpuct_factor;
  c.noise_epsilon = read.Float(SearchConfig::kNoiseEpsilonId);
  c.noise_alpha = read.Float(SearchConfig::kNoiseAlphaId);
  c.fpu_absolute = read.Text(SearchConfig::kFpuStrategyId) == "absolute";
  c.fpu_value = read.Float(SearchConfig::kFpuValueId);
  const std::string fpu_at_root = read.Text(SearchConfig::kFpuStrategyAtRootId);
  // Strategy and value are copied as a pair. Taking only the strategy from the general setting
  // would combine it with a value meant for the other one, for instance a reduction amount used as
  // an absolute evaluation.
  if (fpu_at_root == "same") {
    c.fpu_absolute_at_root = c.fpu_absolute;
    c.fpu_value_at_root = c.fpu_value;
  } else {
    c.fpu_absolute_at_root = fpu_at_root == "absolute";
    c.fpu_value_at_root = read.Float(SearchConfig::kFpuValueAtRootId);
  }
  c.cache_history_length = read.Int(SearchConfig::kCacheHistoryLengthId);
  c.policy_softmax_temp = read.Float(SearchConfig::kPolicySoftmaxTempId);
  c.max_collision_events = read.Int(SearchConfig::kMaxCollisionEventsId);
  c.max_collision_visits = read.Int(SearchConfig::kMaxCollisionVisitsId);
  c.out_of_order_eval = read.Bool(SearchConfig::kOutOfOrderEvalId);
  c.sticky_endgames = read.Bool(SearchConfig::kStickyEndgamesId);
  c.syzygy_fast_play = read.Bool(SearchConfig::kSyzygyFastPlayId);
  const std::string fill = read.Text(SearchConfig::kHistoryFillId);
  // Any text other than the two compared here, normally "no", ends up as kNo.
  c.history_fill = fill == "fen_only" ? SearchConfig::HistoryFill::kFenOnly
                   : fill == "always" ? SearchConfig::HistoryFill::kAlways
                                      : SearchConfig::HistoryFill::kNo;
  c.minibatch_size = read.Int(SearchConfig::kMiniBatchSizeId);
  c.moves_left_max_effect =
      read.NewerFloat(SearchConfig::kMovesLeftMaxEffectId, kMovesLeftMaxEffectDefault);
  c.moves_left_threshold =
      read.NewerFloat(SearchConfig::kMovesLeftThresholdId, kMovesLeftThresholdDefault);
  c.moves_left_slope = read.NewerFloat(SearchConfig::kMovesLeftSlopeId, kMovesLeftSlopeDefault);
  c.moves_left_constant_factor =
      read.NewerFloat(SearchConfig::kMovesLeftConstantFactorId, kMovesLeftConstantFactorDefault);
  c.moves_left_scaled_factor =
      read.NewerFloat(SearchConfig::kMovesLeftScaledFactorId, kMovesLeftScaledFactorDefault);
  c.moves_left_quadratic_factor =
      read.NewerFloat(SearchConfig::kMovesLeftQuadraticFactorId, kMovesLeftQuadraticFactorDefault);
  c.display_cache_usage = read.Bool(SearchConfig::kDisplayCacheUsageId);
  c.max_concurrent_searchers = read.NewerInt(SearchConfig::kMaxConcurrentSearchersId, 0);
  // The whole numbers are kept in locals because the check at the end needs them unrounded; the
  // configuration gets only the fractions.
  const int stm = read.NewerInt(SearchConfig::kDrawScoreSidetomoveId, kDrawScoreDefault);
  const int opponent = read.NewerInt(SearchConfig::kDrawScoreOpponentId, kDrawScoreDefault);
  const int white = read.NewerInt(SearchConfig::kDrawScoreWhiteId, kDrawScoreDefault);
  const int black = read.NewerInt(SearchConfig::kDrawScoreBlackId, kDrawScoreDefault);
  // The float divisor matters: 60 / 100 in integers would be 0, while 60 / 100.0f gives 0.6.
  c.draw_score_sidetomove = stm / 100.0f;
  c.draw_score_opponent = opponent / 100.0f;
  c.draw_score_white = white / 100.0f;
  c.draw_score_black = black / 100.0f;
  // Uses c.minibatch_size, so that field must be read before this point. A batch of 256 with
  // factor 1.0 gives 256; a batch of 3 with factor 0.5 gives 1.5, cut to 1; a factor of 0 gives 0,
  // raised to 1. The largest product, 1024 times 100, fits an int easily.
  c.max_out_of_order_evals = std::max(
      1, static_cast<int>(c.minibatch_size * read.Float(SearchConfig::kMaxOutOfOrderEvalsId)));
  c.nps_limit = read.NewerFloat(SearchConfig::kNpsLimitId, kNpsLimitDefault);
  c.solid_tree_threshold =
      read.NewerInt(SearchConfig::kSolidTreeThresholdId, kSolidTreeThresholdDefault);

  c.multipv = read.Int(SearchConfig::kMultiPvId);
  c.score_type = read.Text(SearchConfig::kScoreTypeId);
  c.per_pv_counters = read.Bool(SearchConfig::kPerPvCountersId);
  c.log_live_stats = read.Bool(SearchConfig::kLogLiveStatsId);
  c.verbose_move_stats = read.Bool(SearchConfig::kVerboseStatsId);
  // Off with the older set, so repetitions inside the tree are not scored as draws there on this
  // setting's account.
  c.two_fold_draws = read.NewerBool(SearchConfig::kTwoFoldDrawsId, false);
  c.max_prefetch = read.Int(SearchConfig::kMaxPrefetchBatchId);
  c.temperature = read.Float(SearchConfig::kTemperatureId);
  c.temp_decay_moves = read.Int(SearchConfig::kTempDecayMovesId);
  c.temp_decay_delay_moves = read.Int(SearchConfig::kTempDecayDelayMovesId);
  c.temp_cutoff_move = read.Int(SearchConfig::kTemperatureCutoffMoveId);
  c.temp_endgame = read.Float(SearchConfig::kTemperatureEndgameId);
  c.temp_value_cutoff = read.Float(SearchConfig::kTemperatureWinpctCutoffId);
  c.temp_visit_offset = read.Float(SearchConfig::kTemperatureVisitOffsetId);
  // The one field that comes from the profile and not from an option, so a user cannot change it
  // through the dictionary.
  c.mate_and_moves_left = profile.info_mate_and_moves_left;

  // Checked on the option units (whole hundredths), so that sums exactly at
  // the bound, such as 60, -40, 40, 0, are not pushed over it by rounding.
  if (std::max(std::abs(stm), std::abs(opponent)) + std::max(std::abs(white), std::abs(black)) >
      100) {
    // Reached when the larger score and the larger colour adjustment, both by absolute value,
    // exceed 100 together. Scores 60 and -40 with adjustments 41 and 0 give 60 + 41 = 101 and
    // throw; with 40 in place of 41 the sum is 100 and passes. The limit keeps any score plus its
    // adjustment between -1 and 1 as a fraction.
    throw Exception(
        "max{|sidetomove|+|opponent|} + max{|white|+|black|} draw score must be <= 100");
  }
  return c;
}

}  // namespace vantal
