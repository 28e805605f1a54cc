#pragma once

// Plain double-precision versions of the CPU backend's layers, written from
// the network's definition (no Winograd, no matrix library), for tests.

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace vantal::blas::testing {

// out (t x outputs x 64) = 3x3 convolution with zero padding of in
// (t x inputs x 64) by filters (outputs x inputs x 3 x 3), no bias.
inline std::vector<double> DirectConv3x3(size_t t, size_t inputs, size_t outputs,
                                         const std::vector<double>& in,
                                         const std::vector<float>& filters) {
  std::vector<double> out(t * outputs * 64, 0.0);
  for (size_t n = 0; n < t; ++n) {
    for (size_t o = 0; o < outputs; ++o) {
      for (int rank = 0; rank < 8; ++rank) {
        for (int file = 0; file < 8; ++file) {
          double sum = 0.0;
          for (size_t c = 0; c < inputs; ++c) {
            for (int r = 0; r < 3; ++r) {
              for (int k = 0; k < 3; ++k) {
                const int y = rank + r - 1;
                const int x = file + k - 1;
                if (y < 0 || y > 7 || x < 0 || x > 7) continue;
                sum += filters[((o * inputs + c) * 3 + r) * 3 + k] *
                       in[(n * inputs + c) * 64 + y * 8 + x];
              }
            }
          }
          out[(n * outputs + o) * 64 + rank * 8 + file] = sum;
        }
      }
    }
  }
  return out;
}

// out (t x outputs x 64) = 1x1 convolution of in by weights (outputs x inputs).
inline std::vector<double> DirectConv1x1(size_t t, size_t inputs, size_t outputs,
                                         const std::vector<double>& in,
                                         const std::vector<float>& weights) {
  std::vector<double> out(t * outputs * 64, 0.0);
  for (size_t n = 0; n < t; ++n) {
    for (size_t o = 0; o < outputs; ++o) {
      for (int s = 0; s < 64; ++s) {
        double sum = 0.0;
        for (size_t c = 0; c < inputs; ++c) {
          sum += weights[o * inputs + c] * in[(n * inputs + c) * 64 + s];
        }
        out[(n * outputs + o) * 64 + s] = sum;
      }
    }
  }
  return out;
}

// out (t x outputs) = W x + b per position, W outputs x inputs.
inline std::vector<double> DirectDense(size_t t, size_t inputs, size_t outputs,
                                       const std::vector<double>& in,
                                       const std::vector<float>& weights,
                                       const std::vector<float>& biases) {
  std::vector<double> out(t * outputs);
  for (size_t n = 0; n < t; ++n) {
    for (size_t o = 0; o < outputs; ++o) {
      double sum = biases[o];
      for (size_t i = 0; i < inputs; ++i) sum += weights[o * inputs + i] * in[n * inputs + i];
      out[n * outputs + o] = sum;
    }
  }
  return out;
}

inline std::vector<float> RandomFloats(std::mt19937& rng, size_t count, float scale = 1.0f) {
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(count);
  for (float& x : v) x = dist(rng);
  return v;
}

inline std::vector<double> ToDouble(const std::vector<float>& v) {
  return std::vector<double>(v.begin(), v.end());
}

}  // namespace vantal::blas::testing
