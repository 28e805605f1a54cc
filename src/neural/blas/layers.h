#pragma once

#include <cstddef>
#include <cstdint>

#include "neural/blas/gemm.h"

namespace vantal::blas {

// The CPU backend's layer routines other than the 3x3 convolution
// (winograd.h); plane expansion, the filter transform and the WDL softmax are
// shared with other backends (neural/shared/). Single precision throughout. Activations are laid
// out position, channel, square: element (n, c, s) of a tensor with K channels is at (n * K + c) *
// 64 + s, square s = rank * 8 + file. 1x1 filters and dense weights are outputs x inputs, element
// (o, i) at o * inputs + i.

// output (t x outputs x 64) = filters applied to every square of input
// (t x inputs x 64); no bias.
void Convolve1x1(const Gemm& gemm, size_t t, size_t inputs, size_t outputs, const float* input,
                 const float* filters, float* output);

// output (t x outputs) = W x + b for every position's input row (t x
// inputs), then ReLU when asked.
void DenseLayer(const Gemm& gemm, size_t t, size_t inputs, size_t outputs, const float* input,
                const float* weights, const float* biases, bool relu, float* output);

// data[n][o] += biases[o], then ReLU when asked.
void AddBiasVector(size_t t, size_t outputs, const float* biases, bool relu, float* data);

// In place on t x channels x 64: v = (skip + data) + bias with a skip tensor
// (same layout), v = bias + data without one (skip null); ReLU maps every
// value not above 0, NaN included, to 0.
void AddBiasSkipRelu(size_t t, size_t channels, float* data, const float* biases, const float* skip,
                     bool relu);

// output[p] = mean of the 64 squares of plane p, for planes planes.
void GlobalAveragePool(size_t planes, const float* input, float* output);

// Squeeze-and-excitation gate with ReLU. gate holds 2C values per position:
// gamma = gate[2Cn + c], beta = gate[2Cn + C + c]; each square of channel c
// becomes max(0, sigmoid(gamma) * in + beta + skip), NaN giving 0.
void ApplySeGate(size_t channels, size_t t, const float* input, const float* skip,
                 const float* gate, float* output);

}  // namespace vantal::blas
