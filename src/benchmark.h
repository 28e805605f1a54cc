#pragma once

// The `benchmark` mode: the whole engine on a fixed list of positions. Each
// position gets a fresh tree and cache and one search under a time and a
// visit limit; the search's progress and best move are printed, and a summary
// of total time, nodes and speed ends the run.
//
// zq4-blas and zq4-opencl (BenchmarkProfile::single_position) search one
// position, the `fen` flag's (the start position by default), and end with a
// "Benchmark final time" line instead.
//
// Every figure is taken on one clock, started by the stamp just before each
// search is built: a progress line's speed is its nodes over the time since
// that stamp, and a search's time and nodes in the final line and the
// summary are those of the moment it reported its best move, which is also
// the moment of its last progress line. Batches still in flight then, and
// the time the threads take to wind down, are not counted. A position
// without a legal move is answered "bestmove 0000" at once (its search ends
// at the first visit, as every search of such a root does) with 0 nodes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "chess/board.h"
#include "mcts/params.h"
#include "mcts/stoppers/stoppers.h"
#include "uci/callbacks.h"
#include "utils/platform.h"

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

// Nodes per second over `elapsed`; 0 when no time passed at all.
double NodesPerSecond(int64_t nodes, SteadyClock::duration elapsed);

// The stoppers of one search, in this order: a time limit of `movetime` ms
// when it is 0 or more, a visit limit of `nodes` when it is 0 or more (0
// standing for 4000000000 visits). With both below 0 the chain is empty.
std::unique_ptr<ChainedSearchStopper> MakeBenchmarkStopper(int movetime, int nodes);

// What the programs' benchmarks differ in; the defaults are the newer
// programs'.
struct BenchmarkProfile {
  SearchProfile search{};                             // search options and info lines
  FenErrorDetail fen_errors = FenErrorDetail::kFull;  // what a refused `fen`'s error says
  bool single_position = false;  // zq4-blas, zq4-opencl: the one `fen`, a final time line
};

class Benchmark {
 public:
  // `out` receives every line but the error messages (standard error).
  explicit Benchmark(std::ostream& out, const BenchmarkProfile& profile = {});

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
  // The search reports its last progress line and then its best move under
  // one hold of its tree lock, so no node is added between the two.
  void OnBestMove(const BestMoveInfo& info);
  void OnInfo(const std::vector<ThinkingInfo>& infos);

 private:
  // What the running search measured. `start` is set before its threads
  // start; the rest is written by the callbacks under `out_mutex_` and read
  // after the threads were joined.
  struct SearchMeasure {
    SteadyClock::time_point start;
    int64_t reported_nodes = 0;           // the nodes of the last progress line
    bool answered = false;                // the best move was reported
    SteadyClock::duration answer_time{};  // from `start` to the best move
    int64_t answer_nodes = 0;             // the nodes searched by then
  };

  const BenchmarkProfile profile_;
  std::vector<std::string> positions_;
  std::ostream& out_;
  std::mutex out_mutex_;  // One line at a time from the search threads.
  SearchMeasure measure_;
};

// The mode's entry for the program: a Benchmark on standard output, run with
// the process-wide arguments; returns the exit status.
int RunBenchmarkMode(const BenchmarkProfile& profile);

}  // namespace vantal
