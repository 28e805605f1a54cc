#pragma once

// Time managers: per game, they turn the clock state of each "go" into the
// stopper of one search.
//
// The engine keeps one TimeManager per game (made by CreateTimeManager at
// "ucinewgame" and when a position does not continue the tree's game) and
// asks it for a stopper at every "go". Managers carry state from move to move
// (the legacy time bank, the smooth manager's averages and piggybank), and
// their stoppers refer to that state: a search must be destroyed before the
// time manager that made its stopper.
//
// Threads: MakeStopper runs on the engine's thread while no search of this
// manager runs; the stoppers are called by the search one call at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mcts/node_tree.h"
#include "mcts/stopper.h"
#include "mcts/stoppers/common.h"
#include "uci/callbacks.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"
#include "utils/optionspec.h"

namespace vantal {

extern const OptionSpec kMoveOverheadId;
extern const OptionSpec kTimeManagerId;
// The legacy parameters as engine options, in the older option set
// (StopperOptionSet::kOlder), which has no time-manager option.
extern const OptionSpec kSlowmoverId;
extern const OptionSpec kTimeMidpointMoveId;
extern const OptionSpec kTimeSteepnessId;
extern const OptionSpec kImmediateTimeUseId;

class TimeManager {
 public:
  virtual ~TimeManager() = default;
  // The stopper for one search of the tree's head position, possibly none.
  // The stopper may refer to this manager's state (see above).
  virtual std::unique_ptr<SearchStopper> MakeStopper(const GoArguments& go,
                                                     const NodeTree& tree) = 0;
};

// The expected number of moves the game still lasts, from the number of
// moves played so far (half the game ply):
//   midpoint * (1 + 2 * (m / midpoint)^steepness)^(1 / steepness) - m.
class RemainingMovesGuess {
 public:
  RemainingMovesGuess(float midpoint, float steepness)
      : midpoint_(midpoint), steepness_(steepness) {}
  float operator()(float moves_played) const;
  // The guess at the tree's head position.
  float operator()(const NodeTree& tree) const;
  float midpoint() const { return midpoint_; }
  float steepness() const { return steepness_; }

 private:
  float midpoint_;
  float steepness_;
};

// Midpoint (default 51.5) and steepness (7.0) from the group's child
// "mle-legacy" when it has one, else from the group. Throws Exception for a
// value out of range (see ReadTimeParameter).
RemainingMovesGuess MakeRemainingMovesGuess(const OptionsDict& group);

// A floating-point parameter of a manager's group, with its default. Throws
// Exception "<name> value to be in range [<min>, <max>]" for a value outside
// the range, NaN included.
float ReadTimeParameter(const OptionsDict& group, const std::string& name, float default_value,
                        float minimum, float maximum);
// The same check for a value given directly; returns the value.
float CheckTimeParameter(const std::string& name, float value, float minimum, float maximum);

// Declares the stopper options of `set` and, for the UCI engine,
// move-overhead and time-manager (or, in the older set, the four legacy
// options). Self-play adds only the stopper options.
void AddTimeManagerOptions(bool for_selfplay, OptionsParser* options,
                           StopperOptionSet set = StopperOptionSet::kCurrent);
inline void AddTimeManagerOptions(OptionsParser* options,
                                  StopperOptionSet set = StopperOptionSet::kCurrent) {
  AddTimeManagerOptions(false, options, set);
}

// Reads move-overhead and the time-manager text (in the older set: the four
// legacy options) and builds the manager of a new game, wrapped in the
// manager that adds the engine's limit stoppers. `set` is the one the options
// were declared with. The options dictionary must outlive the manager: every
// MakeStopper reads the stopper options from it again (the engine core hands
// it the options as last applied). Throws Exception for a bad text (see the
// .cc file for the messages).
std::unique_ptr<TimeManager> CreateTimeManager(const OptionsDict& options,
                                               StopperOptionSet set = StopperOptionSet::kCurrent);

// Wraps a manager: its stopper first, then the stoppers that the engine's
// options (declared with `set`) and the go limits ask for
// (AddUciLimitStoppers).
class CommonTimeManager : public TimeManager {
 public:
  CommonTimeManager(std::unique_ptr<TimeManager> child, const OptionsDict& options,
                    int64_t move_overhead_ms, StopperOptionSet set = StopperOptionSet::kCurrent)
      : child_(std::move(child)),
        options_(options),
        move_overhead_ms_(move_overhead_ms),
        set_(set) {}
  std::unique_ptr<SearchStopper> MakeStopper(const GoArguments& go, const NodeTree& tree) override;
  TimeManager* child() const { return child_.get(); }

 private:
  std::unique_ptr<TimeManager> child_;
  const OptionsDict& options_;
  const int64_t move_overhead_ms_;
  const StopperOptionSet set_;
};

// The clock of the side to move in the tree's head position.
struct SideClock {
  int64_t time_ms;       // remaining time
  int64_t increment_ms;  // the increment when given and positive, else 0
};
// None for an infinite or pondering "go", or when the side's remaining time
// is not given: managers then make no stopper.
std::optional<SideClock> ClockForMove(const GoArguments& go, const NodeTree& tree);

// A float turned into milliseconds: truncated toward zero, NaN gives 0 and
// values beyond the 64-bit range saturate.
int64_t TruncateToMs(double value);

}  // namespace vantal
