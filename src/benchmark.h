#pragma once

// The `benchmark` mode: the whole engine on a fixed list of positions. Each
// position gets a fresh tree and cache and one search under a time and a
// visit limit; the search's progress and best move are printed, and a summary
// of total time, nodes and speed ends the run.
//
// zq4-blas and zq4-opencl (Edition::single_position_benchmark) search one
// position, the `fen` flag's (the start position by default), and end with a
// "Benchmark final time" line instead.

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "chess/callbacks.h"
#include "mcts/stoppers/stoppers.h"

namespace vantal {

// The positions of the benchmark, in order. Three of them carry a tail of
// moves after the FEN; the FEN reader stops after the six fields, so those
// positions are searched as their FEN stands.
extern const std::vector<std::string_view> kBenchmarkPositions;

// The summary's figures. Sums are 64-bit: a long run passes 2^31 nodes or
// milliseconds easily.
struct BenchmarkTotals {
  int64_t time_ms = 0;
  int64_t nodes = 0;

  void Add(int64_t position_time_ms, int64_t position_nodes) {
    time_ms += position_time_ms;
    nodes += position_nodes;
  }
  // Nodes per second, rounded to the nearest integer; the time is counted
  // one millisecond longer so that a total of 0 ms divides by 1.
  int64_t NodesPerSecond() const;
};

// The stoppers of one search, in this order: a time limit of `movetime` ms
// when it is 0 or more, a visit limit of `nodes` when it is 0 or more (0
// standing for 4000000000 visits). With both below 0 the chain is empty.
std::unique_ptr<ChainedSearchStopper> MakeBenchmarkStopper(int movetime, int nodes);

class Benchmark {
 public:
  // `out` receives every line but the error messages (standard error).
  explicit Benchmark(std::ostream& out);

  // Runs the mode with the configuration-file list and the command-line
  // arguments. Returns the exit status: 0 after a full run or the help, 1
  // after an unknown flag or an error (options, network, a position's FEN or
  // a failed search), which ends the run. A rejected flag value throws
  // Exception.
  int Run(const std::vector<std::string>& config_arguments,
          const std::vector<std::string>& arguments);
  // The same with the process-wide lists.
  int Run();

  // The two callbacks of each search's responder (called from its threads).
  void OnBestMove(const BestMoveInfo& info);
  void OnInfo(const std::vector<ThinkingInfo>& infos);

 private:
  std::vector<std::string> positions_;
  std::ostream& out_;
  std::mutex out_mutex_;  // One line at a time from the search threads.
};

// The mode's entry for the program: a Benchmark on standard output, run with
// the process-wide arguments; returns the exit status.
int RunBenchmarkMode();

}  // namespace vantal
