#pragma once

// The CPU forward pass's activation layouts (neural/blas/activations.h) to
// and from planes (t x channels x 64, square fastest), for the tests that
// call its layer routines.

#include <vector>

#include "neural/blas/activations.h"

namespace vantal::blas {

// Squares outside the board hold `border`.
inline std::vector<float> ToLayout(Layout layout, size_t t, size_t channels,
                                   const std::vector<float>& planes, float border = 0.0f) {
  std::vector<float> out(t * SquaresOf(layout) * channels, border);
  for (size_t n = 0; n < t; ++n) {
    for (size_t c = 0; c < channels; ++c) {
      for (size_t s = 0; s < 64; ++s) {
        out[SquareOffset(layout, channels, n, s / 8, s % 8) + c] =
            planes[(n * channels + c) * 64 + s];
      }
    }
  }
  return out;
}

inline std::vector<float> FromLayout(Layout layout, size_t t, size_t channels,
                                     const std::vector<float>& data) {
  std::vector<float> planes(t * channels * 64);
  for (size_t n = 0; n < t; ++n) {
    for (size_t c = 0; c < channels; ++c) {
      for (size_t s = 0; s < 64; ++s) {
        planes[(n * channels + c) * 64 + s] =
            data[SquareOffset(layout, channels, n, s / 8, s % 8) + c];
      }
    }
  }
  return planes;
}

}  // namespace vantal::blas
