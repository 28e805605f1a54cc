#pragma once

#include <cstddef>

#include "neural/blas/activations.h"
#include "neural/blas/gemm.h"
#include "neural/blas/scratch.h"

namespace vantal::blas {

// Winograd F(2x2, 3x3) convolution of 8x8 planes.
//
// Input and output are channel-fastest activations (activations.h). A plane
// is cut into 16 tiles (ty, tx), numbered 4 * ty + tx; tile (ty, tx) reads
// rows 2ty-1 .. 2ty+2 and columns 2tx-1 .. 2tx+2 (the zero border outside the
// board) and yields rows 2ty, 2ty+1 and columns 2tx, 2tx+1. Within a 4x4
// transformed tile, element (a, b) has index xi = 4a + b. For t positions
// there are T = 16t tiles (tile n * 16 + 4ty + tx).
//   transformed filters U: (xi, input, output), output fastest;
//   transformed input V:   (xi, tile, input), input fastest;
//   products M:            (xi, tile, output), output fastest.
// U comes from WinogradFilterTransform (neural/shared/winograd_filter.h), done
// once per network.

// What follows a convolution, applied to each tile's outputs while they are
// in registers: v = (skip + y) + bias with a skip tensor (same layout as the
// output), v = bias + y without; with relu, v = v when v > 0, else 0 (NaN
// gives 0). Without biases nothing is applied.
struct ConvEpilogue {
  const float* biases = nullptr;  // one per output channel
  const float* skip = nullptr;    // t positions, outputs channels, the output's layout, or null
  bool relu = false;
};

// 3x3 convolution with zero padding, by input transform, 16 matrix products
// (one per xi) and output transform. The object owns V and M, sized at
// construction for the largest block and channel counts it will see; one
// object serves one thread at a time.
class WinogradConv3x3 {
 public:
  WinogradConv3x3() = default;
  WinogradConv3x3(size_t max_positions, size_t max_inputs, size_t max_outputs);

  // Grows the scratch to hold these sizes (never shrinks).
  void Reserve(size_t max_positions, size_t max_inputs, size_t max_outputs);

  // output (t positions, outputs channels, output_layout) = conv(input (t
  // positions, inputs channels, padded), U), then the epilogue. t, inputs and
  // outputs must not exceed the reserved sizes; output must overlap neither
  // input nor the skip tensor. Only the board squares of the output are written.
  void Run(const Gemm& gemm, size_t t, size_t inputs, size_t outputs, const float* input,
           const float* transformed_filters, float* output, Layout output_layout,
           const ConvEpilogue& epilogue = {});

 private:
  size_t max_positions_ = 0;
  size_t max_inputs_ = 0;
  size_t max_outputs_ = 0;
  ScratchVector transformed_input_;  // V, 16 x 16 max_positions x max_inputs
  ScratchVector products_;           // M, 16 x 16 max_positions x max_outputs
};

// The two activation transforms on their own, for tests and benchmarks.
// input: t positions, inputs channels, padded; writes V for T = 16t tiles.
void WinogradInputTransform(size_t t, size_t inputs, const float* input, float* transformed);
// products: M for T = 16t tiles; writes t positions, outputs channels in
// output_layout (board squares only), with the epilogue.
void WinogradOutputTransform(size_t t, size_t outputs, const float* products, float* output,
                             Layout output_layout, const ConvEpilogue& epilogue = {});

}  // namespace vantal::blas
