/*
 * Prepares numbers on the processor in the forms the GPU buffers take: halves made by integer
 * arithmetic on a float's bits, transposed matrices, and 3x3 filters transformed to 6x6 points.
 * The vector overloads size their result and call the pointer versions, which trust the caller for
 * the lengths. A transpose needs an output apart from its input, since it writes in another order
 * than it reads.
 */
#include "neural/dx/host_routines.h"

#include <bit>
#include <cassert>

namespace vantal::dx_backend {

uint16_t FloatToHalf(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  uint32_t a = bits & 0x7fffffff;
  uint16_t half;
  if (a >= 0x477ff000) {
    // Magnitude from 65520 on: infinity, or a NaN that keeps its top
    // fraction bits and is made quiet.
    half = (a > 0x7f800000) ? static_cast<uint16_t>(((a >> 13) - 0x38000) | 0x200) : 0x7c00;
  } else if (a <= 0x33000000) {
    half = 0;  // at most 2^-25: rounds to zero (ties to even)
  } else if (a <= 0x387fefff) {
    // A subnormal half: shift the significand, adding half a unit in the last
    // place only when a lower bit or the last kept bit is set.
    const uint32_t m = (a & 0x7fffff) | 0x800000;
    // The shift s runs from 14 to 24 here. For 2^-24 the exponent field is 103, so s = 23, m =
    // 0x800000 is rounded to 0xc00000, and the shift leaves 1, the smallest half.
    const uint32_t s = 126 - (a >> 23);
    uint32_t rounded = m;
    if (m & (0x17fffffu >> (24 - s))) rounded += 0x800000u >> (24 - s);
    half = static_cast<uint16_t>(rounded >> s);
  } else {
    // The unsigned sum wraps on purpose: 1.0f is 0x3f800000, becomes 0x07800000 and shifts to
    // 0x3c00. The mask leaves out bit 12, so an exact tie such as 0x3f801000 rounds up only if bit
    // 13 is set; here it stays 0x3c00.
    a += (a & 0x2fff) ? 0xc8001000u : 0xc8000000u;  // re-bias by -112, round
    half = static_cast<uint16_t>(a >> 13);
  }
  return half | sign;
}

float HalfToFloat(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000) << 16;
  uint32_t m = half & 0x7fff;
  float magnitude;
  if ((m & 0x7c00) == 0) {
    magnitude = static_cast<float>(m) * 0x1p-24f;  // zero and subnormals
  } else if (m < 0x7c00) {
    magnitude = std::bit_cast<float>((m << 13) + 0x38000000);
  } else {
    // Infinity has no fraction bits and passes unchanged, 0x7c00 giving 0x7f800000; a NaN gets its
    // quiet bit.
    if (m & 0x1ff) m |= 0x200;
    magnitude = std::bit_cast<float>((m << 13) + 0x70000000);
  }
  return std::bit_cast<float>(std::bit_cast<uint32_t>(magnitude) | sign);
}

void ConvertFp32ToFp16(uint16_t* output, const float* input, size_t count) {
  for (size_t i = 0; i < count; ++i) output[i] = FloatToHalf(input[i]);
}

std::vector<uint16_t> ConvertFp32ToFp16(const std::vector<float>& input) {
  std::vector<uint16_t> output(input.size());
  ConvertFp32ToFp16(output.data(), input.data(), input.size());
  return output;
}

void TransposeMatrix(float* output, const float* input, int rows, int columns) {
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < columns; ++j) output[j * rows + i] = input[i * columns + j];
  }
}

std::vector<float> TransposeMatrix(const std::vector<float>& input, int rows, int columns) {
  assert(input.size() == static_cast<size_t>(rows) * columns);
  std::vector<float> output(input.size());
  TransposeMatrix(output.data(), input.data(), rows, columns);
  return output;
}

std::vector<float> WinogradFilterTransformF4x4(int C, int Cin, const std::vector<float>& weights) {
  static constexpr float G[6][3] = {{1.0f / 4, 0, 0},
                                    {-1.0f / 6, -1.0f / 6, -1.0f / 6},
                                    {-1.0f / 6, 1.0f / 6, -1.0f / 6},
                                    {1.0f / 24, 1.0f / 12, 1.0f / 6},
                                    {1.0f / 24, -1.0f / 12, 1.0f / 6},
                                    {0, 0, 1}};
  assert(weights.size() == static_cast<size_t>(C) * Cin * 9);
  std::vector<float> out(36 * static_cast<size_t>(Cin) * C);
  for (int k = 0; k < C; ++k) {
    for (int c = 0; c < Cin; ++c) {
      const float* g = &weights[(static_cast<size_t>(k) * Cin + c) * 9];
      float Gg[6][3];
      for (int r = 0; r < 6; ++r) {
        for (int j = 0; j < 3; ++j) {
          // First half of the product, G times g; the loop below multiplies by G transposed. The
          // last row of G picks a single value, so r = s = 5 yields g[2][2] itself.
          Gg[r][j] = G[r][0] * g[0 * 3 + j] + G[r][1] * g[1 * 3 + j] + G[r][2] * g[2 * 3 + j];
        }
      }
      for (int r = 0; r < 6; ++r) {
        for (int s = 0; s < 6; ++s) {
          const float u = Gg[r][0] * G[s][0] + Gg[r][1] * G[s][1] + Gg[r][2] * G[s][2];
          // The transform point is the outermost index, so each point has one contiguous Cin x C
          // matrix. With C = 2 and Cin = 3, point 8 starts at 48, and c = 1, k = 1 lands at 51.
          out[((static_cast<size_t>(6 * r + s)) * Cin + c) * C + k] = u;
        }
      }
    }
  }
  return out;
}

}  // namespace vantal::dx_backend
