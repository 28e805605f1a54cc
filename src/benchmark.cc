/*
 * Runs timed searches over a list of positions, or over a single one, and reports nodes and speed.
 * Each position gets its own tree, cache and stopper, while the network is loaded once and shared
 * by all of them. The search reports back through callbacks that print progress and record time
 * and nodes in measure_; once the search has been joined, Run reads those figures and adds them to
 * the totals. The output stream and the callbacks' updates of measure_ are guarded by out_mutex_.
 */
#include "benchmark.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>

#include "chess/board.h"
#include "mcts/nn_cache.h"
#include "mcts/node_tree.h"
#include "mcts/params.h"
#include "mcts/search.h"
#include "mcts/search_inputs.h"
#include "neural/factory.h"
#include "uci/responders.h"
#include "uci/uciloop.h"
#include "utils/commandline.h"
#include "utils/configfile.h"
#include "utils/exception.h"
#include "utils/modeflags.h"
#include "utils/optionsparser.h"
#include "utils/platform.h"

namespace vantal {

// An entry is a FEN, optionally followed by "moves" and the moves to play from it. Order matters,
// since a smaller num-positions takes entries from the front. The list has 34 entries, and the
// option's upper limit in DeclareOptions must not exceed that, because Run uses the count as an
// iterator offset.
const std::vector<std::string_view> kBenchmarkPositions = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 10",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 11",
    "4rrk1/pp1n3p/3q2pQ/2p1pb2/2PP4/2P3N1/P2B2PP/4RRK1 b - - 7 19",
    "rq3rk1/ppp2ppp/1bnpb3/3N2B1/3NP3/7P/PPPQ1PP1/2KR3R w - - 7 14 moves d4e6",
    "r1bq1r1k/1pp1n1pp/1p1p4/4p2Q/4Pp2/1BNP4/PPP2PPP/3R1RK1 w - - 2 14 moves g2g4",
    "r3r1k1/2p2ppp/p1p1bn2/8/1q2P3/2NPQN2/PPP3PP/R4RK1 b - - 2 15",
    "r1bbk1nr/pp3p1p/2n5/1N4p1/2Np1B2/8/PPP2PPP/2KR1B1R w kq - 0 13",
    "r1bq1rk1/ppp1nppp/4n3/3p3Q/3P4/1BP1B3/PP1N2PP/R4RK1 w - - 1 16",
    "4r1k1/r1q2ppp/ppp2n2/4P3/5Rb1/1N1BQ3/PPP3PP/R5K1 w - - 1 17",
    "2rqkb1r/ppp2p2/2npb1p1/1N1Nn2p/2P1PP2/8/PP2B1PP/R1BQK2R b KQ - 0 11",
    "r1bq1r1k/b1p1npp1/p2p3p/1p6/3PP3/1B2NN2/PP3PPP/R2Q1RK1 w - - 1 16",
    "3r1rk1/p5pp/bpp1pp2/8/q1PP1P2/b3P3/P2NQRPP/1R2B1K1 b - - 6 22",
    "r1q2rk1/2p1bppp/2Pp4/p6b/Q1PNp3/4B3/PP1R1PPP/2K4R w - - 2 18",
    "4k2r/1pb2ppp/1p2p3/1R1p4/3P4/2r1PN2/P4PPP/1R4K1 b - - 3 22",
    "3q2k1/pb3p1p/4pbp1/2r5/PpN2N2/1P2P2P/5PP1/Q2R2K1 b - - 4 26",
    "6k1/6p1/6Pp/ppp5/3pn2P/1P3K2/1PP2P2/3N4 b - - 0 1",
    "3b4/5kp1/1p1p1p1p/pP1PpP1P/P1P1P3/3KN3/8/8 w - - 0 1",
    "2K5/p7/7P/5pR1/8/5k2/r7/8 w - - 0 1 moves g5g6 f3e3 g6g5 e3f3",
    "8/6pk/1p6/8/PP3p1p/5P2/4KP1q/3Q4 w - - 0 1",
    "7k/3p2pp/4q3/8/4Q3/5Kp1/P6b/8 w - - 0 1",
    "8/2p5/8/2kPKp1p/2p4P/2P5/3P4/8 w - - 0 1",
    "8/1p3pp1/7p/5P1P/2k3P1/8/2K2P2/8 w - - 0 1",
    "8/pp2r1k1/2p1p3/3pP2p/1P1P1P1P/P5KR/8/8 w - - 0 1",
    "8/3p4/p1bk3p/Pp6/1Kp1PpPp/2P2P1P/2P5/5B2 b - - 0 1",
    "5k2/7R/4P2p/5K2/p1r2P1p/8/8/8 b - - 0 1",
    "6k1/6p1/P6p/r1N5/5p2/7P/1b3PP1/4R1K1 w - - 0 1",
    "1r3k2/4q3/2Pp3b/3Bp3/2Q2p2/1p1P2P1/1P2KP2/3N4 w - - 0 1",
    "6k1/4pp1p/3p2p1/P1pPb3/R7/1r2P1PP/3B1P2/6K1 w - - 0 1",
    "8/3p3B/5p2/5P2/p7/PP5b/k7/6K1 w - - 0 1",
    "5rk1/q6p/2p3bR/1pPp1rP1/1P1Pp3/P3B1Q1/1K3P2/R7 w - - 93 90",
    "4rrk1/1p1nq3/p7/2p1P1pp/3P2bp/3Q1Bn1/PPPB4/1K2R1NR w - - 40 21",
    "r3k2r/3nnpbp/q2pp1p1/p7/Pp1PPPP1/4BNN1/1P5P/R2Q1RK1 w kq - 0 16",
    "3Qb1k1/1r2ppb1/pN1n2q1/Pp1Pp1Pr/4P2p/4BP2/4B1R1/1R5K b - - 11 40",
};

namespace {

const OptionSpec kNodesId{"nodes", "", "Number of nodes to run as a benchmark."};
const OptionSpec kMovetimeId{"movetime", "", "Benchmark time allocation, in milliseconds."};
const OptionSpec kFenId{"fen", "", "Benchmark position FEN."};
const OptionSpec kNumPositionsId{"num-positions", "", "The number of benchmark positions to test."};

// The visit limit that "nodes 0" stands for.
constexpr int64_t kUnlimitedNodes = 4000000000;

// The num-positions option exists only in the list mode, so Run must not read it for a single
// position. The empty FEN default in list mode is what tells Run that the user gave no position.
void DeclareOptions(OptionsParser& parser, bool single_position, const SearchProfile& search) {
  BackendFactory::Instance().DeclareOptions(&parser);
  parser.AddIntOption(kThreadsOptionId, 1, 128) = 2;
  parser.AddIntOption(kNNCacheSizeId, 0, 999999999) = 200000;
  SearchConfig::AddOptions(&parser, search);
  parser.AddIntOption(kNodesId, -1, 999999999) = -1;
  parser.AddIntOption(kMovetimeId, -1, 999999999) = 10000;
  parser.AddStringOption(kFenId) = single_position ? std::string(kStartposFen) : "";
  if (!single_position) parser.AddIntOption(kNumPositionsId, 1, 34) = 34;
}

}  // namespace

// A negative value leaves that limit out, so the defaults of -1 nodes and 10000 ms stop on time
// alone. With both limits given, the chain holds both stoppers; with both negative it is empty.
std::unique_ptr<ChainedSearchStopper> MakeBenchmarkStopper(int movetime, int nodes) {
  auto stopper = std::make_unique<ChainedSearchStopper>();
  if (movetime >= 0) stopper->Append(std::make_unique<TimeLimitStopper>(movetime));
  if (nodes >= 0) {
    // The conditional yields int64_t, which the unlimited value needs because it does not fit in a
    // 32-bit int.
    stopper->Append(std::make_unique<VisitsStopper>(nodes == 0 ? kUnlimitedNodes : nodes, false));
  }
  return stopper;
}

// Returns 0 when no time has passed, which avoids a division by zero in a report made right at the
// start.
double NodesPerSecond(int64_t nodes, SteadyClock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return seconds > 0.0 ? static_cast<double>(nodes) / seconds : 0.0;
}

// The extra millisecond keeps the divisor above zero for a run that rounds down to 0 ms. For
// example, 50000 nodes in 9999 ms give exactly 5000.
int64_t BenchmarkTotals::NodesPerSecond() const {
  return std::llround(static_cast<double>(nodes) * 1000.0 / static_cast<double>(time_ms + 1));
}

Benchmark::Benchmark(std::ostream& out, const BenchmarkProfile& profile)
    : profile_(profile),
      positions_(kBenchmarkPositions.begin(), kBenchmarkPositions.end()),
      out_(out) {}

// The time is taken before waiting for the lock, so a progress line being printed does not
// lengthen the answer time. The node count is the one from the latest OnInfo report, not a fresh
// count from the search.
void Benchmark::OnBestMove(const BestMoveInfo& info) {
  const auto now = SteadyClock::now();
  std::lock_guard<std::mutex> lock(out_mutex_);
  measure_.answered = true;
  measure_.answer_time = now - measure_.start;
  measure_.answer_nodes = measure_.reported_nodes;
  out_ << "bestmove " << UciMoveText(info.bestmove) << std::endl;
}

void Benchmark::OnInfo(const std::vector<ThinkingInfo>& infos) {
  const auto now = SteadyClock::now();
  if (infos.empty()) return;
  // Only the first entry is shown and counted, even when the report carries several.
  const ThinkingInfo& info = infos.front();
  // A free-text report (a failed worker's message, move statistics) has no
  // figures to show; the failure itself is reported on standard error.
  if (info.time < 0 && info.nodes < 0) return;
  std::lock_guard<std::mutex> lock(out_mutex_);
  // A negative count is treated as 0 for the speed and the stored figure, though the line below
  // prints the value as it was reported.
  const int64_t nodes = std::max<int64_t>(info.nodes, 0);
  measure_.reported_nodes = nodes;
  // The search's own nps counts from its first batch, not from the stamp
  // that the line's time and the final figures count from.
  out_ << "Benchmark time " << info.time << "ms, " << info.nodes << " nodes, "
       << std::llround(NodesPerSecond(nodes, now - measure_.start)) << " nps";
  if (!info.pv.empty()) out_ << ", move " << info.pv.front().ToUciText();
  out_ << std::endl;
}

int Benchmark::Run(const std::vector<std::string>& config_arguments,
                   const std::vector<std::string>& arguments) {
  const bool single_position = profile_.single_position;
  OptionsParser parser;
  DeclareOptions(parser, single_position, profile_.search);
  if (auto status = ApplyModeFlags(parser, config_arguments, arguments)) return *status;

  // This run's options: a copy of the values, read through to the defaults.
  const OptionsDict options = parser.ContextDict();
  // Declared outside the try block because the searches further down use the network through a
  // plain pointer, so it has to outlive them all.
  std::unique_ptr<Network> network;
  int threads = 0, nodes = 0, movetime = 0, nncache = 0;
  SearchConfig config;
  std::vector<std::string> positions;
  try {
    network = BackendFactory::Instance().LoadFromOptions(options);
    config = ReadSearchConfig(options, profile_.search);
    // The progress lines and the totals count the whole tree, never one line's.
    config.per_pv_counters = false;
    threads = options.ReadInt(kThreadsOptionId);
    nncache = options.ReadInt(kNNCacheSizeId);
    nodes = options.ReadInt(kNodesId);
    movetime = options.ReadInt(kMovetimeId);
    const std::string fen = options.ReadText(kFenId);
    // A FEN given in list mode replaces the whole list, but the output keeps the list format, with
    // "Position: 1/1" and the totals block.
    if (single_position || !fen.empty()) {
      positions.push_back(fen);
    } else {
      const int count = options.ReadInt(kNumPositionsId);
      positions.assign(positions_.begin(), positions_.begin() + count);
    }
  } catch (const Exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }

  BenchmarkTotals totals;
  SteadyClock::duration last_time{};
  int64_t last_nodes = 0;
  try {
    for (size_t i = 0; i < positions.size(); ++i) {
      if (!single_position) {
        std::lock_guard<std::mutex> lock(out_mutex_);
        out_ << "\nPosition: " << i + 1 << "/" << positions.size() << " " << positions[i]
             << std::endl;
      }
      // A new cache and tree for every position keep earlier results from speeding up later
      // searches.
      NNCache cache(128);
      cache.Resize(nncache);
      NodeTree tree;
      tree.SetPosition(positions[i], {}, profile_.fen_errors);

      // The reset and the start stamp must come before StartSearch, since the callbacks may fire
      // as soon as the search runs and they measure from this stamp.
      measure_ = SearchMeasure{};
      measure_.start = SteadyClock::now();
      SearchInputs inputs;
      // The tree, cache and network are passed as plain pointers. They are declared before the
      // search object, so they are destroyed after it.
      inputs.tree = &tree;
      inputs.network = network.get();
      inputs.cache = &cache;
      inputs.config = config;
      inputs.stopper = MakeBenchmarkStopper(movetime, nodes);
      inputs.start_time = measure_.start;
      inputs.responder = std::make_unique<CallbackUciResponder>(
          [this](const BestMoveInfo& info) { OnBestMove(info); },
          [this](const std::vector<ThinkingInfo>& infos) { OnInfo(infos); });
      const std::unique_ptr<Search> search = StartSearch(std::move(inputs), threads);
      search->JoinThreads();
      // Checked after the join, when the workers have finished. An error leaves through the catch
      // below with status 1, so the totals of positions already searched are not printed.
      if (auto error = search->GetError()) throw Exception(*error);

      std::lock_guard<std::mutex> lock(out_mutex_);
      if (!measure_.answered) {
        // Every search that ends without an error reports a best move; this
        // keeps the figures defined should one not.
        measure_.answer_time = SteadyClock::now() - measure_.start;
        measure_.answer_nodes = search->GetTotalPlayouts();
      }
      last_time = measure_.answer_time;
      last_nodes = measure_.answer_nodes;
      // The cast drops fractions of a millisecond, so 1999.7 ms adds 1999 to the totals; last_time
      // keeps full precision for the single-position report.
      totals.Add(std::chrono::duration_cast<std::chrono::milliseconds>(last_time).count(),
                 last_nodes);
    }
  } catch (const Exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }

  std::lock_guard<std::mutex> lock(out_mutex_);
  // In single-position mode the loop ran exactly once, so the last figures are those of the whole
  // run.
  if (single_position) {
    out_ << "Benchmark final time " << std::chrono::duration<double>(last_time).count()
         << "s calculating " << NodesPerSecond(last_nodes, last_time) << " nodes per second."
         << std::endl;
  } else {
    out_ << "\n==========================="
         << "\nTotal time (ms) : " << totals.time_ms << "\nNodes searched  : " << totals.nodes
         << "\nNodes/second    : " << totals.NodesPerSecond() << std::endl;
  }
  return 0;
}

int Benchmark::Run() { return Run(ConfigurationFile::Arguments(), ProgramArguments::Arguments()); }

int RunBenchmarkMode(const BenchmarkProfile& profile) {
  Benchmark benchmark(std::cout, profile);
  return benchmark.Run();
}

}  // namespace vantal
