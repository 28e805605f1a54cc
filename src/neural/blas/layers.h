#pragma once

#include <cstddef>
#include <cstdint>

#include "neural/blas/activations.h"
#include "neural/blas/gemm.h"

namespace vantal::blas {

// The CPU backend's layer routines other than the 3x3 convolution
// (winograd.h); plane expansion, the filter transform and the WDL softmax are
// shared with other backends (neural/shared/). Single precision throughout.
// Activations are channel fastest (activations.h). 1x1 filters and dense
// weights are outputs x inputs, element (o, i) at o * inputs + i.

// One position's planes as the shared expansion writes them (channels x 64,
// square fastest) into its padded channel-fastest form; the border is left
// as it is.
void PlanesToPadded(size_t channels, const float* planes, float* padded);

// output (t positions, outputs channels, compact) = relu(bias + filters
// applied to every square of input (t positions, inputs channels, padded)).
// rows_scratch holds t x 100 x outputs floats (the product over every padded
// square, border included).
void Convolve1x1(const Gemm& gemm, size_t t, size_t inputs, size_t outputs, const float* input,
                 const float* filters, const float* biases, float* rows_scratch, float* output);

// output (t x outputs) = W x + b for every position's input row (t x
// inputs), then ReLU when asked.
void DenseLayer(const Gemm& gemm, size_t t, size_t inputs, size_t outputs, const float* input,
                const float* weights, const float* biases, bool relu, float* output);

// data[n][o] += biases[o], then ReLU when asked (v when v > 0, else 0).
void AddBiasVector(size_t t, size_t outputs, const float* biases, bool relu, float* data);

// output[n * channels + c] = mean of the 64 squares of channel c of position
// n (input padded): x = 0 + v[0], then x += v[1] ... v[63] in square order,
// times 1/64.
void GlobalAveragePool(size_t t, size_t channels, const float* input, float* output);

// Squeeze-and-excitation gate with ReLU on padded tensors. gate holds 2C
// values per position: gamma = gate[2Cn + c], beta = gate[2Cn + C + c]; each
// square of channel c becomes max(0, ((sigmoid(gamma) * in) + beta) + skip),
// NaN giving 0. Only board squares are written.
void ApplySeGate(size_t channels, size_t t, const float* input, const float* skip,
                 const float* gate, float* output);

}  // namespace vantal::blas
