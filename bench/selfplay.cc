// Self-play speed in the steady state of a long run: a tournament of
// 800-visit games (self-play's defaults otherwise: one search thread per
// game, the multiplexing backend, one shared cache) with the `random` backend
// through the multiplexing backend and on its own, and with a small real network (4 blocks of 32
// filters) on the CPU backend (OpenBLAS, one core per evaluating thread) through the multiplexing
// backend and on its own, for 1, 2, 4 and 8 games in parallel. Each run plays from the standard
// position for a fixed time (ZQ4_SELFPLAY_BENCH_SECONDS, default 20), then aborts the games still
// running: a run that waited for its last game would measure the one long game at its end instead.
//
//   build/bench/bench_selfplay --benchmark_counters_tabular=true
//
// Counters (wall clock): positions/s (searches finished, one per position,
// unfinished games included), nodes/s (positions/s times the playouts per
// search of the finished games), games/hour (games finished), cpu (processor
// time of the process over wall time: the cores it kept busy) and
// positions/cpu-s (positions per processor second: on a machine shared with
// other work, the part of the scaling that is the program's own). Scaling is
// positions/s at parallelism N over positions/s at 1.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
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

double ProcessCpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

double RunSeconds() {
  const char* text = std::getenv("ZQ4_SELFPLAY_BENCH_SECONDS");
  return text != nullptr ? std::atof(text) : 20.0;
}

void RunTournament(benchmark::State& state, const std::vector<std::string>& backend) {
  InitAttackTables();
  const int parallelism = static_cast<int>(state.range(0));
  for (auto _ : state) {
    OptionsParser parser;
    Tournament::DeclareOptions(&parser);
    // move-thinking: the best-move callback counts every search.
    std::vector<std::string> flags = {"--visits=800", "--games=-1", "--move-thinking",
                                      "--parallelism=" + std::to_string(parallelism)};
    flags.insert(flags.end(), backend.begin(), backend.end());
    if (!parser.ParseCommandLineFlags(flags, CommandLineInfo{})) {
      state.SkipWithError("flags refused");
      return;
    }
    std::atomic<int64_t> searches{0};
    std::mutex mutex;
    TournamentInfo last;
    Tournament tournament(
        parser.ContextDict(), [&](const BestMoveInfo&) { searches.fetch_add(1); }, nullptr, nullptr,
        [&](const TournamentInfo& info) {
          std::lock_guard<std::mutex> lock(mutex);
          last = info;
        });
    const double cpu_start = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::thread runner([&] { tournament.Run(); });
    std::this_thread::sleep_for(std::chrono::duration<double>(RunSeconds()));
    const int64_t searched = searches.load();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = ProcessCpuSeconds() - cpu_start;
    tournament.Abort();
    runner.join();

    std::lock_guard<std::mutex> lock(mutex);
    int64_t games = 0;
    for (const auto& row : last.results) games += row[0] + row[1];
    state.counters["positions/s"] = static_cast<double>(searched) / seconds;
    state.counters["nodes/s"] = last.moves > 0 ? static_cast<double>(last.nodes) /
                                                     static_cast<double>(last.moves) *
                                                     static_cast<double>(searched) / seconds
                                               : 0.0;
    state.counters["games/hour"] = static_cast<double>(games) * 3600.0 / seconds;
    state.counters["cpu"] = cpu / seconds;
    state.counters["positions/cpu-s"] = static_cast<double>(searched) / cpu;
    if (tournament.Error()) state.SkipWithError(tournament.Error()->c_str());
  }
}

void BM_SelfPlayRandom(benchmark::State& state) {
  RunTournament(state, {"--backend=multiplexing", "--backend-opts=backend=random", "--weights="});
}

// The random backend itself, each game evaluating its own batches.
void BM_SelfPlayRandomDirect(benchmark::State& state) {
  RunTournament(state, {"--backend=random", "--weights="});
}

// The multiplexing backend with one evaluating thread per game: with a single
// one (its default, made for one GPU) the CPU backend would evaluate every
// game's batches on one core.
void BM_SelfPlaySmallNetworkBlas(benchmark::State& state) {
  RunTournament(state, {"--backend=multiplexing",
                        "--backend-opts=backend=blas,threads=" + std::to_string(state.range(0)),
                        "--weights=" + SmallNetworkPath()});
}

// The CPU backend itself, each game evaluating its own batches.
void BM_SelfPlaySmallNetworkBlasDirect(benchmark::State& state) {
  RunTournament(state, {"--backend=blas", "--weights=" + SmallNetworkPath()});
}

// 1, 2, 4 and 8 games at once; one timed run each.
void Parallelism(benchmark::internal::Benchmark* bench) {
  bench->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
}
BENCHMARK(BM_SelfPlayRandom)->Apply(Parallelism);
BENCHMARK(BM_SelfPlayRandomDirect)->Apply(Parallelism);
BENCHMARK(BM_SelfPlaySmallNetworkBlas)->Apply(Parallelism);
BENCHMARK(BM_SelfPlaySmallNetworkBlasDirect)->Apply(Parallelism);

}  // namespace
}  // namespace vantal
