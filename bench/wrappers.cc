// What each wrapper backend adds over the random backend it wraps, per
// evaluated position: a batch of N positions is pushed, evaluated and read the
// way the evaluation cache reads it (Q, D, M and 30 priors per position).
// Compare items_per_second (positions) with BM_Backend/random.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chess/hash.h"
#include "neural/factory.h"
#include "neural/network.h"
#include "utils/optionsdict.h"

namespace vantal {
namespace {

std::string TempFile(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("zq4-bench-" + name)).string();
}

struct Config {
  const char* label;
  const char* backend;
  std::string options;
};

const std::vector<Config>& Configs() {
  static const std::vector<Config> configs = {
      {"random", "random", ""},
      {"roundrobin", "roundrobin", "a(backend=random),b(backend=random)"},
      {"recordreplay_nofile", "recordreplay", "backend=random"},
      {"recordreplay_record", "recordreplay", "backend=random,record_file=" + TempFile("record")},
      {"recordreplay_replay", "recordreplay", "backend=random,replay_file=" + TempFile("replay")},
      {"demux_1", "demux", "backend=random,threads=1"},
      {"demux_4", "demux", "backend=random,threads=4"},
      {"multiplexing_1", "multiplexing", "backend=random,threads=1"},
      {"multiplexing_2", "multiplexing", "backend=random,threads=2"},
      {"check_never", "check", "freq=0.0,a(backend=random),b(backend=random)"},
      {"check_always", "check", "freq=1.0,a(backend=random),b(backend=random)"},
  };
  return configs;
}

EncodedPlanes Planes(int id) {
  EncodedPlanes planes = NewEncodedPlanes();
  planes[id % 104].mask = HashCombine(17, static_cast<uint64_t>(id));
  return planes;
}

void EvaluateBatch(Network* network, const std::vector<EncodedPlanes>& batch) {
  auto computation = network->CreateComputation();
  for (const auto& planes : batch) computation->PushInput(CopyEncodedPlanes(planes));
  computation->Evaluate();
  float sum = 0;
  for (int i = 0; i < computation->InputCount(); ++i) {
    sum += computation->QValue(i) + computation->DValue(i) + computation->MValue(i);
    for (int k = 0; k < 30; ++k) sum += computation->PValue(i, k * 61);
  }
  benchmark::DoNotOptimize(sum);
}

// The replay file holds every position the benchmark evaluates.
void WriteReplayFile() {
  OptionsDict options;
  options.ParseConfigText("backend=random,record_file=" + TempFile("replay"));
  std::filesystem::remove(TempFile("replay"));
  auto recorder = BackendFactory::Instance().CreateBackend("recordreplay", nullptr, options);
  std::vector<EncodedPlanes> batch;
  for (int i = 0; i < 8000; ++i) batch.push_back(Planes(i));
  EvaluateBatch(recorder.get(), batch);
}

// Networks are made once per configuration and shared by benchmark threads.
Network* GetNetwork(int index) {
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<Network>> networks;
  static std::vector<std::unique_ptr<OptionsDict>> options;
  const std::lock_guard<std::mutex> lock(mutex);
  auto& network = networks[index];
  if (!network) {
    static const bool prepared = [] {
      // Made here, not at static initialisation, when the backends are registered.
      WriteReplayFile();
      std::filesystem::remove(TempFile("record"));
      // The check backend's lines would swamp the report.
      return std::freopen("/dev/null", "w", stderr) != nullptr;
    }();
    (void)prepared;
    const Config& config = Configs()[index];
    options.push_back(std::make_unique<OptionsDict>());
    options.back()->ParseConfigText(config.options);
    network = BackendFactory::Instance().CreateBackend(config.backend, nullptr, *options.back());
  }
  return network.get();
}

void BM_Backend(benchmark::State& state, int index) {
  const int n = static_cast<int>(state.range(0));
  std::vector<EncodedPlanes> batch;
  for (int i = 0; i < n; ++i) batch.push_back(Planes(i + 1000 * state.thread_index()));
  Network* network = GetNetwork(index);
  for (auto _ : state) EvaluateBatch(network, batch);
  state.SetItemsProcessed(state.iterations() * n);
}

const bool kRegistered = [] {
  for (size_t i = 0; i < Configs().size(); ++i) {
    auto* bench = benchmark::RegisterBenchmark(
        (std::string("BM_Backend/") + Configs()[i].label).c_str(),
        [i](benchmark::State& state) { BM_Backend(state, static_cast<int>(i)); });
    bench->Arg(1)->Arg(16)->Arg(256)->UseRealTime();
    if (std::string(Configs()[i].backend) == "multiplexing") bench->Threads(4);
  }
  return true;
}();

}  // namespace
}  // namespace vantal
