#pragma once

// The output convention of the compute backends: what the last layer of a
// value or moves-left head applies, and how a computation answers QValue,
// DValue, PValue and MValue (network.h) from the host arrays in which it
// holds an evaluated batch.

#include <cassert>
#include <cstddef>
#include <span>

#include "neural/network.h"

namespace vantal {

// What the last dense layer of a value or moves-left head applies: nothing
// (a WDL head's raw outputs, which WdlSoftmax turns into probabilities), tanh
// (a single value) or ReLU (moves left, never negative).
enum class HeadActivation { kNone, kTanh, kRelu };

// The value head's: raw with a WDL head, else tanh.
constexpr HeadActivation ValueHeadActivation(bool wdl) {
  return wdl ? HeadActivation::kNone : HeadActivation::kTanh;
}

// One evaluated batch as host arrays; position i owns
//   values      W, D, L at 3i .. 3i + 2 with a WDL head (probabilities),
//               else its one value at i;
//   policies    its 1858 raw policy outputs from i x 1858, in policy index
//               order;
//   moves_left  its moves-left output at i, only with a moves-left head.
// The arrays are views: the computation that owns them builds this record
// when it reads, so it stays valid while they do. Reads outside the arrays
// are the caller's fault (asserted in debug builds).
struct BatchOutputs {
  std::span<const float> values = {};
  std::span<const float> policies = {};
  std::span<const float> moves_left = {};
  bool wdl = false;
  bool has_moves_left = false;

  // Win minus loss, or the value head's output.
  float Q(int sample) const {
    if (wdl) {
      assert(static_cast<size_t>(3 * sample + 2) < values.size());
      return values[3 * sample] - values[3 * sample + 2];
    }
    assert(static_cast<size_t>(sample) < values.size());
    return values[sample];
  }
  // The draw probability; 0 without a WDL head.
  float D(int sample) const {
    if (!wdl) return 0.0f;
    assert(static_cast<size_t>(3 * sample + 1) < values.size());
    return values[3 * sample + 1];
  }
  // The raw output for policy index 0 .. 1857.
  float P(int sample, int move_index) const {
    constexpr size_t kPolicy = kPolicyOutputs;
    assert(move_index >= 0 && move_index < kPolicyOutputs &&
           static_cast<size_t>(sample) * kPolicy + kPolicy <= policies.size());
    return policies[static_cast<size_t>(sample) * kPolicy + static_cast<size_t>(move_index)];
  }
  // The moves-left output; 0 without a moves-left head.
  float M(int sample) const {
    if (!has_moves_left) return 0.0f;
    assert(static_cast<size_t>(sample) < moves_left.size());
    return moves_left[sample];
  }
};

}  // namespace vantal
