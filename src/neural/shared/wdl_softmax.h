#pragma once

namespace vantal {

// Softmax of a WDL value head's three outputs (W, D, L), in single
// precision: the largest input (the first of equal ones) is subtracted before
// exponentiation, so no input overflows; the sum is ((0 + e0) + e1) + e2.
// `in` and `out` may be the same array.
void WdlSoftmax(const float* in, float* out);

}  // namespace vantal
