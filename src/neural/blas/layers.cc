/*
 * Computes network layers on rows that hold the channels of one square, or the values of one
 * position, side by side. PlanesToPadded brings plane-ordered input into the padded layout,
 * Convolve1x1 goes from padded to compact, and GlobalAveragePool reduces padded squares to one row
 * per position, the shape DenseLayer takes. No state is kept between calls, and results go into
 * buffers the caller supplies.
 */
#include "neural/blas/layers.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "neural/blas/simd.h"
#include "utils/cpu_features.h"

namespace vantal::blas {

using namespace simd;

void PlanesToPadded(size_t channels, const float* planes, float* padded) {
  for (size_t rank = 0; rank < 8; ++rank) {
    for (size_t file = 0; file < 8; ++file) {
      float* dst = padded + SquareOffset(Layout::kPadded, channels, 0, rank, file);
      const float* src = planes + rank * 8 + file;
      // Planes lie 64 floats apart: channel 3 of rank 1, file 2 comes from planes[3 * 64 + 10] =
      // planes[202].
      for (size_t c = 0; c < channels; ++c) dst[c] = src[c * 64];
    }
  }
}

// The product covers border squares too, so the padded input can go to one matrix call as a single
// contiguous block; the loops afterwards copy out just the 64 board squares of each position.
ZQ4_CLONES_V3 void Convolve1x1(const Gemm& gemm, size_t t, size_t inputs, size_t outputs,
                               const float* input, const float* filters, const float* biases,
                               float* rows, float* output) {
  if (t == 0 || outputs == 0) return;
  const size_t squares = t * kPaddedSquares;
  if (inputs == 0) {
    // With no inputs the product is an empty sum, so zero rows leave relu(bias) as the output.
    std::fill(rows, rows + squares * outputs, 0.0f);
  } else {
    // rows^T (outputs x squares) = W (outputs x inputs) * input^T (inputs x
    // squares): column-major views of the row-major arrays.
    gemm.Multiply(true, static_cast<int>(outputs), static_cast<int>(squares),
                  static_cast<int>(inputs), filters, static_cast<int>(inputs), input,
                  static_cast<int>(inputs), rows, static_cast<int>(outputs));
  }
  for (size_t n = 0; n < t; ++n) {
    for (size_t rank = 0; rank < 8; ++rank) {
      for (size_t file = 0; file < 8; ++file) {
        const float* src = rows + SquareOffset(Layout::kPadded, outputs, n, rank, file);
        float* dst = output + SquareOffset(Layout::kCompact, outputs, n, rank, file);
        ForChannels(outputs, [&]<class V>(size_t o) ZQ4_SIMD_LAMBDA {
          Store(dst + o, Relu(Load<V>(biases + o) + Load<V>(src + o)));
        });
      }
    }
  }
}

void DenseLayer(const Gemm& gemm, size_t t, size_t inputs, size_t outputs, const float* input,
                const float* weights, const float* biases, bool relu, float* output) {
  if (t == 0 || outputs == 0) return;
  if (inputs == 0) {
    std::fill(output, output + t * outputs, 0.0f);
  } else if (t == 1) {
    // A single position needs only a matrix-vector product; both routes read the same outputs x
    // inputs weights.
    gemm.MatVec(static_cast<int>(outputs), static_cast<int>(inputs), weights, input, output);
  } else {
    gemm.Multiply(true, static_cast<int>(outputs), static_cast<int>(t), static_cast<int>(inputs),
                  weights, static_cast<int>(inputs), input, static_cast<int>(inputs), output,
                  static_cast<int>(outputs));
  }
  AddBiasVector(t, outputs, biases, relu, output);
}

void AddBiasVector(size_t t, size_t outputs, const float* biases, bool relu, float* data) {
  for (size_t n = 0; n < t; ++n) {
    float* row = data + n * outputs;
    for (size_t o = 0; o < outputs; ++o) {
      const float v = row[o] + biases[o];
      // NaN > 0 is false, so with relu a NaN becomes 0, while without it NaN passes through.
      row[o] = relu ? (v > 0.0f ? v : 0.0f) : v;
    }
  }
}

ZQ4_CLONES_V3 void GlobalAveragePool(size_t t, size_t channels, const float* input, float* output) {
  for (size_t n = 0; n < t; ++n) {
    ForChannels(channels, [&]<class V>(size_t c) ZQ4_SIMD_LAMBDA {
      V x = Splat<V>(0.0f) + Load<V>(input + SquareOffset(Layout::kPadded, channels, n, 0, 0) + c);
      for (size_t s = 1; s < 64; ++s) {
        x += Load<V>(input + SquareOffset(Layout::kPadded, channels, n, s / 8, s % 8) + c);
      }
      // 1/64 is a power of two, so scaling adds no rounding in the normal float range: a sum of 96
      // gives 1.5.
      Store(output + n * channels + c, x * 0.015625f);
    });
  }
}

ZQ4_CLONES_V3 void ApplySeGate(size_t channels, size_t t, const float* input, const float* skip,
                               const float* gate, float* output) {
  std::vector<float> sigma(channels);
  for (size_t n = 0; n < t; ++n) {
    const float* gamma = gate + 2 * channels * n;
    const float* beta = gamma + channels;
    // Gamma is shared by all squares of a channel, so the costly exp runs once per channel and
    // position instead of 64 times.
    for (size_t c = 0; c < channels; ++c) sigma[c] = 1.0f / (1.0f + std::exp(-gamma[c]));
    for (size_t rank = 0; rank < 8; ++rank) {
      for (size_t file = 0; file < 8; ++file) {
        const size_t at = SquareOffset(Layout::kPadded, channels, n, rank, file);
        ForChannels(channels, [&]<class V>(size_t c) ZQ4_SIMD_LAMBDA {
          // The parentheses fix the order of the float additions; regrouping could change the last
          // bits. With gamma 0, input 4, beta 1 and skip -5: 0.5 * 4 + 1 - 5 = -2, stored as 0.
          const V v = ((Load<V>(sigma.data() + c) * Load<V>(input + at + c)) + Load<V>(beta + c)) +
                      Load<V>(skip + at + c);
          Store(output + at + c, Relu(v));
        });
      }
    }
  }
}

}  // namespace vantal::blas
