#pragma once

// The search options and the values one search reads from them.
//
// SearchConfig::AddOptions declares the options. ReadSearchConfig reads all
// that a search uses into a SearchConfig, a plain value handed to the search
// when it is built: the search and its threads never see an options
// dictionary, so setoption during a search is harmless, and the caller alone
// decides at which moment changed options take effect.

#include <cstdint>
#include <string>

#include "utils/optionsdict.h"
#include "utils/optionsparser.h"
#include "utils/optionspec.h"

namespace vantal {

// What the programs' searches differ in; the defaults are the newer programs'.
struct SearchProfile {
  bool older_options = false;            // zq4-blas, zq4-opencl: the older, smaller option set
  bool info_mate_and_moves_left = true;  // false: info lines carry neither mate nor moves left
};

struct SearchConfig {
  // Registers the search options in table order with kinds, ranges and
  // defaults, then marks the hidden ones; the older option set is the
  // smaller list.
  static void AddOptions(OptionsParser* options, const SearchProfile& profile = {});

  // The option records.
  static const OptionSpec kMiniBatchSizeId;
  static const OptionSpec kMaxPrefetchBatchId;
  static const OptionSpec kCpuctId;
  static const OptionSpec kCpuctBaseId;
  static const OptionSpec kCpuctAtRootId;
  static const OptionSpec kCpuctBaseAtRootId;
  static const OptionSpec kCpuctFactorAtRootId;
  static const OptionSpec kRootHasOwnCpuctParamsId;
  static const OptionSpec kTwoFoldDrawsId;
  static const OptionSpec kCpuctFactorId;
  static const OptionSpec kTemperatureId;
  static const OptionSpec kTempDecayMovesId;
  static const OptionSpec kTempDecayDelayMovesId;
  static const OptionSpec kTemperatureCutoffMoveId;
  static const OptionSpec kTemperatureEndgameId;
  static const OptionSpec kTemperatureWinpctCutoffId;
  static const OptionSpec kTemperatureVisitOffsetId;
  static const OptionSpec kNoiseEpsilonId;
  static const OptionSpec kNoiseAlphaId;
  static const OptionSpec kVerboseStatsId;
  static const OptionSpec kLogLiveStatsId;
  static const OptionSpec kFpuStrategyId;
  static const OptionSpec kFpuValueId;
  static const OptionSpec kFpuStrategyAtRootId;
  static const OptionSpec kFpuValueAtRootId;
  static const OptionSpec kCacheHistoryLengthId;
  static const OptionSpec kPolicySoftmaxTempId;
  static const OptionSpec kMaxCollisionEventsId;
  static const OptionSpec kMaxCollisionVisitsId;
  static const OptionSpec kOutOfOrderEvalId;
  static const OptionSpec kMaxOutOfOrderEvalsId;
  static const OptionSpec kStickyEndgamesId;
  static const OptionSpec kSyzygyFastPlayId;
  static const OptionSpec kMultiPvId;
  static const OptionSpec kPerPvCountersId;
  static const OptionSpec kScoreTypeId;
  static const OptionSpec kHistoryFillId;
  static const OptionSpec kMovesLeftMaxEffectId;
  static const OptionSpec kMovesLeftThresholdId;
  static const OptionSpec kMovesLeftSlopeId;
  static const OptionSpec kMovesLeftConstantFactorId;
  static const OptionSpec kMovesLeftScaledFactorId;
  static const OptionSpec kMovesLeftQuadraticFactorId;
  static const OptionSpec kDisplayCacheUsageId;
  static const OptionSpec kMaxConcurrentSearchersId;
  static const OptionSpec kDrawScoreSidetomoveId;
  static const OptionSpec kDrawScoreOpponentId;
  static const OptionSpec kDrawScoreWhiteId;
  static const OptionSpec kDrawScoreBlackId;
  static const OptionSpec kNpsLimitId;
  static const OptionSpec kSolidTreeThresholdId;

  // history-fill as the encoder's fill mode: "fen_only" 1, "always" 2, else 0.
  enum class HistoryFill : int { kNo = 0, kFenOnly = 1, kAlways = 2 };

  // Exploration and first-play urgency.
  float cpuct{};                 // exploration constant, non-root nodes
  float cpuct_at_root{};         // the same at the root
  float cpuct_base{};            // visit scale of its growth, non-root
  float cpuct_base_at_root{};    // the same at the root
  float cpuct_factor{};          // multiplier of its growth, non-root
  float cpuct_factor_at_root{};  // the same at the root
  float noise_epsilon{};         // weight of Dirichlet noise at the root; 0 none
  float noise_alpha{};           // alpha of that noise
  bool fpu_absolute{};           // unvisited non-root children valued absolutely
  float fpu_value{};             // value (or reduction) for them
  bool fpu_absolute_at_root{};   // the same for the root's children
  float fpu_value_at_root{};     // value (or reduction) for them
  float policy_softmax_temp{};   // softmax temperature of the policy
  // Batches and evaluation.
  int minibatch_size{};            // positions per network batch
  int max_prefetch{};              // prefetch up to this many positions into the cache
  int max_collision_events{};      // collision events per batch
  int max_collision_visits{};      // collision visits per batch
  bool out_of_order_eval{};        // back up cache hits and terminals at once
  int max_out_of_order_evals{};    // out-of-order evaluations per batch, at least 1
  int cache_history_length{};      // earlier positions in the cache key
  HistoryFill history_fill{};      // when to synthesise missing history
  int max_concurrent_searchers{};  // workers gathering at once; 0 no limit
  float nps_limit{};               // nodes per second ceiling; 0 none
  int solid_tree_threshold{};      // visits from which children are made solid
  // Results of the tree: proofs, draws, tablebases.
  bool sticky_endgames{};         // propagate proven results
  bool two_fold_draws{};          // a repetition inside the tree is a draw
  bool syzygy_fast_play{};        // root tablebase ranking's has-repeated flag
  float draw_score_sidetomove{};  // draw value for the side to move at the root, fraction
  float draw_score_opponent{};    // draw value for the opponent, fraction
  float draw_score_white{};       // added to white's draw value, fraction
  float draw_score_black{};       // added to black's draw value, fraction
  // Moves-left bonus.
  float moves_left_max_effect{};        // cap of the bonus
  float moves_left_threshold{};         // |Q| above which it applies
  float moves_left_slope{};             // bonus per ply of difference
  float moves_left_constant_factor{};   // constant term
  float moves_left_scaled_factor{};     // term times |Q|
  float moves_left_quadratic_factor{};  // term times Q squared
  // The move to play.
  float temperature{};           // move choice temperature; 0 the best move
  int temp_decay_moves{};        // moves over which it decays to 0; 0 no decay
  int temp_decay_delay_moves{};  // moves before the decay starts
  int temp_cutoff_move{};        // move from which temp_endgame applies; 0 never
  float temp_endgame{};          // temperature from the cutoff move on, and the decay's floor
  float temp_value_cutoff{};     // percent below the best that still takes part
  float temp_visit_offset{};     // added to the visits of every move
  // Output.
  int multipv{};               // lines of info output
  std::string score_type;      // unit of the info score
  bool per_pv_counters{};      // nodes per line instead of the total
  bool display_cache_usage{};  // report hashfull
  bool log_live_stats{};       // move statistics with every info
  bool verbose_move_stats{};   // move statistics to the UCI output, not the log
  bool mate_and_moves_left{};  // info lines may carry mate and moves left (SearchProfile)
};

// Reads every value above from a dictionary whose options AddOptions declared
// with the same profile (with the older option set, the options it lacks read
// as fixed values). Throws Exception when the draw scores add up to more than
// 100 hundredths, or when an option was never declared.
SearchConfig ReadSearchConfig(const OptionsDict& options, const SearchProfile& profile = {});

}  // namespace vantal
