#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vantal {

// The Winograd F(2x2, 3x3) filter transform, done once per network by every
// backend that runs its 3x3 convolutions as Winograd tiles.
//
// Layouts (floats): the filters as decoded are outputs x inputs x 3 x 3,
// element (o, c, r, k) at ((o * inputs + c) * 3 + r) * 3 + k, r the row (rank
// direction) and k the column (file direction). The result U is 16 x inputs x
// outputs, element (xi, c, o) at (xi * inputs + c) * outputs + o (output
// fastest), xi = 4a + b for row a and column b of the 4x4 tile: U(xi, c, o) =
// (G g G^T)[a][b] with G rows (1, 0, 0), (1/2, 1/2, 1/2), (1/2, -1/2, 1/2),
// (0, 0, 1), each sum accumulated from 0 in index order.
//
// `filters` must hold at least outputs x inputs x 9 floats.
std::vector<float> WinogradFilterTransform(std::span<const float> filters, size_t outputs,
                                           size_t inputs);

}  // namespace vantal
