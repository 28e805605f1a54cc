/*
 * Turns three raw outputs into probabilities.
 */
#include "neural/shared/wdl_softmax.h"

#include <cmath>

namespace vantal {

void WdlSoftmax(const float* in, float* out) {
  float m = in[0];
  if (in[1] > m) m = in[1];
  if (in[2] > m) m = in[2];
  // The largest input gives exp(0) = 1, so for finite inputs the divisor is at least 1.
  const float e0 = std::exp(in[0] - m);
  const float e1 = std::exp(in[1] - m);
  const float e2 = std::exp(in[2] - m);
  const float sum = ((0.0f + e0) + e1) + e2;
  out[0] = e0 / sum;
  out[1] = e1 / sum;
  out[2] = e2 / sum;
}

}  // namespace vantal
