// Speed of the OpenCL backend against the CPU backend `blas` of the same
// program (Eigen, on the calling thread) on a 10-block, 128-filter network
// with squeeze-and-excitation, convolutional policy and WDL value head:
// positions per second at batches of 1, 32 and 256, wall time, one run.
//
//   build/bench/bench_opencl --benchmark_filter=Evaluate
//   build/bench/bench_opencl --benchmark_filter=Tune    (the full default tuning run)
//
// The OpenCL network runs at its largest chunk (batch_size=32) with the
// tuning file build/bench/mirrenz_opencl_tuning; the first run without a
// line for this device tunes with the default space (578 configurations,
// minutes on a CPU device). BM_TuneDefaultSpace re-tunes (force_tune) and
// rewrites the line.

#include "neural/opencl/opencl.h"

#include <benchmark/benchmark.h>

#include <map>

#include "common/fixture_network.h"
#include "fixtures/network_writer.h"
#include "neural/factory.h"
#include "neural/network_description.h"
#include "utils/optionsdict.h"

namespace vantal {
namespace {

constexpr int kFilters = 128;
constexpr int kMaxChunk = 32;
const std::string kTuningFile = ZQ4_BENCH_DIR "/mirrenz_opencl_tuning";

const std::shared_ptr<const NetworkDescription>& BenchNetwork() {
  static const std::shared_ptr<const NetworkDescription> network = [] {
    NetworkShape shape;
    shape.blocks = 10;
    shape.filters = kFilters;
    shape.se = true;
    shape.conv_policy = true;
    shape.wdl = true;
    shape.moves_left = false;
    return NetworkDescription::FromNet(BuildRandomNet(shape));
  }();
  return network;
}

Network& Backend(const std::string& name) {
  static std::map<std::string, std::unique_ptr<Network>> networks;
  auto& slot = networks[name];
  if (!slot) {
    OptionsDict options;
    if (name == "opencl") {
      options.StoreInt("batch_size", kMaxChunk);
      options.StoreText("tuner_file", kTuningFile);
    }
    slot = BackendFactory::Instance().CreateBackend(name, BenchNetwork(), options);
    // PoCL compiles each kernel's work-group function at its first launch;
    // that belongs to the start-up, not to the timed batches.
    for (size_t batch : {1, 7, 32}) {
      auto computation = slot->CreateComputation();
      for (EncodedPlanes p : testing::RandomPositions(batch, 7)) {
        computation->PushInput(std::move(p));
      }
      computation->Evaluate();
    }
  }
  return *slot;
}

void BM_Evaluate(benchmark::State& state, const std::string& backend) {
  Network& network = Backend(backend);
  const size_t batch = state.range(0);
  const std::vector<EncodedPlanes> positions = testing::RandomPositions(batch, 7);
  for (auto _ : state) {
    auto computation = network.CreateComputation();
    for (EncodedPlanes p : positions) computation->PushInput(std::move(p));
    computation->Evaluate();
    benchmark::DoNotOptimize(computation->QValue(0));
  }
  state.counters["pos/s"] =
      benchmark::Counter(static_cast<double>(batch), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK_CAPTURE(BM_Evaluate, opencl, std::string("opencl"))
    ->Arg(1)
    ->Arg(32)
    ->Arg(256)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Evaluate, blas, std::string("blas"))
    ->Arg(1)
    ->Arg(32)
    ->Arg(256)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The full default tuning run for this network's product (m = k = 128,
// n = 16 x 32), as a user's first start with force_tune does it.
void BM_TuneDefaultSpace(benchmark::State& state) {
  for (auto _ : state) {
    opencl::OpenCLParams params;
    params.force_tune = true;
    params.tune_batch_size = kMaxChunk;
    params.tuner_file = kTuningFile;
    opencl::OpenCLContext context;
    context.Initialize(kFilters, params);
  }
}
BENCHMARK(BM_TuneDefaultSpace)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vantal
