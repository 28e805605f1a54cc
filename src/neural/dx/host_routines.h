#pragma once

// What the DirectX 12 backend computes on the processor: half-precision
// conversion of weights and results, transposes of weight matrices, and the
// Winograd F(4x4, 3x3) filter transform.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantal::dx_backend {

// IEEE binary32 to binary16, round to nearest, ties to even; NaN stays a
// (quiet) NaN, magnitudes from 65520 on become infinity.
uint16_t FloatToHalf(float value);
// Exact binary16 to binary32 (zero, subnormals, normals, infinity, NaN).
float HalfToFloat(uint16_t half);

void ConvertFp32ToFp16(uint16_t* output, const float* input, size_t count);
std::vector<uint16_t> ConvertFp32ToFp16(const std::vector<float>& input);

// out[j * rows + i] = in[i * columns + j] for i < rows, j < columns.
void TransposeMatrix(float* output, const float* input, int rows, int columns);
std::vector<float> TransposeMatrix(const std::vector<float>& input, int rows, int columns);

// For 3x3 filters [C][Cin][3][3] (row-major), U = G g G^T with the 6x3 matrix
// G of F(4x4, 3x3), stored at out[((6r + s) * Cin + c) * C + k]: 36 matrices
// of Cin x C, the B operands of the transformed product.
std::vector<float> WinogradFilterTransformF4x4(int C, int Cin, const std::vector<float>& weights);

}  // namespace vantal::dx_backend
