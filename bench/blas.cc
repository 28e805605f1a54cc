// Speed of the CPU backend's forward pass on networks of 10 blocks x 128
// filters and 20 blocks x 256 filters with squeeze-and-excitation, one
// thread, for both matrix libraries, and the share of that time spent in the
// matrix products themselves (the GEMM-bound limit: the speed the pass would
// reach if everything else were free, at the rate the products reach inside
// the pass).
//
//   build/bench/bench_blas --benchmark_counters_tabular=true
//
// Times are this thread's processor time; of_limit_% is the speed reached
// as a share of the GEMM-bound limit.

#include <benchmark/benchmark.h>
#include <time.h>

#include "common/fixture_network.h"
#include "fixtures/network_writer.h"
#include "neural/blas/gemm_eigen.h"
#include "neural/blas/gemm_openblas.h"
#include "neural/blas/layers.h"
#include "neural/blas/network_blas.h"
#include "neural/blas/winograd.h"
#include "utils/optionsdict.h"

namespace vantal::blas {
namespace {

using namespace testing;

// This thread's processor time in seconds: unlike the wall clock it does not
// count time taken by other programs on a busy machine.
double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Forwards to another Gemm and adds up the processor time and floating-point
// operations of every call.
class TimingGemm final : public Gemm {
 public:
  explicit TimingGemm(const Gemm& inner) : inner_(inner) {}
  std::string Name() const override { return inner_.Name(); }
  void Multiply(bool transpose_a, int m, int n, int k, const float* a, int lda, const float* b,
                int ldb, float* c, int ldc) const override {
    const double start = ThreadSeconds();
    inner_.Multiply(transpose_a, m, n, k, a, lda, b, ldb, c, ldc);
    Add(start, 2.0 * m * n * k);
  }
  void MatVec(int rows, int cols, const float* a, const float* x, float* y) const override {
    const double start = ThreadSeconds();
    inner_.MatVec(rows, cols, a, x, y);
    Add(start, 2.0 * rows * cols);
  }
  float Dot(int n, const float* x, const float* y) const override {
    const double start = ThreadSeconds();
    const float d = inner_.Dot(n, x, y);
    Add(start, 2.0 * n);
    return d;
  }
  mutable double seconds = 0;
  mutable double flops = 0;

 private:
  void Add(double start, double ops) const {
    seconds += ThreadSeconds() - start;
    flops += ops;
  }
  const Gemm& inner_;
};

// Blocks x filters with SE (ratio 4), convolutional policy, WDL value and
// moves-left head, built as a weights message and loaded by the backend itself.
NetworkShape BenchShape(int blocks, int filters) {
  NetworkShape shape;
  shape.blocks = blocks;
  shape.filters = filters;
  shape.se = true;
  shape.se_ratio = 4;
  shape.conv_policy = true;
  shape.wdl = true;
  shape.moves_left = true;
  return shape;
}

// range(1): 0 for 10x128, 1 for 20x256.
const NetworkDescription& BenchNet(int64_t which) {
  static const auto small = NetworkDescription::FromNet(BuildRandomNet(BenchShape(10, 128)));
  static const auto large = NetworkDescription::FromNet(BuildRandomNet(BenchShape(20, 256)));
  return which == 0 ? *small : *large;
}

void Run(benchmark::State& state, const Gemm& gemm) {
  SetOpenBlasThreads(1);
  const size_t batch = static_cast<size_t>(state.range(0));
  const std::vector<EncodedPlanes> inputs = RandomPositions(batch, 2);
  TimingGemm timing(gemm);
  BlasBackendForm form = EigenBackendForm();
  form.gemm = &timing;
  OptionsDict options;
  BlasNetwork network(form, BenchNet(state.range(1)), options);
  // One untimed pass first: the first touches the thread's scratch (page
  // faults) and the libraries' buffers, which a running engine pays once.
  {
    auto computation = network.CreateComputation();
    for (const EncodedPlanes& planes : inputs) computation->PushInput(CopyEncodedPlanes(planes));
    computation->Evaluate();
  }
  timing.seconds = 0;
  timing.flops = 0;
  double seconds = 0;
  for (auto _ : state) {
    const double start = ThreadSeconds();
    auto computation = network.CreateComputation();
    for (const EncodedPlanes& planes : inputs) computation->PushInput(CopyEncodedPlanes(planes));
    computation->Evaluate();
    benchmark::DoNotOptimize(computation->QValue(0));
    seconds += ThreadSeconds() - start;
  }
  state.SetItemsProcessed(state.iterations() * batch);
  const double positions_done = static_cast<double>(state.iterations() * batch);
  state.counters["pos/s"] = positions_done / seconds;
  // Positions per second if only the matrix products took time.
  state.counters["gemm_limit_pos/s"] = positions_done / timing.seconds;
  state.counters["gemm_GFLOP/s"] = timing.flops / timing.seconds * 1e-9;
  state.counters["of_limit_%"] = 100.0 * timing.seconds / seconds;
}

void BM_ForwardOpenBlas(benchmark::State& state) { Run(state, OpenBlasGemm()); }
void BM_ForwardEigen(benchmark::State& state) { Run(state, EigenGemm()); }

// Args: batch, network (0: 10x128 SE, 1: 20x256 SE).
void ForwardArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"batch", "net"});
  for (const int64_t batch : {1, 8, 16, 64, 256}) b->Args({batch, 0});
  for (const int64_t batch : {1, 8, 16, 64}) b->Args({batch, 1});
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ForwardOpenBlas)->Apply(ForwardArgs);
BENCHMARK(BM_ForwardEigen)->Apply(ForwardArgs);

// The 3x3 layer's matrix products alone, at the pass's shapes (C = 128,
// T = 16 x batch): the machine's measured OpenBLAS speed.
void BM_OpenBlasWinogradGemms(benchmark::State& state) {
  SetOpenBlasThreads(1);
  const int c = 128, tiles = 16 * static_cast<int>(state.range(0));
  std::mt19937 rng(3);
  const std::vector<float> u = RandomFloats(rng, 16 * c * c);
  const std::vector<float> v = RandomFloats(rng, 16 * static_cast<size_t>(tiles) * c);
  std::vector<float> out(16 * static_cast<size_t>(tiles) * c);
  for (auto _ : state) {
    for (int xi = 0; xi < 16; ++xi) {
      OpenBlasGemm().Multiply(false, c, tiles, c, u.data() + xi * c * c, c,
                              v.data() + static_cast<size_t>(xi) * tiles * c, c,
                              out.data() + static_cast<size_t>(xi) * tiles * c, c);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(
      state.iterations() * 16 * 2.0 * c * c * tiles * 1e-9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenBlasWinogradGemms)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantal::blas

namespace vantal::blas {
namespace {

void BM_WinogradInputTransform(benchmark::State& state) {
  const size_t t = static_cast<size_t>(state.range(0)), c = 128;
  std::mt19937 rng(4);
  const std::vector<float> in = testing::RandomFloats(rng, t * c * kPaddedSquares);
  std::vector<float> v(16 * 16 * t * c);
  for (auto _ : state) {
    WinogradInputTransform(t, c, in.data(), v.data());
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * t);
}
BENCHMARK(BM_WinogradInputTransform)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_WinogradOutputTransform(benchmark::State& state) {
  const size_t t = static_cast<size_t>(state.range(0)), c = 128;
  std::mt19937 rng(5);
  const std::vector<float> m = testing::RandomFloats(rng, 16 * 16 * t * c);
  const std::vector<float> skip = testing::RandomFloats(rng, t * c * kPaddedSquares);
  const std::vector<float> biases = testing::RandomFloats(rng, c);
  std::vector<float> out(t * c * kPaddedSquares);
  for (auto _ : state) {
    WinogradOutputTransform(t, c, m.data(), out.data(), Layout::kPadded,
                            {.biases = biases.data(), .skip = skip.data(), .relu = true});
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * t);
}
BENCHMARK(BM_WinogradOutputTransform)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantal::blas
