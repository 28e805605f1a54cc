// The OpenCL backend end to end on the real OpenCL device, against the CPU
// backend `blas` on the same networks and positions: every head shape,
// chunked batches, odd channel counts, tile configurations, options, refused
// networks, and several threads on one network.

#include "neural/opencl/network_opencl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include "common/fixture_network.h"
#include "common/network_outputs.h"
#include "common/reference_forward.h"
#include "fixtures/network_writer.h"
#include "neural/factory.h"
#include "neural/net_message.h"
#include "neural/network_description.h"
#include "opencl_test_util.h"
#include "utils/optionsdict.h"

namespace vantal::opencl {
namespace {

using testing::AppendTuningLine;
using vantal::testing::RandomPositions;

using Results = NetworkOutputs;

Results Evaluate(Network& network, const std::vector<EncodedPlanes>& positions) {
  return EvaluateOutputs(network, positions);
}

std::vector<double> Softmax(const std::vector<float>& logits) {
  const float top = *std::max_element(logits.begin(), logits.end());
  std::vector<double> p(logits.size());
  double sum = 0;
  for (size_t i = 0; i < p.size(); ++i) sum += p[i] = std::exp(double{logits[i]} - top);
  for (double& x : p) x /= sum;
  return p;
}

// Agreement within 1e-4 on Q, D, moves left and every policy probability,
// and on the raw policy outputs relative to their size.
void ExpectAgree(const Results& opencl, const Results& blas, const std::string& where) {
  ASSERT_EQ(opencl.q.size(), blas.q.size()) << where;
  for (size_t i = 0; i < blas.q.size(); ++i) {
    EXPECT_NEAR(opencl.q[i], blas.q[i], 1e-4) << where << " position " << i;
    EXPECT_NEAR(opencl.d[i], blas.d[i], 1e-4) << where << " position " << i;
    EXPECT_NEAR(opencl.m[i], blas.m[i], 1e-4) << where << " position " << i;
    const std::vector<double> p = Softmax(opencl.policies[i]), q = Softmax(blas.policies[i]);
    for (int k = 0; k < 1858; ++k) {
      ASSERT_NEAR(p[k], q[k], 1e-4) << where << " position " << i << " move " << k;
      ASSERT_NEAR(opencl.policies[i][k], blas.policies[i][k],
                  2e-4 * (1 + std::abs(blas.policies[i][k])))
          << where << " position " << i << " move " << k;
    }
  }
}

NetworkShape SmallShape(bool se, bool conv_policy, bool wdl, bool moves_left, int filters = 16) {
  return SmallNetworkShape(se, conv_policy, wdl, moves_left, filters);
}

std::string Describe(const NetworkShape& s) {
  return std::to_string(s.blocks) + "x" + std::to_string(s.filters) + (s.se ? " se" : " plain") +
         (s.conv_policy ? " convpolicy" : " classical") + (s.wdl ? " wdl" : " scalar") +
         (s.moves_left ? " mlh" : "");
}

// Creates a backend through the registry with its start-up lines kept off
// the test output (returned in `log` when asked for).
std::unique_ptr<Network> Create(const std::string& backend,
                                const std::shared_ptr<const NetworkDescription>& network,
                                const OptionsDict& options, std::string* log = nullptr) {
  ::testing::internal::CaptureStderr();
  std::unique_ptr<Network> created;
  try {
    created = BackendFactory::Instance().CreateBackend(backend, network, options);
  } catch (...) {
    const std::string text = ::testing::internal::GetCapturedStderr();
    if (log) *log = text;
    throw;
  }
  const std::string text = ::testing::internal::GetCapturedStderr();
  if (log) *log = text;
  return created;
}

// A tuning file with lines for the given filter counts (at tune batch size
// 16 and 32) in one configuration, and the options that name it.
class TunedOptions {
 public:
  explicit TunedOptions(std::initializer_list<int> filters,
                        const TunerConfig& tiles = testing::SmallTiles()) {
    for (int f : filters) {
      for (int batch : {1, 2, 16, 20, 32}) AppendTuningLine(path(), f, batch, tiles);
    }
  }
  std::string path() const { return dir_ / "tuning"; }
  OptionsDict Options(int batch_size = 0) const {
    OptionsDict options;
    options.StoreText("tuner_file", path());
    if (batch_size != 0) options.StoreInt("batch_size", batch_size);
    return options;
  }

 private:
  ScratchDir dir_;
};

// Every head shape the backend runs: towers with and without SE units,
// convolutional and classical policy, WDL and scalar value, with and without
// a moves-left head (which this backend does not evaluate: MValue is 0, as
// for this program's `blas`).
TEST(OpenCLNetworkTest, AgreesWithBlasOnEveryHeadShape) {
  const TunedOptions tuned({16});
  const std::vector<EncodedPlanes> positions = RandomPositions(3, 40);
  for (int bits = 0; bits < 16; ++bits) {
    const NetworkShape shape = SmallShape(bits & 1, bits & 2, bits & 4, bits & 8);
    const auto network = NetworkDescription::FromNet(BuildRandomNet(shape));
    const OptionsDict options = tuned.Options();
    auto opencl = Create("opencl", network, options);
    OptionsDict blas_options;
    auto blas = Create("blas", network, blas_options);
    EXPECT_EQ(opencl->Capabilities().mlh_format, 0);
    const Results r = Evaluate(*opencl, positions);
    ExpectAgree(r, Evaluate(*blas, positions), Describe(shape));
    for (size_t i = 0; i < positions.size(); ++i) {
      EXPECT_EQ(r.m[i], 0.0f);
      if (!shape.wdl) {
        EXPECT_EQ(r.d[i], 0.0f);
      }
    }
  }
}

// The shared fixture networks (every layer kind, a tower without residual
// blocks, odd channel counts) against the double-precision reference, in
// chunks of 2: the shapes the kernels can take agree, the others are refused
// with the shape named.
TEST(OpenCLNetworkTest, AgreesWithTheReferenceOnEveryFixtureShape) {
  const TunedOptions tuned({8, 16, 24});
  const std::vector<EncodedPlanes> positions = RandomPositions(5, 31);
  for (const auto& [name, shape] : vantal::testing::kFixtureShapes) {
    const auto network = vantal::testing::FixtureNetwork(shape, 17);
    const OptionsDict options = tuned.Options(2);
    if (shape.channels % 8 != 0) {
      EXPECT_EQ(ErrorOf([&] { Create("opencl", network, options); }),
                "The OpenCL backend cannot run " + std::to_string(shape.channels) +
                    " residual channels: the count must be a multiple of 8.")
          << name;
      continue;
    }
    auto opencl = Create("opencl", network, options);
    const Results r = Evaluate(*opencl, positions);
    for (size_t i = 0; i < positions.size(); ++i) {
      const vantal::testing::ReferenceOutputs ref =
          vantal::testing::ReferenceForward(*network, positions[i], false);
      EXPECT_NEAR(r.q[i], ref.q, 1e-4) << name << " position " << i;
      EXPECT_NEAR(r.d[i], ref.d, 1e-4) << name << " position " << i;
      EXPECT_EQ(r.m[i], 0.0f) << name;
      for (int k = 0; k < 1858; ++k) {
        ASSERT_NEAR(r.policies[i][k], ref.policy[k], 2e-4 * (1 + std::abs(ref.policy[k])))
            << name << " position " << i << " move " << k;
      }
    }
  }
}

// Batches of 1, 7, 32 and 70 positions at the default chunk (16) and the
// largest (32): 70 is no multiple of either. Three- and four-block towers of
// 32 and 64 filters, on three tile configurations; the odd shape is 112
// input planes against 64 filters with KWG 32 (the padded input channels
// exceed the padded outputs) at chunk 1, where the transformed input buffer
// must be sized for the input convolution.
TEST(OpenCLNetworkTest, AgreesWithBlasOverChunkedBatchesAndTileConfigurations) {
  struct Case {
    TunerConfig tiles;
    int blocks, filters, batch_size;
    std::vector<size_t> batches;
  };
  const Case cases[] = {
      {testing::SmallTiles(), 3, 32, 0, {1, 7, 32, 70}},
      {testing::SmallTiles(), 3, 32, 32, {1, 7, 32, 70}},
      {testing::StagedVectorTiles(), 4, 64, 32, {7, 70}},
      {testing::WideKTiles(), 2, 64, 1, {1, 3}},
      {testing::WideKTiles(), 2, 16, 0, {7}},  // K padded to 32, M to 16
  };
  for (const Case& c : cases) {
    NetworkShape shape = SmallShape(true, true, true, false, c.filters);
    shape.blocks = c.blocks;
    shape.value_channels = 32;
    const auto network = NetworkDescription::FromNet(BuildRandomNet(shape));
    const TunedOptions tuned({c.filters}, c.tiles);
    const OptionsDict options = tuned.Options(c.batch_size);
    auto opencl = Create("opencl", network, options);
    OptionsDict blas_options;
    auto blas = Create("blas", network, blas_options);
    for (size_t batch : c.batches) {
      const std::vector<EncodedPlanes> positions = RandomPositions(batch, batch);
      ExpectAgree(Evaluate(*opencl, positions), Evaluate(*blas, positions),
                  Describe(shape) + " chunk " + std::to_string(c.batch_size) + " batch " +
                      std::to_string(batch) + " " + TunerConfigText(c.tiles));
    }
  }
}

// The transformed input of the input convolution needs 16 x k_ceil(112) x
// n_ceil(1) floats; sizing from the padded largest channel count (112 with
// MWG 16) and the tiles of a batch of 1 gave less.
TEST(OpenCLNetworkTest, WinogradScratchHoldsTheInputConvolution) {
  SgemmTiles tiles;
  tiles.mwg = 16, tiles.nwg = 16, tiles.kwg = 32, tiles.vwm = 1, tiles.vwn = 1;
  tiles.mdimc = 8, tiles.ndimc = 8;
  std::vector<OpenCLLayerSpec> layers(3);
  layers[0].is_input_convolution = true, layers[0].channels = 112, layers[0].outputs = 64;
  layers[1].is_residual_block = true, layers[1].channels = 64, layers[1].outputs = 64;
  layers[2].is_value = true, layers[2].channels = 64, layers[2].outputs = 32;
  const size_t needed = 16 * 128 * 16;
  const size_t first_sizing = 16 * 112 * 16 * 1;
  EXPECT_LT(first_sizing, needed);
  EXPECT_GE(WinogradScratchFloats(layers, tiles, 1), needed);
  // The value head's 1x1 convolution keeps 8 partial sums per square in it.
  EXPECT_GE(WinogradScratchFloats(layers, tiles, 32), 32u * 8 * 64 * 32);
}

TEST(OpenCLNetworkTest, BatchSizeOptions) {
  const TunedOptions tuned({16});
  const auto network =
      NetworkDescription::FromNet(BuildRandomNet(SmallShape(false, false, false, false)));
  const std::pair<int, uint64_t> cases[] = {{64, 32}, {32, 32}, {20, 20}, {-5, 32}, {1, 1}};
  for (const auto& [option, expected] : cases) {
    OptionsDict options = tuned.Options(option);
    std::string log;
    auto opencl = Create("opencl", network, options, &log);
    EXPECT_EQ(static_cast<OpenCLNetwork&>(*opencl).max_batch_size(), expected) << option;
    EXPECT_NE(log.find("OpenCL, maximum batch size set to " + std::to_string(expected) + ".\n"),
              std::string::npos)
        << log;
    // Tuned, without tune_batch_size, for the capped batch size.
    EXPECT_NE(log.find("Loaded existing SGEMM tuning for batch size " +
                       std::to_string(expected == 1    ? 1
                                      : expected == 20 ? 20
                                                       : 32) +
                       "."),
              std::string::npos)
        << log;
  }
}

// Networks the backend cannot run are refused with a clear Exception before
// any device work; bad option values too.
TEST(OpenCLNetworkTest, RefusesWhatItCannotRun) {
  const TunedOptions tuned({16, 12});
  auto with = [](NetworkShape shape, auto change) {
    pbvantal::Net net = BuildRandomNet(shape);
    change(*net.mutable_format()->mutable_network_format());
    return NetworkDescription::FromNet(net);
  };
  using pbvantal::NetworkFormat;
  const NetworkShape plain = SmallShape(false, false, false, false);
  NetworkShape odd_value = plain;
  odd_value.value_channels = 12;
  NetworkShape odd_policy = plain;
  odd_policy.policy_channels = 24;
  const std::pair<std::shared_ptr<const NetworkDescription>, std::string> cases[] = {
      {nullptr, "The opencl backend requires a network file."},
      {with(plain, [](NetworkFormat& f) { f.set_network(NetworkFormat::NETWORK_SE); }),
       "Network format 2 is not supported by OpenCL backend."},
      {with(plain, [](NetworkFormat& f) { f.set_value(NetworkFormat::VALUE_UNKNOWN); }),
       "Value format 0 is not supported by OpenCL backend."},
      {with(plain, [](NetworkFormat& f) { f.set_output(NetworkFormat::OUTPUT_WDL); }),
       "Value format 1 and output format 2 disagree on the WDL head; the OpenCL backend cannot "
       "run this network."},
      {with(SmallShape(false, false, true, false),
            [](NetworkFormat& f) { f.set_output(NetworkFormat::OUTPUT_CLASSICAL); }),
       "Value format 2 and output format 1 disagree on the WDL head; the OpenCL backend cannot "
       "run this network."},
      {NetworkDescription::FromNet(BuildRandomNet(SmallShape(false, false, false, false, 12))),
       "The OpenCL backend cannot run 12 residual channels: the count must be a multiple of 8."},
      {NetworkDescription::FromNet(BuildRandomNet(odd_value)),
       "The OpenCL backend cannot run a value head of 12 channels: the count must be at most 8 "
       "or a multiple of 16."},
      {NetworkDescription::FromNet(BuildRandomNet(odd_policy)),
       "The OpenCL backend cannot run a policy head of 24 channels: the count must be at most 8 "
       "or a multiple of 16."},
  };
  for (const auto& [network, message] : cases) {
    const OptionsDict options = tuned.Options();
    EXPECT_EQ(ErrorOf([&] { Create("opencl", network, options); }), message);
  }

  const auto network = NetworkDescription::FromNet(BuildRandomNet(plain));
  const std::pair<std::string, std::string> bad_options[] = {
      {"batch_size", "The opencl backend needs a batch_size of at least 1."},
      {"tune_batch_size", "The opencl backend needs a tune_batch_size of at least 1, not 0."},
  };
  for (const auto& [name, message] : bad_options) {
    OptionsDict options = tuned.Options();
    options.StoreInt(name, 0);
    EXPECT_EQ(ErrorOf([&] { Create("opencl", network, options); }), message);
  }
  OptionsDict negative = tuned.Options();
  negative.StoreInt("tune_batch_size", -3);
  EXPECT_EQ(ErrorOf([&] { Create("opencl", network, negative); }),
            "The opencl backend needs a tune_batch_size of at least 1, not -3.");
}

// Several search threads evaluate on one network at once, each on its own
// execution state: the same results as one thread, and the pool ends with
// no more states than computations were alive together.
TEST(OpenCLNetworkTest, ThreadsEvaluateConcurrentlyOnOneNetwork) {
  const TunedOptions tuned({16});
  const auto network =
      NetworkDescription::FromNet(BuildRandomNet(SmallShape(true, true, true, false)));
  const OptionsDict options = tuned.Options();
  auto opencl = Create("opencl", network, options);
  const auto& description = static_cast<OpenCLNetwork&>(*opencl).description();
  const std::vector<EncodedPlanes> positions = RandomPositions(20, 9);
  const Results expected = Evaluate(*opencl, positions);
  EXPECT_EQ(description.PoolSize(), 1u);

  constexpr int kThreads = 4;
  std::vector<Results> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) results[t] = Evaluate(*opencl, positions);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Results& r : results) {
    ASSERT_EQ(r.q.size(), expected.q.size());
    for (size_t i = 0; i < r.q.size(); ++i) {
      EXPECT_EQ(r.q[i], expected.q[i]);
      EXPECT_EQ(r.policies[i], expected.policies[i]);
    }
  }
  EXPECT_GE(description.PoolSize(), 1u);
  EXPECT_LE(description.PoolSize(), static_cast<size_t>(kThreads));

  // Two computations alive together need two states; the most recent one
  // returned is reused first.
  {
    auto a = opencl->CreateComputation();
    auto b = opencl->CreateComputation();
  }
  auto again = opencl->CreateComputation();
  again->Evaluate();  // nothing pushed: nothing to do
  EXPECT_EQ(again->InputCount(), 0);
}

TEST(OpenCLNetworkTest, OpenCLErrorsReadAsExceptionText) {
  EXPECT_EQ(ClErrorText(cl::Error(CL_INVALID_WORK_GROUP_SIZE, "clEnqueueNDRangeKernel")),
            "OpenCL error: clEnqueueNDRangeKernel returned -54 (CL_INVALID_WORK_GROUP_SIZE)");
  EXPECT_EQ(ClErrorText(cl::Error(-1001, "clGetPlatformIDs")),
            "OpenCL error: clGetPlatformIDs returned -1001 (CL_PLATFORM_NOT_FOUND_KHR)");
}

}  // namespace
}  // namespace vantal::opencl
