#pragma once

// The search options and the values one search reads from them.
//
// SearchConfig::AddOptions declares the options; every Search builds its own
// SearchConfig from the options dictionary it is given, once, when it is
// built, so that search threads never read the dictionary for these values
// (setoption during a search is then harmless). A few options are read at
// their moment of use instead (see the list at the end of the class).

#include <cstdint>

#include "utils/optionsdict.h"
#include "utils/optionsparser.h"
#include "utils/optionspec.h"

namespace vantal {

class SearchConfig {
 public:
  // Registers the search options in table order with kinds, ranges and
  // defaults, then marks the hidden ones. Editions with the older option set
  // (zq4-blas, zq4-opencl) get the smaller list.
  static void AddOptions(OptionsParser* options);

  // Reads the values below. Throws Exception when the draw scores add up to
  // more than 100 hundredths, or when an option was never declared.
  explicit SearchConfig(const OptionsDict& options);

  // temp-endgame, read from the dictionary on every call.
  float EndgameTemperature() const;

  // The dictionary the search was given, for options read at use time.
  const OptionsDict& options() const { return *options_; }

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

  // Values read once, in the order they are read.
  float GetCpuct(bool at_root) const { return at_root ? cpuct_at_root_ : cpuct_; }
  float GetCpuctBase(bool at_root) const { return at_root ? cpuct_base_at_root_ : cpuct_base_; }
  float GetCpuctFactor(bool at_root) const {
    return at_root ? cpuct_factor_at_root_ : cpuct_factor_;
  }
  float GetNoiseEpsilon() const { return noise_epsilon_; }
  float GetNoiseAlpha() const { return noise_alpha_; }
  bool GetFpuAbsolute(bool at_root) const {
    return at_root ? fpu_absolute_at_root_ : fpu_absolute_;
  }
  float GetFpuValue(bool at_root) const { return at_root ? fpu_value_at_root_ : fpu_value_; }
  int GetCacheHistoryLength() const { return cache_history_length_; }
  float GetPolicySoftmaxTemp() const { return policy_softmax_temp_; }
  int GetMaxCollisionEvents() const { return max_collision_events_; }
  int GetMaxCollisionVisits() const { return max_collision_visits_; }
  bool GetOutOfOrderEval() const { return out_of_order_eval_; }
  bool GetStickyEndgames() const { return sticky_endgames_; }
  bool GetSyzygyFastPlay() const { return syzygy_fast_play_; }
  HistoryFill GetHistoryFill() const { return history_fill_; }
  int GetMiniBatchSize() const { return minibatch_size_; }
  float GetMovesLeftMaxEffect() const { return moves_left_max_effect_; }
  float GetMovesLeftThreshold() const { return moves_left_threshold_; }
  float GetMovesLeftSlope() const { return moves_left_slope_; }
  float GetMovesLeftConstantFactor() const { return moves_left_constant_factor_; }
  float GetMovesLeftScaledFactor() const { return moves_left_scaled_factor_; }
  float GetMovesLeftQuadraticFactor() const { return moves_left_quadratic_factor_; }
  bool GetDisplayCacheUsage() const { return display_cache_usage_; }
  int GetMaxConcurrentSearchers() const { return max_concurrent_searchers_; }
  float GetSidetomoveDrawScore() const { return draw_score_sidetomove_; }
  float GetOpponentDrawScore() const { return draw_score_opponent_; }
  float GetWhiteDrawDelta() const { return draw_score_white_; }
  float GetBlackDrawDelta() const { return draw_score_black_; }
  int GetMaxOutOfOrderEvals() const { return max_out_of_order_evals_; }
  float GetNpsLimit() const { return nps_limit_; }
  int GetSolidTreeThreshold() const { return solid_tree_threshold_; }

  // Read at use time from options(), not held here: two-fold-draws,
  // max-prefetch, log-live-stats, multipv, per-pv-counters, score-type,
  // verbose-move-stats and the temperature options.

 private:
  const OptionsDict* options_;         // the dictionary of the engine's or player's context
  float cpuct_;                        // exploration constant, non-root nodes
  float cpuct_at_root_;                // the same at the root
  float cpuct_base_;                   // visit scale of its growth, non-root
  float cpuct_base_at_root_;           // the same at the root
  float cpuct_factor_;                 // multiplier of its growth, non-root
  float cpuct_factor_at_root_;         // the same at the root
  float noise_epsilon_;                // weight of Dirichlet noise at the root
  float noise_alpha_;                  // alpha of that noise
  bool fpu_absolute_;                  // unvisited non-root children valued absolutely
  float fpu_value_;                    // value (or reduction) for them
  bool fpu_absolute_at_root_;          // the same for the root's children
  float fpu_value_at_root_;            // value (or reduction) for them
  int cache_history_length_;           // earlier positions in the cache key
  float policy_softmax_temp_;          // softmax temperature of the policy
  int max_collision_events_;           // collision events per batch
  int max_collision_visits_;           // collision visits per batch
  bool out_of_order_eval_;             // back up cache hits and terminals at once
  bool sticky_endgames_;               // propagate proven results
  bool syzygy_fast_play_;              // root tablebase ranking's has-repeated flag
  HistoryFill history_fill_;           // when to synthesise missing history
  int minibatch_size_;                 // positions per network batch
  float moves_left_max_effect_;        // cap of the moves-left bonus
  float moves_left_threshold_;         // |Q| above which it applies
  float moves_left_slope_;             // bonus per ply of difference
  float moves_left_constant_factor_;   // constant term
  float moves_left_scaled_factor_;     // term times |Q|
  float moves_left_quadratic_factor_;  // term times Q squared
  bool display_cache_usage_;           // report hashfull
  int max_concurrent_searchers_;       // workers gathering at once; 0 = no limit
  float draw_score_sidetomove_;        // draw value for the side to move at the root, fraction
  float draw_score_opponent_;          // draw value for the opponent, fraction
  float draw_score_white_;             // added to white's draw value, fraction
  float draw_score_black_;             // added to black's draw value, fraction
  int max_out_of_order_evals_;         // out-of-order evaluations per batch, at least 1
  float nps_limit_;                    // nodes per second ceiling; 0 = none
  int solid_tree_threshold_;           // visits from which children are made solid
};

}  // namespace vantal
