#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "neural/blas/gemm.h"
#include "neural/blas/scratch.h"

namespace vantal::blas {

// Winograd F(2x2, 3x3) convolution of 8x8 planes.
//
// Layouts (floats): activations are position, channel, square (square =
// rank * 8 + file). A plane is cut into 16 tiles (ty, tx), numbered
// 4 * ty + tx; tile (ty, tx) reads rows 2ty-1 .. 2ty+2 and columns
// 2tx-1 .. 2tx+2 (zero outside the board) and yields rows 2ty, 2ty+1 and
// columns 2tx, 2tx+1. Within a 4x4 transformed tile, element (a, b) has index
// xi = 4a + b. For t positions there are T = 16t tiles (tile n * 16 + 4ty + tx).
//   transformed filters U: (xi, input, output), output fastest;
//   transformed input V:   (xi, tile, input), input fastest;
//   products M:            (xi, tile, output), output fastest.

// U comes from WinogradFilterTransform (neural/shared/winograd_filter.h), done
// once per network.

// What follows a convolution, applied to each position's planes while they
// are still in cache: exactly AddBiasSkipRelu (layers.h) with these
// arguments. Without biases nothing is applied.
struct ConvEpilogue {
  const float* biases = nullptr;  // one per output channel
  const float* skip = nullptr;    // t x outputs x 64, or null
  bool relu = false;
};

// 3x3 convolution with zero padding and no bias, by input transform, 16
// matrix products (one per xi) and output transform. The object owns its
// scratch memory, sized at construction for the largest chunk and channel
// counts it will see; one object serves one thread at a time.
class WinogradConv3x3 {
 public:
  WinogradConv3x3(size_t max_positions, size_t max_inputs, size_t max_outputs);

  // output (t x outputs x 64) = conv(input (t x inputs x 64), U), then the
  // epilogue. t, inputs and outputs must not exceed the sizes given at
  // construction; output must overlap neither input nor the skip tensor.
  void Run(const Gemm& gemm, size_t t, size_t inputs, size_t outputs, const float* input,
           const float* transformed_filters, float* output, const ConvEpilogue& epilogue = {});

 private:
  size_t max_positions_;
  size_t max_inputs_;
  size_t max_outputs_;
  ScratchVector transformed_input_;  // V, 16 x 16 max_positions x max_inputs
  ScratchVector products_;           // M, 16 x 16 max_positions x max_outputs
  std::vector<float> padded_;        // one position, squares x channels, 10x10 with border
};

// The two activation transforms on their own, for tests and benchmarks.
// input: t x inputs x 64; writes V for T = 16t tiles.
void WinogradInputTransform(size_t t, size_t inputs, const float* input, float* transformed,
                            float* padded_scratch);
// products: M for T = 16t tiles; writes t x outputs x 64.
void WinogradOutputTransform(size_t t, size_t outputs, const float* products, float* output,
                             float* square_scratch, const ConvEpilogue& epilogue = {});

}  // namespace vantal::blas
