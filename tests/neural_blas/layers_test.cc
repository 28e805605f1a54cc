/*
 * Runs the layer functions of the BLAS backend one by one and compares them with values worked out
 * in the test or by a slow reference. Test data is made plane by plane, 64 squares to a channel,
 * put into the padded layout with ToLayout, and brought back from the output layout with
 * FromLayout before comparing. The convolution and dense tests run once for each of two Gemm
 * implementations, so both must meet the same expectations. Random data comes from fixed seeds, so
 * a failure repeats. The last test covers the zero-filled scratch vector.
 */
#include "neural/blas/layers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "common/blas_layouts.h"
#include "common/fixture_network.h"
#include "common/reference_forward.h"
#include "neural/blas/gemm_eigen.h"
#include "neural/blas/gemm_openblas.h"
#include "neural/blas/scratch.h"

namespace vantal::blas {
namespace {

using testing::RandomFloats;
using testing::ToDouble;

TEST(GlobalAveragePoolTest, MeansEachChannel) {
  std::vector<float> planes(2 * 3 * 64);
  for (size_t n = 0; n < 2; ++n) {
    for (int s = 0; s < 64; ++s) {
      // The squares 0 to 63 sum to 2016, and 2016 / 64 = 31.5. All the means here are exact in
      // float, which is why the final check can use plain equality.
      planes[(n * 3 + 0) * 64 + s] = static_cast<float>(s);
      planes[(n * 3 + 1) * 64 + s] = -2.0f;
      // The value depends on the position, so reading the wrong position's planes shows up in the
      // result.
      planes[(n * 3 + 2) * 64 + s] = n == 0 ? 1.0f : 0.5f;
    }
  }
  // The border holds junk the mean must not see.
  const std::vector<float> in = ToLayout(Layout::kPadded, 2, 3, planes, 1000.0f);
  float out[6];
  GlobalAveragePool(2, 3, in.data(), out);
  EXPECT_EQ(std::vector<float>(out, out + 6), (std::vector<float>{31.5f, -2, 1, 31.5f, -2, 0.5f}));
}

TEST(ApplySeGateTest, ZeroGammaHalvesInputBeforeBetaAndSkip) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 19 is no multiple of 4, 8 or 16, so a loop working in blocks of such a width has a remainder
  // to deal with.
  for (const size_t channels : {size_t{2}, size_t{19}}) {
    const size_t t = 2;
    std::vector<float> in(t * channels * 64), skip(t * channels * 64);
    for (size_t i = 0; i < in.size(); ++i) {
      in[i] = static_cast<float>(i % 7) - 3.0f;
      skip[i] = 0.25f * static_cast<float>(i % 3);
    }
    // Index 5 is position 0, channel 0, square 5. The sum there is NaN, and since NaN > 0 is false
    // the expected output is 0: the final clamp must turn NaN into zero, not pass it on.
    skip[5] = nan;
    // Position 0: gamma 0 for every channel, beta 1 and -1 by turns;
    // position 1: gamma very large (sigma 1) and beta 0.
    std::vector<float> gate(2 * channels * t, 0.0f);
    // Each position has its gammas first and its betas after them. Position 0 starts at 0 and
    // position 1 at 2 * channels, whose betas, from 3 * channels, keep the zero fill.
    for (size_t c = 0; c < channels; ++c) {
      gate[channels + c] = c % 2 == 0 ? 1.0f : -1.0f;
      gate[2 * channels + c] = 80.0f;
    }
    const std::vector<float> padded_in = ToLayout(Layout::kPadded, t, channels, in);
    const std::vector<float> padded_skip = ToLayout(Layout::kPadded, t, channels, skip);
    // Results are clamped at zero, so -7 can't be a computed value and marks whatever was left
    // unwritten.
    std::vector<float> padded_out(padded_in.size(), -7.0f);
    ApplySeGate(channels, t, padded_in.data(), padded_skip.data(), gate.data(), padded_out.data());
    const std::vector<float> out = FromLayout(Layout::kPadded, t, channels, padded_out);
    for (size_t i = 0; i < in.size(); ++i) {
      const size_t n = i / (channels * 64), c = (i / 64) % channels;
      const float sigma = n == 0 ? 0.5f : 1.0f;
      const float beta = n == 0 ? (c % 2 == 0 ? 1.0f : -1.0f) : 0.0f;
      const float v = sigma * in[i] + beta + skip[i];
      EXPECT_FLOAT_EQ(out[i], v > 0.0f ? v : 0.0f) << channels << " channels, at " << i;
    }
    // Only the board squares are written.
    const std::vector<float> border = ToLayout(Layout::kPadded, t, channels, in, -7.0f);
    for (size_t i = 0; i < border.size(); ++i) {
      // The inputs lie between -3 and 3, so -7 in this vector is found on border squares only.
      if (border[i] == -7.0f) {
        ASSERT_EQ(padded_out[i], -7.0f) << i;
      }
    }
  }
}

class GemmLayerTest : public ::testing::TestWithParam<const Gemm*> {};

TEST_P(GemmLayerTest, Convolve1x1AgreesWithReference) {
  std::mt19937 rng(5);
  for (auto [t, inputs, outputs] :
       {std::tuple<size_t, size_t, size_t>{1, 1, 1}, {3, 17, 5}, {2, 64, 32}}) {
    const std::vector<float> in = RandomFloats(rng, t * inputs * 64);
    const std::vector<float> w = RandomFloats(rng, outputs * inputs);
    const std::vector<float> b = RandomFloats(rng, outputs);
    std::vector<float> rows(t * kPaddedSquares * outputs), out(t * outputs * 64);
    // The temporary from ToLayout lives until the end of this statement, so its data pointer holds
    // for the whole call.
    Convolve1x1(*GetParam(), t, inputs, outputs, ToLayout(Layout::kPadded, t, inputs, in).data(),
                w.data(), b.data(), rows.data(), out.data());
    const std::vector<float> planes = FromLayout(Layout::kCompact, t, outputs, out);
    const std::vector<double> expected =
        testing::DirectConv1x1(t, inputs, outputs, ToDouble(in), w);
    for (size_t i = 0; i < out.size(); ++i) {
      // The reference result comes without biases or clamping, so both are applied here.
      const double v = expected[i] + b[(i / 64) % outputs];
      // Rounding errors add up over the summed inputs, so the tolerance grows with their number.
      ASSERT_NEAR(planes[i], v > 0 ? v : 0.0, 1e-5 * inputs);
    }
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
      // The 42 shows up if an output isn't overwritten.
      std::vector<float> single(outputs, 42.0f);
      DenseLayer(*GetParam(), 1, inputs, outputs, in.data() + n * inputs, w.data(), b.data(), relu,
                 single.data());
      for (size_t o = 0; o < outputs; ++o) {
        double e = expected[n * outputs + o];
        if (relu) e = std::max(e, 0.0);
        // A product of one row may add its terms in a different order from a product of seven, so
        // the two are compared with a tolerance.
        EXPECT_NEAR(single[o], batch[n * outputs + o], 1e-5);
        EXPECT_NEAR(batch[n * outputs + o], e, 1e-5);
      }
    }
  }
}

TEST_P(GemmLayerTest, DenseLayerWithoutInputsGivesBiases) {
  const float b[3] = {1.0f, -2.0f, 3.0f};
  std::vector<float> out(6, 42.0f);
  // With zero inputs there is nothing to multiply, so null input and weight pointers must be
  // accepted and each row is just the biases, with -2 clamped to 0.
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
  // The sizes in bytes are 4, 4000, 2 MiB and 12 MiB.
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
