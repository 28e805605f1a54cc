#pragma once

// Helpers of the time-manager tests: trees at a given ply, "go" clocks, a
// stopper asked at a given (fake) time, and the log lines of each step.

#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "mcts/node_tree.h"
#include "mcts/stopper.h"
#include "uci/callbacks.h"

namespace vantal {

// A tree whose head is the start position with `ply` half-moves counted
// (white to move at even plies, black at odd ones); the head has `visits`.
inline std::unique_ptr<NodeTree> TreeAtPly(int ply, uint32_t visits = 0) {
  auto tree = std::make_unique<NodeTree>();
  const std::string side = ply % 2 ? " b" : " w";
  tree->SetPosition("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR" + side + " KQkq - 0 " +
                        std::to_string(ply / 2 + 1),
                    {});
  tree->GetCurrentHead()->SetN(visits);
  return tree;
}

inline GoArguments Clock(int64_t time, int64_t increment = 0) {
  GoArguments go;
  go.wtime = time;
  go.btime = time;
  if (increment) {
    go.winc = increment;
    go.binc = increment;
  }
  return go;
}

// The clock with a moves-to-go count.
inline GoArguments WithMovesToGo(GoArguments go, int moves) {
  go.movestogo = moves;
  return go;
}

struct FakeSearchTime {
  int64_t since_start = 0;        // ms since the move's start
  int64_t since_first_batch = 0;  // ms since the first playout
  int64_t playouts = 0;
  int64_t total_nodes = 0;
  int32_t time_usage_hint = 0;
};

inline SearchProgressStats StatsAt(const FakeSearchTime& t) {
  SearchProgressStats stats;
  stats.time_since_movestart = t.since_start;
  stats.time_since_first_batch = t.since_first_batch;
  stats.nodes_since_movestart = t.playouts;
  stats.total_nodes = t.total_nodes;
  stats.time_usage_hint = t.time_usage_hint;
  return stats;
}

struct CheckResult {
  bool stop;
  StopHints hints;
  std::vector<std::string> log;
};

inline CheckResult CheckAt(SearchStopper& stopper, const FakeSearchTime& t) {
  LogCapture capture;
  StopHints hints;
  const bool stop = stopper.CheckStop(StatsAt(t), &hints);
  return {stop, hints, capture.TakeMessages()};
}

// The deadline of a time stopper: the remaining time it hints at move start.
inline int64_t DeadlineOf(SearchStopper& stopper) {
  StopHints hints;
  stopper.CheckStop(StatsAt({}), &hints);
  return hints.GetEstimatedRemainingTimeMs();
}

}  // namespace vantal
