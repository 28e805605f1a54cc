#include "neural/blas/layers.h"

#include <algorithm>
#include <cmath>

namespace vantal::blas {

void Convolve1x1(const Gemm& gemm, size_t t, size_t inputs, size_t outputs, const float* input,
                 const float* filters, float* output) {
  if (inputs == 0) {
    std::fill(output, output + t * outputs * 64, 0.0f);
    return;
  }
  if (outputs == 0) return;
  // Per position: out^T (64 x outputs) = in^T (64 x inputs) * W^T, all three
  // column-major views of the row-major arrays.
  for (size_t n = 0; n < t; ++n) {
    gemm.Multiply(false, 64, static_cast<int>(outputs), static_cast<int>(inputs),
                  input + n * inputs * 64, 64, filters, static_cast<int>(inputs),
                  output + n * outputs * 64, 64);
  }
}

void DenseLayer(const Gemm& gemm, size_t t, size_t inputs, size_t outputs, const float* input,
                const float* weights, const float* biases, bool relu, float* output) {
  if (t == 0 || outputs == 0) return;
  if (inputs == 0) {
    std::fill(output, output + t * outputs, 0.0f);
  } else if (t == 1) {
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
      row[o] = relu ? (v > 0.0f ? v : 0.0f) : v;
    }
  }
}

void AddBiasSkipRelu(size_t t, size_t channels, float* data, const float* biases, const float* skip,
                     bool relu) {
  for (size_t p = 0; p < t * channels; ++p) {
    const float bias = biases[p % channels];
    float* plane = data + p * 64;
    if (skip != nullptr) {
      const float* skip_plane = skip + p * 64;
      for (int s = 0; s < 64; ++s) {
        const float v = (skip_plane[s] + plane[s]) + bias;
        plane[s] = relu ? (v > 0.0f ? v : 0.0f) : v;
      }
    } else {
      for (int s = 0; s < 64; ++s) {
        const float v = bias + plane[s];
        plane[s] = relu ? (v > 0.0f ? v : 0.0f) : v;
      }
    }
  }
}

void GlobalAveragePool(size_t planes, const float* input, float* output) {
  for (size_t p = 0; p < planes; ++p) {
    const float* plane = input + p * 64;
    float x = 0.0f + plane[0];
    for (int s = 1; s < 64; ++s) x += plane[s];
    output[p] = x * 0.015625f;
  }
}

void ApplySeGate(size_t channels, size_t t, const float* input, const float* skip,
                 const float* gate, float* output) {
  for (size_t n = 0; n < t; ++n) {
    for (size_t c = 0; c < channels; ++c) {
      const float gamma = gate[2 * channels * n + c];
      const float beta = gate[2 * channels * n + channels + c];
      const float sigma = 1.0f / (1.0f + std::exp(-gamma));
      const size_t offset = (n * channels + c) * 64;
      for (int s = 0; s < 64; ++s) {
        const float v = ((sigma * input[offset + s]) + beta) + skip[offset + s];
        output[offset + s] = v > 0.0f ? v : 0.0f;
      }
    }
  }
}

}  // namespace vantal::blas
