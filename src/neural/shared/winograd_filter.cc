/*
 * Turns each 3x3 filter into a 4x4 tile with two small matrix products, then scatters the 16
 * values so that those of all filters for one tile position lie together.
 */
#include "neural/shared/winograd_filter.h"

#include <cassert>

namespace vantal {

std::vector<float> WinogradFilterTransform(std::span<const float> filters, size_t outputs,
                                           size_t inputs) {
  static constexpr float G[4][3] = {
      {1.0f, 0.0f, 0.0f}, {0.5f, 0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}, {0.0f, 0.0f, 1.0f}};
  assert(filters.size() >= outputs * inputs * 9);
  std::vector<float> u(16 * inputs * outputs);
  for (size_t o = 0; o < outputs; ++o) {
    for (size_t c = 0; c < inputs; ++c) {
      const float* g = filters.data() + (o * inputs + c) * 9;
      float t[4][3];  // G g
      for (int a = 0; a < 4; ++a) {
        for (int k = 0; k < 3; ++k) {
          float acc = 0.0f;
          for (int r = 0; r < 3; ++r) acc += G[a][r] * g[r * 3 + k];
          t[a][k] = acc;
        }
      }
      for (int a = 0; a < 4; ++a) {  // (G g) G^T
        for (int b = 0; b < 4; ++b) {
          float acc = 0.0f;
          for (int k = 0; k < 3; ++k) acc += t[a][k] * G[b][k];
          // With 2 outputs and 3 inputs, a = 1, b = 2, c = 1, o = 0 goes to (6 * 3 + 1) * 2 + 0 =
          // 38.
          u[((4 * a + b) * inputs + c) * outputs + o] = acc;
        }
      }
    }
  }
  return u;
}

}  // namespace vantal
