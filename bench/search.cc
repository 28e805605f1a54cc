// Search speed with the `random` backend: playouts per second from the start
// position and from a middle-game position for 1, 2, 4 and 8 threads, and the
// time per playout spent outside the backend's Evaluate. Each iteration is a
// fresh tree and a fresh cache searched to a fixed number of visits.
//
//   build/bench/bench_search --benchmark_filter=Search/start
//
// Counters: nps (playouts per second of wall time), outside_backend_us (per
// playout, summed over the worker threads), backend_share (Evaluate's share
// of the workers' time), cpu_us (processor time of the whole process per
// playout: what the threads burn, waiting included, unlike the wall time).

#include "mcts/search.h"

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "mcts/nn_cache.h"
#include "mcts/node_releaser.h"
#include "mcts/node_tree.h"
#include "mcts/params.h"
#include "mcts/search_inputs.h"
#include "mcts/stoppers/common.h"
#include "mcts/stoppers/stoppers.h"
#include "neural/network_random.h"
#include "uci/callbacks.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"

namespace vantal {
namespace {

constexpr const char* kFens[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP3PPP/R2QKB1R w KQ - 0 9",
};

int64_t ProcessCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

class NullResponder : public UciResponder {
 public:
  void EmitBestMove(BestMoveInfo&) override {}
  void EmitThinking(std::vector<ThinkingInfo>&) override {}
};

// Measures the time spent in the wrapped network's Evaluate.
class TimedNetwork : public Network {
 public:
  explicit TimedNetwork(std::unique_ptr<Network> inner) : inner_(std::move(inner)) {}
  const BackendCapabilities& Capabilities() const override { return inner_->Capabilities(); }
  std::unique_ptr<NetworkComputation> CreateComputation() override {
    return std::make_unique<Computation>(inner_->CreateComputation(), &evaluate_ns_);
  }
  int64_t TakeEvaluateNs() { return evaluate_ns_.exchange(0); }

 private:
  class Computation : public NetworkComputation {
   public:
    Computation(std::unique_ptr<NetworkComputation> inner, std::atomic<int64_t>* ns)
        : inner_(std::move(inner)), ns_(ns) {}
    void PushInput(EncodedPlanes&& input) override { inner_->PushInput(std::move(input)); }
    void Evaluate() override {
      const auto start = std::chrono::steady_clock::now();
      inner_->Evaluate();
      ns_->fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count());
    }
    int InputCount() const override { return inner_->InputCount(); }
    float QValue(int i) const override { return inner_->QValue(i); }
    float DValue(int i) const override { return inner_->DValue(i); }
    float PValue(int i, int m) const override { return inner_->PValue(i, m); }
    float MValue(int i) const override { return inner_->MValue(i); }

   private:
    std::unique_ptr<NetworkComputation> inner_;
    std::atomic<int64_t>* ns_;
  };

  std::unique_ptr<Network> inner_;
  std::atomic<int64_t> evaluate_ns_{0};
};

void BM_Search(benchmark::State& state) {
  const char* fen = kFens[state.range(0)];
  const int threads = static_cast<int>(state.range(1));
  const int64_t visits = state.range(2);
  OptionsParser parser;
  SearchConfig::AddOptions(&parser);
  if (state.range(3) == 0) parser.ApplyUciSetOption("MaxConcurrentSearchers", "0");
  const SearchConfig config = ReadSearchConfig(parser.ContextDict());
  OptionsDict backend_options;
  TimedNetwork network(CreateRandomBackend(nullptr, backend_options));

  int64_t playouts = 0;
  int64_t wall_ns = 0;
  int64_t backend_ns = 0;
  int64_t cpu_ns = 0;
  for (auto _ : state) {
    NodeTree tree;
    tree.SetPosition(fen, {});
    NNCache cache(1000000);
    network.TakeEvaluateNs();
    NodeReleaser().WaitUntilIdle();  // the last tree is freed: its cost stays out
    const int64_t cpu_start = ProcessCpuNs();
    const auto start = std::chrono::steady_clock::now();
    SearchInputs inputs;
    inputs.tree = &tree;
    inputs.network = &network;
    inputs.cache = &cache;
    inputs.config = config;
    inputs.responder = std::make_unique<NullResponder>();
    inputs.stopper = std::make_unique<VisitsStopper>(visits, false);
    const std::unique_ptr<Search> search = StartSearch(std::move(inputs), threads);
    search->JoinThreads();
    wall_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count();
    cpu_ns += ProcessCpuNs() - cpu_start;
    backend_ns += network.TakeEvaluateNs();
    playouts += search->GetTotalPlayouts();
  }
  state.counters["nps"] = playouts * 1e9 / static_cast<double>(wall_ns);
  state.counters["outside_backend_us"] =
      (static_cast<double>(wall_ns) * threads - static_cast<double>(backend_ns)) / 1000.0 /
      static_cast<double>(playouts);
  state.counters["backend_share"] =
      static_cast<double>(backend_ns) / (static_cast<double>(wall_ns) * threads);
  state.counters["cpu_us"] = static_cast<double>(cpu_ns) / 1000.0 / static_cast<double>(playouts);
}

// Arguments: position (0 start, 1 middle game), threads, visits, and whether
// max-concurrent-searchers keeps its default of 1 (1) or is off (0).
BENCHMARK(BM_Search)
    ->ArgNames({"pos", "threads", "visits", "gate"})
    ->ArgsProduct({{0, 1}, {1, 2, 4, 8}, {100000}, {1}})
    ->ArgsProduct({{0, 1}, {2, 4, 8}, {100000}, {0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vantal
