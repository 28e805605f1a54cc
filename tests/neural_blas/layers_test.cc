#include "neural/blas/layers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "common/fixture_network.h"
#include "common/reference_forward.h"
#include "neural/blas/gemm_eigen.h"
#include "neural/blas/gemm_openblas.h"
#include "neural/blas/scratch.h"

namespace vantal::blas {
namespace {

using testing::RandomFloats;
using testing::ToDouble;

TEST(GlobalAveragePoolTest, MeansEachPlane) {
  std::vector<float> in(128);
  for (int s = 0; s < 64; ++s) {
    in[s] = static_cast<float>(s);
    in[64 + s] = -2.0f;
  }
  float out[2];
  GlobalAveragePool(2, in.data(), out);
  EXPECT_EQ(out[0], 31.5f);
  EXPECT_EQ(out[1], -2.0f);
}

TEST(ApplySeGateTest, ZeroGammaHalvesInputBeforeBetaAndSkip) {
  const size_t channels = 2, t = 2;
  std::vector<float> in(t * channels * 64), skip(t * channels * 64), out(t * channels * 64);
  for (size_t i = 0; i < in.size(); ++i) {
    in[i] = static_cast<float>(i % 7) - 3.0f;
    skip[i] = 0.25f * static_cast<float>(i % 3);
  }
  // Position 0: gamma 0 for both channels, beta 1 and -1; position 1: gamma
  // very large (sigma 1) and beta 0.
  const std::vector<float> gate = {0, 0, 1, -1, 80, 80, 0, 0};
  ApplySeGate(channels, t, in.data(), skip.data(), gate.data(), out.data());
  for (size_t i = 0; i < in.size(); ++i) {
    const size_t n = i / (channels * 64), c = (i / 64) % channels;
    const float sigma = n == 0 ? 0.5f : 1.0f;
    const float beta = n == 0 ? (c == 0 ? 1.0f : -1.0f) : 0.0f;
    EXPECT_FLOAT_EQ(out[i], std::max(0.0f, sigma * in[i] + beta + skip[i])) << i;
  }
}

TEST(AddBiasSkipReluTest, BiasSkipAndReluPerChannel) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> data(2 * 64, 1.0f), skip(2 * 64, 0.5f);
  data[3] = nan;
  data[64 + 5] = -10.0f;
  const float biases[2] = {-2.0f, 3.0f};

  std::vector<float> a = data;
  AddBiasSkipRelu(1, 2, a.data(), biases, skip.data(), true);
  EXPECT_EQ(a[0], 0.0f);       // 0.5 + 1 - 2 < 0
  EXPECT_EQ(a[3], 0.0f);       // NaN -> 0 under ReLU
  EXPECT_EQ(a[64], 4.5f);      // 0.5 + 1 + 3
  EXPECT_EQ(a[64 + 5], 0.0f);  // 0.5 - 10 + 3 < 0

  std::vector<float> b = data;
  AddBiasSkipRelu(1, 2, b.data(), biases, nullptr, false);
  EXPECT_EQ(b[0], -1.0f);
  EXPECT_TRUE(std::isnan(b[3]));
  EXPECT_EQ(b[64 + 5], -7.0f);
}

class GemmLayerTest : public ::testing::TestWithParam<const Gemm*> {};

TEST_P(GemmLayerTest, Convolve1x1AgreesWithReference) {
  std::mt19937 rng(5);
  for (auto [t, inputs, outputs] :
       {std::tuple<size_t, size_t, size_t>{1, 1, 1}, {3, 17, 5}, {2, 64, 32}}) {
    const std::vector<float> in = RandomFloats(rng, t * inputs * 64);
    const std::vector<float> w = RandomFloats(rng, outputs * inputs);
    std::vector<float> out(t * outputs * 64);
    Convolve1x1(*GetParam(), t, inputs, outputs, in.data(), w.data(), out.data());
    const std::vector<double> expected =
        testing::DirectConv1x1(t, inputs, outputs, ToDouble(in), w);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], expected[i], 1e-5 * inputs);
  }
}

TEST_P(GemmLayerTest, DenseLayerOfOnePositionMatchesItsRowInABatch) {
  std::mt19937 rng(6);
  const size_t t = 7, inputs = 33, outputs = 19;
  const std::vector<float> in = RandomFloats(rng, t * inputs);
  const std::vector<float> w = RandomFloats(rng, outputs * inputs);
  const std::vector<float> b = RandomFloats(rng, outputs);
  for (bool relu : {false, true}) {
    std::vector<float> batch(t * outputs);
    DenseLayer(*GetParam(), t, inputs, outputs, in.data(), w.data(), b.data(), relu, batch.data());
    std::vector<double> expected = testing::DirectDense(t, inputs, outputs, ToDouble(in), w, b);
    for (size_t n = 0; n < t; ++n) {
      std::vector<float> single(outputs, 42.0f);
      DenseLayer(*GetParam(), 1, inputs, outputs, in.data() + n * inputs, w.data(), b.data(), relu,
                 single.data());
      for (size_t o = 0; o < outputs; ++o) {
        double e = expected[n * outputs + o];
        if (relu) e = std::max(e, 0.0);
        EXPECT_NEAR(single[o], batch[n * outputs + o], 1e-5);
        EXPECT_NEAR(batch[n * outputs + o], e, 1e-5);
      }
    }
  }
}

TEST_P(GemmLayerTest, DenseLayerWithoutInputsGivesBiases) {
  const float b[3] = {1.0f, -2.0f, 3.0f};
  std::vector<float> out(6, 42.0f);
  DenseLayer(*GetParam(), 2, 0, 3, nullptr, nullptr, b, true, out.data());
  EXPECT_EQ(out, (std::vector<float>{1, 0, 3, 1, 0, 3}));
}

INSTANTIATE_TEST_SUITE_P(Gemms, GemmLayerTest, ::testing::Values(&OpenBlasGemm(), &EigenGemm()),
                         [](const auto& test) { return test.param->Name(); });

}  // namespace
}  // namespace vantal::blas

namespace vantal::blas {
namespace {

TEST(ScratchVectorTest, ZeroFilledAndLargeOnesOnHugePageBoundaries) {
  for (size_t floats : {size_t{1}, size_t{1000}, (size_t{2} << 20) / 4, size_t{3} << 20}) {
    ScratchVector v(floats);
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; })) << floats;
    if (floats * sizeof(float) >= ScratchAllocator<float>::kHugePage) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % ScratchAllocator<float>::kHugePage, 0u);
    }
    v.back() = 1.0f;    // the whole block is writable
    v.push_back(2.0f);  // and regrows through the same allocator
    EXPECT_EQ(v.size(), floats + 1);
  }
}

}  // namespace
}  // namespace vantal::blas
