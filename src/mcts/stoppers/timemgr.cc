/*
 * Builds the time manager of a game from engine options and supplies the arithmetic managers
 * share: clock lookup, a remaining-moves estimate, range checks and conversion to milliseconds.
 * CreateTimeManager reads what AddTimeManagerOptions declared for the same option set, selects one
 * manager and wraps it in CommonTimeManager. For each search the wrapper chains that manager's
 * stopper with those for the engine options and go limits.
 */
#include "mcts/stoppers/timemgr.h"

#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>

#include "mcts/stoppers/alphazero.h"
#include "mcts/stoppers/common.h"
#include "mcts/stoppers/legacy.h"
#include "mcts/stoppers/smooth.h"
#include "mcts/stoppers/stoppers.h"
#include "utils/exception.h"

namespace vantal {

const OptionSpec kMoveOverheadId{
    "move-overhead", "MoveOverheadMs",
    "Amount of time, in milliseconds, that the engine subtracts from it's total available time "
    "(to compensate for slow connection, interprocess communication, etc)."};
const OptionSpec kTimeManagerId{
    "time-manager", "TimeManager",
    "Name and config of a time manager. Possible names are 'legacy' (default), 'smooth' and "
    "'alphazero'."};
const OptionSpec kSlowmoverId{
    "slowmover", "Slowmover",
    "Factor applied to the time budgeted for each move: above 1 the engine thinks longer on "
    "moves with more than 200 ms, below 1 it plays faster and keeps the rest for later moves."};
const OptionSpec kTimeMidpointMoveId{
    "time-midpoint-move", "TimeMidpointMove",
    "The move by which the time budget expects about half of all games to have ended."};
const OptionSpec kTimeSteepnessId{
    "time-steepness", "TimeSteepness",
    "How sharply the expected number of remaining moves falls around the midpoint move. Higher "
    "values spend more time before the midpoint, lower values keep more for the endgame."};
const OptionSpec kImmediateTimeUseId{
    "immediate-time-use", "ImmediateTimeUse",
    "Share of the time saved by earlier moves that is spent on the next move at once (1: all of "
    "it, 0: it is spread over the rest of the game)."};

// The range tests have to precede the cast, because converting NaN or an out-of-range double to an
// integer is undefined. In range, the fraction is dropped: 1999.9 gives 1999 and -0.5 gives 0.
int64_t TruncateToMs(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// With midpoint 51.5 and steepness 7, the guess is 51.5 at move 0 and about 8.8 at move 51.5,
// where it is 51.5 * (3^(1/7) - 1). Far beyond the midpoint it approaches m * (2^(1/7) - 1), about
// 0.1 m, so it grows again and does not reach zero.
float RemainingMovesGuess::operator()(float moves_played) const {
  const double m = moves_played;
  // The negated test also catches NaN. The midpoint is the formula's own value at m = 0, so there
  // is no jump here.
  if (!(m > 0)) return midpoint_;
  // log(1 + 2 (m / midpoint)^steepness), taken so that long games (a high
  // move number in a FEN) cannot overflow the power.
  const double x = steepness_ * std::log(m / midpoint_);
  // Both branches equal log(1 + 2 e^x) and meet at log 3 for x = 0. The positive one factors out 2
  // e^x, so that only exp(-x), at most 1, is evaluated.
  const double log_inner =
      x > 0 ? x + std::log(2.0) + std::log1p(0.5 * std::exp(-x)) : std::log1p(2.0 * std::exp(x));
  return static_cast<float>(midpoint_ * std::exp(log_inner / steepness_) - m);
}

float RemainingMovesGuess::operator()(const NodeTree& tree) const {
  // Dividing by a float keeps half moves: ply 41 counts as 20.5 moves played.
  return (*this)(tree.GetPositionHistory().Last().game_ply() / 2.0f);
}

namespace {
// 100 as "100.0", 0.01 as "0.01".
std::string RangeBound(float value) {
  std::ostringstream out;
  if (value == std::floor(value)) out << std::fixed << std::setprecision(1);
  out << value;
  return out.str();
}
}  // namespace

float ReadTimeParameter(const OptionsDict& group, const std::string& name, float default_value,
                        float minimum, float maximum) {
  // The default passes through the same check, so it must lie inside the range too.
  return CheckTimeParameter(name, group.GetFloatOr(name, default_value), minimum, maximum);
}

float CheckTimeParameter(const std::string& name, float value, float minimum, float maximum) {
  // Written so that NaN fails too.
  if (!(value >= minimum && value <= maximum)) {
    throw Exception(name + " value to be in range [" + RangeBound(minimum) + ", " +
                    RangeBound(maximum) + "]");
  }
  return value;
}

RemainingMovesGuess MakeRemainingMovesGuess(const OptionsDict& group) {
  const OptionsDict& source =
      group.HasSubdict("mle-legacy") ? group.FindSubdict("mle-legacy") : group;
  // A midpoint of 0 divides by zero and a steepness of 0 takes a zeroth
  // root; both are refused.
  const float midpoint = ReadTimeParameter(source, "midpoint", 51.5f, 1.0f, 1000.0f);
  const float steepness = ReadTimeParameter(source, "steepness", 7.0f, 1.0f, 100.0f);
  return RemainingMovesGuess(midpoint, steepness);
}

// Self-play returns before move-overhead is declared, so CreateTimeManager needs options declared
// with for_selfplay false.
void AddTimeManagerOptions(bool for_selfplay, OptionsParser* options, StopperOptionSet set) {
  AddStopperOptions(for_selfplay, options, set);
  if (for_selfplay) return;
  options->AddIntOption(kMoveOverheadId, 0, 100000000) = 200;
  if (set == StopperOptionSet::kCurrent) {
    options->AddStringOption(kTimeManagerId) = "legacy";
  } else {
    options->AddFloatOption(kSlowmoverId, 0.0f, 100.0f) = 1.0f;
    options->AddFloatOption(kTimeMidpointMoveId, 1.0f, 100.0f) = 51.5f;
    options->AddFloatOption(kTimeSteepnessId, 1.0f, 100.0f) = 7.0f;
    options->AddFloatOption(kImmediateTimeUseId, 0.0f, 1.0f) = 1.0f;
  }
}

std::unique_ptr<TimeManager> CreateTimeManager(const OptionsDict& options, StopperOptionSet set) {
  const int64_t move_overhead = options.ReadInt(kMoveOverheadId);
  // The older set has no manager text, so this branch returns before any parsing.
  if (set == StopperOptionSet::kOlder) {
    auto legacy = std::make_unique<LegacyTimeManager>(
        move_overhead, options.ReadFloat(kSlowmoverId), options.ReadFloat(kTimeMidpointMoveId),
        options.ReadFloat(kTimeSteepnessId), options.ReadFloat(kImmediateTimeUseId));
    return std::make_unique<CommonTimeManager>(std::move(legacy), options, move_overhead, set);
  }

  OptionsDict root;
  root.ParseConfigText(options.ReadText(kTimeManagerId));
  const auto names = root.SubdictNames();
  // Each top-level group of the text names a manager; two names side by side are refused, not
  // tried in order.
  if (names.size() != 1) {
    throw Exception("Exactly one time manager should be specified, " +
                    std::to_string(names.size()) + " specified instead.");
  }
  const std::string& name = names.front();
  // The group lasts no longer than this call, so a manager must take its parameters from it while
  // being made.
  const OptionsDict& group = root.FindSubdict(name);
  std::unique_ptr<TimeManager> manager;
  if (name == "legacy") {
    manager = MakeLegacyTimeManager(move_overhead, group);
  } else if (name == "alphazero") {
    manager = MakeAlphazeroTimeManager(move_overhead, group);
  } else if (name == "smooth") {
    manager = MakeSmoothTimeManager(move_overhead, group);
  } else {
    throw Exception("Unknown time manager: [" + name + "]");
  }
  // This has to follow the factory call: before it, valid parameters would still count as unread.
  root.RejectUnreadOptions();
  // The wrapper keeps a reference to the caller's options, not to the local root.
  return std::make_unique<CommonTimeManager>(std::move(manager), options, move_overhead, set);
}

std::unique_ptr<SearchStopper> CommonTimeManager::MakeStopper(const GoArguments& go,
                                                              const NodeTree& tree) {
  auto chain = std::make_unique<ChainedSearchStopper>();
  chain->Append(child_->MakeStopper(go, tree));
  AddUciLimitStoppers(chain.get(), options_, go, move_overhead_ms_, set_);
  return chain;
}

std::optional<SideClock> ClockForMove(const GoArguments& go, const NodeTree& tree) {
  // Checked before the clocks, so times sent along with a ponder or infinite search are ignored.
  if (go.infinite || go.ponder) return std::nullopt;
  const bool black = tree.IsBlackToMove();
  const auto& time = black ? go.btime : go.wtime;
  const auto& increment = black ? go.binc : go.winc;
  // This tests whether a time was given, not its value: a clock of 0 ms still yields a SideClock.
  if (!time) return std::nullopt;
  return SideClock{*time, increment && *increment > 0 ? *increment : 0};
}

}  // namespace vantal
