// The dx12 backend's host routines: half-precision conversion against the
// processor's F16C instructions, transposes, and the Winograd F(4x4, 3x3)
// filter transform against direct convolution.

#include "neural/dx/host_routines.h"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <random>

namespace vantal::dx_backend {
namespace {

// Checks each host routine against a reference computed another way: processor instructions,
// hand-worked values, or a convolution written as plain loops. The tests share no state. Random
// inputs come from generators with fixed seeds, so a failing input comes up again on the next run
// with the same standard library. The conversion sweeps stop at their first mismatch, while the
// table and matrix checks go on and report each one.
TEST(HostRoutinesTest, HalfToFloatMatchesF16cForEveryHalf) {
  for (uint32_t bits = 0; bits < 65536; ++bits) {
    const auto half = static_cast<uint16_t>(bits);
    const float expected = _cvtsh_ss(half);
    const float actual = HalfToFloat(half);
    // Comparing bit patterns lets NaN results match, which float equality never would, and tells
    // -0 from +0.
    ASSERT_EQ(std::bit_cast<uint32_t>(actual), std::bit_cast<uint32_t>(expected))
        << "half 0x" << std::hex << bits;
  }
}

TEST(HostRoutinesTest, FloatToHalfRoundsToNearestEven) {
  struct Case {
    float value;
    uint16_t half;
  };
  // Half spacing at 1.0 is 2^-10, so 0x1.002p0 lies midway between 0x3c00 and 0x3c01 and goes to
  // the even 0x3c00, while 0x1.006p0 goes up to 0x3c02. 65520 is midway between 65504 and 65536,
  // so it becomes infinity. 0x1.ffcp-15 is a tie that carries from the subnormals into the
  // smallest normal, 0x0400.
  const Case cases[] = {
      {65504.0f, 0x7bff},  {65519.99f, 0x7bff},  {65520.0f, 0x7c00},     {1.0f, 0x3c00},
      {0x1p-24f, 0x0001},  {0x1p-26f, 0x0000},   {0x1p-25f, 0x0000},     {0x1.8p-25f, 0x0001},
      {-0.0f, 0x8000},     {0x1.002p0f, 0x3c00}, {0x1.006p0f, 0x3c02},   {0x1.0021p0f, 0x3c01},
      {-2.5f, 0xc100},     {0x1p-14f, 0x0400},   {0x1.ffcp-15f, 0x0400}, {INFINITY, 0x7c00},
      {-INFINITY, 0xfc00}, {1e10f, 0x7c00},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloatToHalf(c.value), c.half) << c.value;
  }
  // This NaN's only mantissa bit is among the 13 that narrowing drops; plain truncation would
  // leave infinity.
  const uint16_t nan = FloatToHalf(std::bit_cast<float>(0x7f800001u));
  EXPECT_EQ(nan & 0x7c00, 0x7c00);
  EXPECT_NE(nan & 0x200, 0);  // quiet
}

TEST(HostRoutinesTest, FloatToHalfMatchesF16cOnManyFloats) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000000; ++i) {
    // Mostly magnitudes half precision covers, some far outside, NaNs too.
    uint32_t bits = rng();
    // Three draws in four keep their sign and mantissa but get a biased exponent of 100 to 159,
    // magnitudes from 2^-27 up to just under 2^33. The fourth keeps its raw bits, which is where
    // NaNs and infinities can come from.
    if (i % 4) bits = (bits & 0x807fffff) | ((100 + rng() % 60) << 23);
    const float value = std::bit_cast<float>(bits);
    ASSERT_EQ(FloatToHalf(value), _cvtss_sh(value, _MM_FROUND_TO_NEAREST_INT))
        << "float 0x" << std::hex << bits;
  }
}

TEST(HostRoutinesTest, TransposeMatrixSwapsRowsAndColumns) {
  const std::vector<float> in = {1, 2, 3, 4, 5, 6};  // 2 x 3
  EXPECT_EQ(TransposeMatrix(in, 2, 3), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(TransposeMatrix(TransposeMatrix(in, 2, 3), 3, 2), in);
}

TEST(HostRoutinesTest, CentreFilterTransformIsTheOuterProductOfGsMiddleColumn) {
  const std::vector<float> centre = {0, 0, 0, 0, 1, 0, 0, 0, 0};
  const std::vector<float> u = WinogradFilterTransformF4x4(1, 1, centre);
  // With a single centre weight, G f G^T reduces to this column times its own transpose.
  const double g1[6] = {0, -1.0 / 6, 1.0 / 6, 1.0 / 12, -1.0 / 12, 0};
  for (int r = 0; r < 6; ++r) {
    for (int s = 0; s < 6; ++s) EXPECT_NEAR(u[6 * r + s], g1[r] * g1[s], 1e-7) << r << "," << s;
  }
  EXPECT_NEAR(u[7], 1.0 / 36, 1e-7);
  EXPECT_EQ(u[0], 0.0f);
}

// The F(4x4, 3x3) transforms of the shaders around the host filter
// transform, in double precision, against the 3x3 convolution itself.
TEST(HostRoutinesTest, WinogradF4x4ComputesTheConvolution) {
  constexpr double Bt[6][6] = {{4, 0, -5, 0, 1, 0},  {0, -4, -4, 1, 1, 0}, {0, 4, -4, -1, 1, 0},
                               {0, -2, -1, 2, 1, 0}, {0, 2, -1, -2, 1, 0}, {0, 4, 0, -5, 0, 1}};
  constexpr double At[4][6] = {
      {1, 1, 1, 1, 1, 0}, {0, 1, -1, 2, -2, 0}, {0, 1, 1, 4, 4, 0}, {0, 1, -1, 8, -8, 1}};
  // Unequal channel counts make a swap of C and Cin in the filter layout show up as wrong sums.
  const int C = 3, Cin = 2;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uniform(-1, 1);
  std::vector<float> filters(C * Cin * 9), input(Cin * 64);
  for (float& f : filters) f = uniform(rng);
  for (float& x : input) x = uniform(rng);
  const std::vector<float> U = WinogradFilterTransformF4x4(C, Cin, filters);
  for (int k = 0; k < C; ++k) {
    double out[8][8] = {};
    for (int c = 0; c < Cin; ++c) {
      for (int ty = 0; ty < 2; ++ty) {
        for (int tx = 0; tx < 2; ++tx) {
          double d[6][6], v[6][6] = {}, t[6][6] = {};
          for (int i = 0; i < 6; ++i) {
            for (int j = 0; j < 6; ++j) {
              // Tiles step by 4 but read 6 samples, starting one before their output: tile 0
              // covers -1 to 4 and tile 1 covers 3 to 8.
              const int y = 4 * ty + i - 1, x = 4 * tx + j - 1;
              d[i][j] = (y < 0 || y > 7 || x < 0 || x > 7) ? 0 : input[c * 64 + 8 * y + x];
            }
          }
          for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 6; ++j)
              for (int q = 0; q < 6; ++q) t[i][j] += Bt[i][q] * d[q][j];
          for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 6; ++j)
              for (int q = 0; q < 6; ++q) v[i][j] += t[i][q] * Bt[j][q];
          // U is indexed by transform point, then input channel, then output channel: point (1,
          // 2), c = 1, k = 0 is ((6 + 2) * 2 + 1) * 3 = 51.
          double m[6][6], y4[4][6] = {};
          for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 6; ++j) m[i][j] = v[i][j] * U[((6 * i + j) * Cin + c) * C + k];
          for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 6; ++j)
              for (int q = 0; q < 6; ++q) y4[i][j] += At[i][q] * m[q][j];
          for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
              double s = 0;
              for (int q = 0; q < 6; ++q) s += y4[i][q] * At[j][q];
              // Adds up over input channels; the four tiles write separate 4x4 blocks.
              out[4 * ty + i][4 * tx + j] += s;
            }
          }
        }
      }
    }
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        double direct = 0;
        for (int c = 0; c < Cin; ++c) {
          for (int r = 0; r < 3; ++r) {
            for (int q = 0; q < 3; ++q) {
              const int iy = y + r - 1, ix = x + q - 1;
              if (iy < 0 || iy > 7 || ix < 0 || ix > 7) continue;
              // The kernel is applied unflipped, with weight (1, 1) on the output square itself.
              direct += filters[((k * Cin + c) * 3 + r) * 3 + q] * input[c * 64 + 8 * iy + ix];
            }
          }
        }
        EXPECT_NEAR(out[y][x], direct, 1e-5) << "output " << k << " at " << y << "," << x;
      }
    }
  }
}

}  // namespace
}  // namespace vantal::dx_backend
