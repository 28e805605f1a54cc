/*
 * Computes 3x3 convolutions of 8x8 planes through 4x4 Winograd tiles. Run turns the padded input
 * into V, multiplies it by the transformed filters once per tile element xi, and turns the
 * products M into 2x2 output blocks, applying bias, skip and ReLU on the way out. Both transforms
 * keep the 16 elements of a tile xi_stride apart, so that each xi forms one contiguous matrix.
 * Reserve must have sized V and M before Run uses them.
 */
#include "neural/blas/winograd.h"

#include <algorithm>
#include <cassert>

#include "neural/blas/simd.h"
#include "utils/cpu_features.h"

namespace vantal::blas {
namespace {

using namespace simd;

// One tile for consecutive channels: p points at d[0][0], rows and columns
// of d are row_stride and col_stride floats apart, and element xi of the
// result goes to out + xi * xi_stride.
template <class V>
ZQ4_SIMD_INLINE void InputTile(const float* p, size_t row_stride, size_t col_stride, float* out,
                               size_t xi_stride) {
  V d[4][4];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) d[i][j] = Load<V>(p + i * row_stride + j * col_stride);
  }
  V t[4][4];  // B^T d
  // Row 3 is d1 - d3, and OutputTile subtracts m3 to match: in one dimension m1 - m2 leaves d1 on
  // the last filter weight, and subtracting (d1 - d3) turns it into d3. If one sign changes, the
  // other must follow.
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

// The epilogue of one output value vector.
template <class V, bool kBias, bool kSkip, bool kRelu>
ZQ4_SIMD_INLINE V Finish(V y, const float* bias, const float* skip) {
  // Without biases y goes out untouched, whatever kSkip and kRelu say.
  if constexpr (!kBias) return y;
  V v;
  if constexpr (kSkip) {
    // The skip value is added before the bias; floating-point addition is not associative, so
    // another order can change the last bits.
    v = (Load<V>(skip) + y) + Load<V>(bias);
  } else {
    v = Load<V>(bias) + y;
  }
  if constexpr (kRelu) v = Relu(v);
  return v;
}

// One tile of the output transform for consecutive output channels: m[xi] at
// p + xi * xi_stride; Y[a][b] goes to out + a * row_stride + b * col_stride
// (and the skip tensor is read at the same offsets from skip).
template <class V, bool kBias, bool kSkip, bool kRelu>
ZQ4_SIMD_INLINE void OutputTile(const float* p, size_t xi_stride, float* out, const float* skip,
                                const float* bias, size_t row_stride, size_t col_stride) {
  V s[2][4];  // A^T m, column by column of m
  for (size_t j = 0; j < 4; ++j) {
    const V m0 = Load<V>(p + j * xi_stride), m1 = Load<V>(p + (4 + j) * xi_stride);
    const V m2 = Load<V>(p + (8 + j) * xi_stride), m3 = Load<V>(p + (12 + j) * xi_stride);
    s[0][j] = m0 + m1 + m2;
    s[1][j] = m1 - m2 - m3;
  }
  for (size_t a = 0; a < 2; ++a) {  // (A^T m) A
    const size_t left = a * row_stride, right = left + col_stride;
    Store(out + left,
          Finish<V, kBias, kSkip, kRelu>(s[a][0] + s[a][1] + s[a][2], bias, skip + left));
    Store(out + right,
          Finish<V, kBias, kSkip, kRelu>(s[a][1] - s[a][2] - s[a][3], bias, skip + right));
  }
}

template <bool kBias, bool kSkip, bool kRelu>
ZQ4_SIMD_INLINE void OutputTransform(size_t t, size_t outputs, const float* products, float* output,
                                     Layout layout, const ConvEpilogue& epilogue) {
  const size_t tiles = 16 * t;
  const size_t xi_stride = tiles * outputs;
  // A padded row holds ten squares and a plain one eight, so the step to the tile's second row
  // depends on the layout.
  const size_t row_stride = (layout == Layout::kPadded ? 10 : 8) * outputs;
  for (size_t n = 0; n < t; ++n) {
    for (size_t ty = 0; ty < 4; ++ty) {
      for (size_t tx = 0; tx < 4; ++tx) {
        const size_t tile = n * 16 + 4 * ty + tx;
        const float* m = products + tile * outputs;
        // Output blocks do not overlap: ty = 1, tx = 3 writes rows 2 and 3, columns 6 and 7. The
        // same offset serves the skip tensor, which is why it must share the output's layout.
        const size_t at = SquareOffset(layout, outputs, n, 2 * ty, 2 * tx);
        float* out = output + at;
        const float* skip = kSkip ? epilogue.skip + at : nullptr;
        // Channels do not depend on each other, so the vector width is free to vary: 20 channels
        // run as one step of 16 and four single ones.
        ForChannels(outputs, [&]<class V>(size_t o) ZQ4_SIMD_LAMBDA {
          OutputTile<V, kBias, kSkip, kRelu>(m + o, xi_stride, out + o, kSkip ? skip + o : nullptr,
                                             kBias ? epilogue.biases + o : nullptr, row_stride,
                                             outputs);
        });
      }
    }
  }
}

}  // namespace

ZQ4_CLONES_V3 void WinogradInputTransform(size_t t, size_t inputs, const float* input,
                                          float* transformed) {
  const size_t tiles = 16 * t;
  const size_t xi_stride = tiles * inputs;
  const size_t row_stride = 10 * inputs;
  for (size_t n = 0; n < t; ++n) {
    const float* planes = input + n * kPaddedSquares * inputs;
    for (size_t ty = 0; ty < 4; ++ty) {
      for (size_t tx = 0; tx < 4; ++tx) {
        // Each tile reads four rows and columns but the next starts two further on, so neighbours
        // overlap by two. With ty = tx = 3 the block starts at padded square 66 and ends at 99,
        // the last of the ten by ten plane.
        const size_t tile = n * 16 + 4 * ty + tx;
        // Padded square (2ty, 2tx) is board square (2ty - 1, 2tx - 1).
        const float* block = planes + (2 * ty * 10 + 2 * tx) * inputs;
        float* out = transformed + tile * inputs;
        ForChannels(inputs, [&]<class V>(size_t c) ZQ4_SIMD_LAMBDA {
          InputTile<V>(block + c, row_stride, inputs, out + c, xi_stride);
        });
      }
    }
  }
}

ZQ4_CLONES_V3 void WinogradOutputTransform(size_t t, size_t outputs, const float* products,
                                           float* output, Layout output_layout,
                                           const ConvEpilogue& epilogue) {
  // Skip and relu count only when biases are given. The three flags pick a template instance once
  // per call, so the inner loops carry no tests for them.
  const bool bias = epilogue.biases != nullptr;
  const bool skip = bias && epilogue.skip != nullptr;
  const bool relu = bias && epilogue.relu;
  if (!bias) {
    OutputTransform<false, false, false>(t, outputs, products, output, output_layout, epilogue);
  } else if (skip) {
    if (relu) {
      OutputTransform<true, true, true>(t, outputs, products, output, output_layout, epilogue);
    } else {
      OutputTransform<true, true, false>(t, outputs, products, output, output_layout, epilogue);
    }
  } else if (relu) {
    OutputTransform<true, false, true>(t, outputs, products, output, output_layout, epilogue);
  } else {
    OutputTransform<true, false, false>(t, outputs, products, output, output_layout, epilogue);
  }
}

WinogradConv3x3::WinogradConv3x3(size_t max_positions, size_t max_inputs, size_t max_outputs) {
  Reserve(max_positions, max_inputs, max_outputs);
}

// Each limit grows on its own and the buffers cover the limits together: Reserve(1, 64, 32)
// followed by Reserve(2, 32, 64) makes V hold 256 * 2 * 64 = 32768 floats.
void WinogradConv3x3::Reserve(size_t max_positions, size_t max_inputs, size_t max_outputs) {
  max_positions_ = std::max(max_positions_, max_positions);
  max_inputs_ = std::max(max_inputs_, max_inputs);
  max_outputs_ = std::max(max_outputs_, max_outputs);
  const size_t v = 16 * 16 * max_positions_ * max_inputs_;
  const size_t m = 16 * 16 * max_positions_ * max_outputs_;
  // A larger buffer replaces the old one without copying its contents, which is enough because Run
  // fills V and M before reading them.
  if (transformed_input_.size() < v) transformed_input_ = ScratchVector(v);
  if (products_.size() < m) products_ = ScratchVector(m);
}

void WinogradConv3x3::Run(const Gemm& gemm, size_t t, size_t inputs, size_t outputs,
                          const float* input, const float* transformed_filters, float* output,
                          Layout output_layout, const ConvEpilogue& epilogue) {
  assert(t <= max_positions_ && inputs <= max_inputs_ && outputs <= max_outputs_);
  if (t == 0 || outputs == 0) return;
  const size_t tiles = 16 * t;
  float* v = transformed_input_.data();
  float* m = products_.data();
  if (inputs == 0) {
    // With no input channels each product is an empty sum, so M is zeroed and the output transform
    // still applies bias, skip and ReLU.
    std::fill(m, m + 16 * tiles * outputs, 0.0f);
  } else {
    WinogradInputTransform(t, inputs, input, v);
    for (size_t xi = 0; xi < 16; ++xi) {
      // In column-major terms, U (outputs by inputs) times V (inputs by tiles) gives M (outputs by
      // tiles) for this xi, hence the leading dimensions outputs, inputs and outputs.
      gemm.Multiply(false, static_cast<int>(outputs), static_cast<int>(tiles),
                    static_cast<int>(inputs), transformed_filters + xi * outputs * inputs,
                    static_cast<int>(outputs), v + xi * tiles * inputs, static_cast<int>(inputs),
                    m + xi * tiles * outputs, static_cast<int>(outputs));
    }
  }
  WinogradOutputTransform(t, outputs, m, output, output_layout, epilogue);
}

}  // namespace vantal::blas
