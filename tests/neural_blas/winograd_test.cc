/*
 * Checks the Winograd 3x3 convolution against values computed directly, with both the OpenBLAS and
 * the Eigen matrix product. RunWinograd carries the shared path: it transforms the filters,
 * converts planes to the layouts the convolution works in, runs it and converts the result back,
 * so tests can index output as position, output plane, square. WinogradConvTest repeats its tests
 * for each product, covering shifts by a single tap, random sizes, untouched memory and the bias,
 * skip and ReLU epilogue. The final test compares the two products with each other.
 */
#include "neural/blas/winograd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "common/blas_layouts.h"
#include "common/fixture_network.h"
#include "common/reference_forward.h"
#include "neural/blas/activations.h"
#include "neural/blas/gemm_eigen.h"
#include "neural/blas/gemm_openblas.h"
#include "neural/shared/winograd_filter.h"

namespace vantal::blas {
namespace {

using testing::DirectConv3x3;
using testing::RandomFloats;
using testing::ToDouble;

// The convolution of planes (t x inputs x 64), as planes (t x outputs x 64).
std::vector<float> RunWinograd(const Gemm& gemm, size_t t, size_t inputs, size_t outputs,
                               const std::vector<float>& input, const std::vector<float>& filters,
                               Layout layout = Layout::kCompact, const ConvEpilogue& epilogue = {},
                               const std::vector<float>& skip_planes = {}) {
  // The filter transform takes outputs before inputs, while the convolution takes inputs before
  // outputs. Both are size_t, so a swap would compile.
  const std::vector<float> u = WinogradFilterTransform(filters, outputs, inputs);
  WinogradConv3x3 conv(t, inputs, outputs);
  // The fill of -7 makes a square that the convolution fails to write show up as a wrong value
  // instead of a plausible zero.
  std::vector<float> output(t * SquaresOf(layout) * outputs, -7.0f);
  const std::vector<float> skip = ToLayout(
      layout, t, outputs, skip_planes.empty() ? std::vector<float>(t * outputs * 64) : skip_planes);
  // The caller's skip pointer acts only as a flag, because its data is in plane order. The copy
  // converted to the output's layout replaces it and lives until Run has returned.
  ConvEpilogue with_skip = epilogue;
  if (epilogue.skip != nullptr) with_skip.skip = skip.data();
  // The input is in the padded layout whichever layout the output has. The temporary vector behind
  // data() lives until the end of this statement, so it outlasts the call.
  conv.Run(gemm, t, inputs, outputs, ToLayout(Layout::kPadded, t, inputs, input).data(), u.data(),
           output.data(), layout, with_skip);
  return FromLayout(layout, t, outputs, output);
}

class WinogradConvTest : public ::testing::TestWithParam<const Gemm*> {};

// A filter with a single 1 turns the convolution into a shift of the plane, which shows
// orientation errors that a symmetric filter would hide.
TEST_P(WinogradConvTest, SingleTapFiltersMovePlanes) {
  struct Case {
    int tap;     // r * 3 + k of the one non-zero filter entry
    int d_rank;  // output (r, f) = input (r - d_rank, f - d_file)
    int d_file;
  } cases[] = {{4, 0, 0}, {0, 1, 1}, {8, -1, -1}, {1, 1, 0}, {5, 0, -1}};
  std::mt19937 rng(1);
  const std::vector<float> plane = RandomFloats(rng, 64);
  for (const Case& c : cases) {
    std::vector<float> filter(9, 0.0f);
    filter[c.tap] = 1.0f;
    const std::vector<float> out = RunWinograd(*GetParam(), 1, 1, 1, plane, filter);
    for (int rank = 0; rank < 8; ++rank) {
      for (int file = 0; file < 8; ++file) {
        const int r = rank - c.d_rank, f = file - c.d_file;
        // A source square off the board reads the zero padding. For tap 0, output square 0 would
        // come from (-1, -1) and is 0, while square 9 is plane[0].
        const float expected = (r < 0 || r > 7 || f < 0 || f > 7) ? 0.0f : plane[r * 8 + f];
        EXPECT_NEAR(out[rank * 8 + file], expected, 1e-6)
            << "tap " << c.tap << " square " << rank * 8 + file;
      }
    }
  }
}

TEST_P(WinogradConvTest, AgreesWithDirectConvolution) {
  struct Case {
    size_t t, inputs, outputs;
  } cases[] = {{1, 1, 1},    {1, 3, 5},   {2, 8, 8},  {3, 13, 21},
               {1, 112, 16}, {4, 32, 40}, {2, 40, 24}};
  std::mt19937 rng(2);
  for (const Case& c : cases) {
    const std::vector<float> input = RandomFloats(rng, c.t * c.inputs * 64);
    const std::vector<float> filters = RandomFloats(rng, c.outputs * c.inputs * 9);
    const std::vector<double> expected =
        DirectConv3x3(c.t, c.inputs, c.outputs, ToDouble(input), filters);
    // Each output sums 9 * inputs products of magnitude below 1.
    const double tolerance = 1e-5 * 9 * c.inputs;
    for (const Layout layout : {Layout::kCompact, Layout::kPadded}) {
      const std::vector<float> out =
          RunWinograd(*GetParam(), c.t, c.inputs, c.outputs, input, filters, layout);
      for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_NEAR(out[i], expected[i], tolerance)
            << "t=" << c.t << " in=" << c.inputs << " out=" << c.outputs << " at " << i;
      }
    }
  }
}

TEST_P(WinogradConvTest, WritesOnlyTheBoardSquaresOfTheGivenPositions) {
  std::mt19937 rng(3);
  const size_t inputs = 9, outputs = 10;
  const std::vector<float> input = RandomFloats(rng, 2 * inputs * 64);
  const std::vector<float> filters = RandomFloats(rng, outputs * inputs * 9);
  const std::vector<float> u = WinogradFilterTransform(filters, outputs, inputs);
  // The object is built for 4 positions, 16 inputs and 16 outputs but run with 2, 9 and 10, so
  // strides must follow the sizes given to Run, not the largest ones.
  WinogradConv3x3 conv(4, 16, 16);
  std::vector<float> output(4 * kPaddedSquares * outputs, -7.0f);
  conv.Run(*GetParam(), 2, inputs, outputs, ToLayout(Layout::kPadded, 2, inputs, input).data(),
           u.data(), output.data(), Layout::kPadded);
  const std::vector<double> expected = DirectConv3x3(2, inputs, outputs, ToDouble(input), filters);
  const std::vector<float> board = FromLayout(Layout::kPadded, 2, outputs, output);
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(board[i], expected[i], 1e-4);
  // The border of the two positions and everything of the other two stay.
  const std::vector<float> untouched = ToLayout(Layout::kPadded, 2, outputs, board, -7.0f);
  // The rebuilt array holds -7 in the border squares. A board square that happened to be -7 would
  // pass as well, since its value was read from output itself.
  for (size_t i = 0; i < untouched.size(); ++i) {
    if (untouched[i] == -7.0f) {
      ASSERT_EQ(output[i], -7.0f) << i;
    }
  }
  for (size_t i = untouched.size(); i < output.size(); ++i) ASSERT_EQ(output[i], -7.0f) << i;
}

TEST_P(WinogradConvTest, EpilogueAddsBiasAndSkipThenRelu) {
  std::mt19937 rng(6);
  const size_t t = 3, inputs = 24, outputs = 21;
  const std::vector<float> input = RandomFloats(rng, t * inputs * 64);
  std::vector<float> skip = RandomFloats(rng, t * outputs * 64);
  skip[3] = std::numeric_limits<float>::quiet_NaN();  // ReLU gives 0 for it
  const std::vector<float> biases = RandomFloats(rng, outputs);
  const std::vector<float> filters = RandomFloats(rng, outputs * inputs * 9);
  const std::vector<float> plain = RunWinograd(*GetParam(), t, inputs, outputs, input, filters);
  for (const Layout layout : {Layout::kCompact, Layout::kPadded}) {
    for (const bool with_skip : {false, true}) {
      for (const bool relu : {false, true}) {
        const std::vector<float> fused = RunWinograd(
            *GetParam(), t, inputs, outputs, input, filters, layout,
            {.biases = biases.data(), .skip = with_skip ? skip.data() : nullptr, .relu = relu},
            skip);
        for (size_t i = 0; i < plain.size(); ++i) {
          // i / 64 counts planes over all positions, and the remainder gives the output plane: i =
          // 1408 is plane 22, which is output 1 of position 1.
          const float bias = biases[(i / 64) % outputs];
          // The comparison below is exact and float addition is not associative, so the skip must
          // be added before the bias, as here.
          float v = with_skip ? (skip[i] + plain[i]) + bias : bias + plain[i];
          if (relu) v = v > 0.0f ? v : 0.0f;
          // NaN is unequal to itself, so it needs its own test. It is expected at i = 3 when the
          // skip is added without ReLU.
          ASSERT_TRUE(fused[i] == v || (std::isnan(fused[i]) && std::isnan(v)))
              << "skip " << with_skip << " relu " << relu << " at " << i << ": " << fused[i]
              << " != " << v;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Gemms, WinogradConvTest, ::testing::Values(&OpenBlasGemm(), &EigenGemm()),
                         [](const auto& test) { return test.param->Name(); });

TEST(WinogradGemmsTest, EigenAndOpenBlasAgree) {
  std::mt19937 rng(4);
  const size_t t = 5, inputs = 64, outputs = 48;
  const std::vector<float> input = RandomFloats(rng, t * inputs * 64);
  const std::vector<float> filters = RandomFloats(rng, outputs * inputs * 9);
  const std::vector<float> a = RunWinograd(OpenBlasGemm(), t, inputs, outputs, input, filters);
  const std::vector<float> b = RunWinograd(EigenGemm(), t, inputs, outputs, input, filters);
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-4) << i;
}

}  // namespace
}  // namespace vantal::blas
