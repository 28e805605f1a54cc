// Self-play speed: tournaments of 800-visit games (the self-play defaults
// otherwise: one search thread per game, multiplexing over one sub-backend)
// with the `random` backend and with a small real network (4 blocks of 32
// filters) on the CPU backend (OpenBLAS, one core, as the backend's default), for 1, 2, 4 and 8
// games in parallel. Each run plays twice as many games as run in parallel, from the standard
// position.
//
//   build/bench/bench_selfplay --benchmark_counters_tabular=true
//
// Counters (wall clock): games/hour, positions/s (searched positions, one per
// move), nodes/s (search playouts). Scaling is positions/s at parallelism N
// over positions/s at 1.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "chess/attacks.h"
#include "fixtures/network_writer.h"
#include "selfplay/tournament.h"
#include "utils/optionsparser.h"

namespace vantal {
namespace {

// The small real network, written once to a temporary file.
const std::string& SmallNetworkPath() {
  static const std::string path = [] {
    NetworkShape shape;
    shape.blocks = 4;
    shape.filters = 32;
    const std::string file =
        (std::filesystem::temp_directory_path() / "zq4-bench-selfplay-4x32.pb.gz").string();
    WriteWeightsFile(file, SerializeNet(BuildRandomNet(shape)), true);
    return file;
  }();
  return path;
}

void RunTournament(benchmark::State& state, const std::vector<std::string>& backend) {
  InitAttackTables();
  const int parallelism = static_cast<int>(state.range(0));
  double seconds = 0.0;
  int64_t games = 0, moves = 0;
  uint64_t nodes = 0;
  for (auto _ : state) {
    OptionsParser parser;
    Tournament::DeclareOptions(&parser);
    std::vector<std::string> flags = {"--visits=800",
                                      "--parallelism=" + std::to_string(parallelism),
                                      "--games=" + std::to_string(2 * parallelism)};
    flags.insert(flags.end(), backend.begin(), backend.end());
    if (!parser.ParseCommandLineFlags(flags, CommandLineInfo{})) {
      state.SkipWithError("flags refused");
      return;
    }
    std::mutex mutex;
    TournamentInfo last;
    Tournament tournament(parser.ContextDict(), nullptr, nullptr, nullptr,
                          [&](const TournamentInfo& info) {
                            std::lock_guard<std::mutex> lock(mutex);
                            last = info;
                          });
    const auto start = std::chrono::steady_clock::now();
    tournament.Run();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& row : last.results) games += row[0] + row[1];
    moves += last.moves;
    nodes += last.nodes;
  }
  state.counters["games/hour"] = static_cast<double>(games) * 3600.0 / seconds;
  state.counters["positions/s"] = static_cast<double>(moves) / seconds;
  state.counters["nodes/s"] = static_cast<double>(nodes) / seconds;
  state.counters["plies/game"] = static_cast<double>(moves) / static_cast<double>(games);
}

void BM_SelfPlayRandom(benchmark::State& state) {
  RunTournament(state, {"--backend=multiplexing", "--backend-opts=backend=random", "--weights="});
}

void BM_SelfPlaySmallNetworkBlas(benchmark::State& state) {
  RunTournament(state, {"--backend=multiplexing", "--backend-opts=backend=blas",
                        "--weights=" + SmallNetworkPath()});
}

BENCHMARK(BM_SelfPlayRandom)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SelfPlaySmallNetworkBlas)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vantal
