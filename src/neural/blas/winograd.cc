#include "neural/blas/winograd.h"

#include <immintrin.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "neural/blas/layers.h"

namespace vantal::blas {
namespace {

// Eight channels at once; GCC lowers this to AVX2 on the x86-64-v3 target.
typedef float Float8 __attribute__((vector_size(32)));
// Sixteen channels, so that each store fills a whole 64-byte cache line
// (two AVX2 registers; every use is inlined within this file, so the psABI
// note about 64-byte vectors does not apply).
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float Float16 __attribute__((vector_size(64)));

template <class V>
inline V Load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof(V));
  return v;
}

template <class V>
inline void Store(float* p, V v) {
  std::memcpy(p, &v, sizeof(V));
}

// One tile for sizeof(V) / 4 consecutive channels: p points at d[0][0],
// rows and columns of d are row_stride and col_stride floats apart, and
// element xi of the result goes to out + xi * xi_stride.
template <class V>
inline void InputTile(const float* p, size_t row_stride, size_t col_stride, float* out,
                      size_t xi_stride) {
  V d[4][4];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) d[i][j] = Load<V>(p + i * row_stride + j * col_stride);
  }
  V t[4][4];  // B^T d
  for (int j = 0; j < 4; ++j) {
    t[0][j] = d[0][j] - d[2][j];
    t[1][j] = d[1][j] + d[2][j];
    t[2][j] = d[2][j] - d[1][j];
    t[3][j] = d[1][j] - d[3][j];
  }
  for (int i = 0; i < 4; ++i) {  // (B^T d) B
    Store(out + (4 * i + 0) * xi_stride, t[i][0] - t[i][2]);
    Store(out + (4 * i + 1) * xi_stride, t[i][1] + t[i][2]);
    Store(out + (4 * i + 2) * xi_stride, t[i][2] - t[i][1]);
    Store(out + (4 * i + 3) * xi_stride, t[i][1] - t[i][3]);
  }
}

// One tile of the output transform for consecutive output channels: m[xi] at
// p + xi * xi_stride; Y[a][b] goes to out + a * row_stride + b * col_stride.
template <class V>
inline void OutputTile(const float* p, size_t xi_stride, float* out, size_t row_stride,
                       size_t col_stride) {
  V m[4][4];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) m[i][j] = Load<V>(p + (4 * i + j) * xi_stride);
  }
  V s[2][4];  // A^T m
  for (int j = 0; j < 4; ++j) {
    s[0][j] = m[0][j] + m[1][j] + m[2][j];
    s[1][j] = m[1][j] - m[2][j] - m[3][j];
  }
  for (int a = 0; a < 2; ++a) {  // (A^T m) A
    Store(out + a * row_stride, s[a][0] + s[a][1] + s[a][2]);
    Store(out + a * row_stride + col_stride, s[a][1] - s[a][2] - s[a][3]);
  }
}

constexpr size_t kPadded = 10;  // 8 squares plus a zero border on each side

// Transposes the 8x8 block of rows src + i * src_stride into rows
// dst + j * dst_stride.
inline void Transpose8x8(const float* src, size_t src_stride, float* dst, size_t dst_stride) {
  __m256 r[8], t[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + i * src_stride);
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    r[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    r[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    r[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    r[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int i = 0; i < 4; ++i) {
    _mm256_storeu_ps(dst + i * dst_stride, _mm256_permute2f128_ps(r[i], r[i + 4], 0x20));
    _mm256_storeu_ps(dst + (i + 4) * dst_stride, _mm256_permute2f128_ps(r[i], r[i + 4], 0x31));
  }
}

}  // namespace

void WinogradInputTransform(size_t t, size_t inputs, const float* input, float* transformed,
                            float* padded) {
  const size_t tiles = 16 * t;
  const size_t xi_stride = tiles * inputs;
  const size_t col_stride = inputs;
  const size_t row_stride = kPadded * inputs;
  std::fill(padded, padded + kPadded * kPadded * inputs, 0.0f);
  for (size_t n = 0; n < t; ++n) {
    // Square-major copy of the position with a zero border, so a tile's 4x4
    // block of eight channels is sixteen contiguous loads.
    const float* planes = input + n * inputs * 64;
    for (size_t rank = 0; rank < 8; ++rank) {
      float* dst = padded + ((rank + 1) * kPadded + 1) * inputs;
      const float* src = planes + rank * 8;
      size_t c = 0;
      for (; c + 8 <= inputs; c += 8) Transpose8x8(src + c * 64, 64, dst + c, inputs);
      for (; c < inputs; ++c) {
        for (size_t file = 0; file < 8; ++file) dst[file * inputs + c] = src[c * 64 + file];
      }
    }
    for (size_t ty = 0; ty < 4; ++ty) {
      for (size_t tx = 0; tx < 4; ++tx) {
        const size_t tile = n * 16 + 4 * ty + tx;
        const float* block = padded + (2 * ty * kPadded + 2 * tx) * inputs;
        float* out = transformed + tile * inputs;
        size_t c = 0;
        for (; c + 16 <= inputs; c += 16) {
          InputTile<Float16>(block + c, row_stride, col_stride, out + c, xi_stride);
        }
        for (; c + 8 <= inputs; c += 8) {
          InputTile<Float8>(block + c, row_stride, col_stride, out + c, xi_stride);
        }
        for (; c < inputs; ++c) {
          InputTile<float>(block + c, row_stride, col_stride, out + c, xi_stride);
        }
      }
    }
  }
}

void WinogradOutputTransform(size_t t, size_t outputs, const float* products, float* output,
                             float* squares, const ConvEpilogue& epilogue) {
  const size_t tiles = 16 * t;
  const size_t xi_stride = tiles * outputs;
  for (size_t n = 0; n < t; ++n) {
    for (size_t ty = 0; ty < 4; ++ty) {
      for (size_t tx = 0; tx < 4; ++tx) {
        const size_t tile = n * 16 + 4 * ty + tx;
        const float* m = products + tile * outputs;
        float* out = squares + (2 * ty * 8 + 2 * tx) * outputs;
        size_t o = 0;
        for (; o + 16 <= outputs; o += 16) {
          OutputTile<Float16>(m + o, xi_stride, out + o, 8 * outputs, outputs);
        }
        for (; o + 8 <= outputs; o += 8) {
          OutputTile<Float8>(m + o, xi_stride, out + o, 8 * outputs, outputs);
        }
        for (; o < outputs; ++o) OutputTile<float>(m + o, xi_stride, out + o, 8 * outputs, outputs);
      }
    }
    float* planes = output + n * outputs * 64;
    for (size_t rank = 0; rank < 8; ++rank) {
      const float* src = squares + rank * 8 * outputs;
      float* dst = planes + rank * 8;
      size_t o = 0;
      for (; o + 8 <= outputs; o += 8) Transpose8x8(src + o, outputs, dst + o * 64, 64);
      for (; o < outputs; ++o) {
        for (size_t file = 0; file < 8; ++file) dst[o * 64 + file] = src[file * outputs + o];
      }
    }
    if (epilogue.biases != nullptr) {
      const float* skip = epilogue.skip ? epilogue.skip + n * outputs * 64 : nullptr;
      AddBiasSkipRelu(1, outputs, planes, epilogue.biases, skip, epilogue.relu);
    }
  }
}

WinogradConv3x3::WinogradConv3x3(size_t max_positions, size_t max_inputs, size_t max_outputs)
    : max_positions_(max_positions),
      max_inputs_(max_inputs),
      max_outputs_(max_outputs),
      transformed_input_(16 * 16 * max_positions * max_inputs),
      products_(16 * 16 * max_positions * max_outputs),
      padded_(std::max(kPadded * kPadded * max_inputs, 64 * max_outputs)) {}

void WinogradConv3x3::Run(const Gemm& gemm, size_t t, size_t inputs, size_t outputs,
                          const float* input, const float* transformed_filters, float* output,
                          const ConvEpilogue& epilogue) {
  assert(t <= max_positions_ && inputs <= max_inputs_ && outputs <= max_outputs_);
  if (t == 0 || outputs == 0) return;
  const size_t tiles = 16 * t;
  if (inputs == 0) {
    std::fill(output, output + t * outputs * 64, 0.0f);
    if (epilogue.biases != nullptr) {
      AddBiasSkipRelu(t, outputs, output, epilogue.biases, epilogue.skip, epilogue.relu);
    }
    return;
  }
  WinogradInputTransform(t, inputs, input, transformed_input_.data(), padded_.data());
  for (size_t xi = 0; xi < 16; ++xi) {
    gemm.Multiply(false, static_cast<int>(outputs), static_cast<int>(tiles),
                  static_cast<int>(inputs), transformed_filters + xi * outputs * inputs,
                  static_cast<int>(outputs), transformed_input_.data() + xi * tiles * inputs,
                  static_cast<int>(inputs), products_.data() + xi * tiles * outputs,
                  static_cast<int>(outputs));
  }
  WinogradOutputTransform(t, outputs, products_.data(), output, padded_.data(), epilogue);
}

}  // namespace vantal::blas
