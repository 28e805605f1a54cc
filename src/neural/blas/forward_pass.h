#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "neural/blas/gemm.h"
#include "neural/float_weights.h"
#include "neural/shared/layer_views.h"

namespace vantal::blas {

// Which heads run and how positions are chunked.
struct ForwardConfig {
  bool wdl = false;             // value head has three outputs (W, D, L)
  bool moves_left = false;      // evaluate the moves-left head
  bool conv_policy = false;     // convolutional policy head with a policy map
  size_t max_batch_size = 256;  // largest chunk evaluated at once, at least 1
  // For a convolutional policy head: 73 x 64 entries, the policy index of
  // head output plane * 64 + square, or -1.
  std::span<const int16_t> policy_map;
  // Positions carried through the whole network together (at most
  // max_batch_size): enough tiles for efficient matrix products, few enough
  // that a layer's transformed tiles stay in the processor's caches.
  size_t block_positions = kDefaultBlockPositions;
  static constexpr size_t kDefaultBlockPositions = 16;
};

// Where the pass appends its results, in position order.
struct ForwardResults {
  std::vector<float>* policies;  // 1858 raw outputs per position
  std::vector<float>* q_values;  // W, D, L per position, or one value
  std::vector<float>* m_values;  // one per position when moves_left
};

// Writes the 112 x 64 input floats of position i (plane by plane, square
// fastest, as ExpandPlanesToFloats does).
using InputExpander = std::function<void(size_t position, float* out)>;

// Prepares decoded weights for ForwardPass, once per network, after the
// layers were checked: the 3x3 filters become Winograd tiles
// (TransformAllFilters), and the columns of the dense layers that read a
// head's planes (ip_pol_w without a convolutional policy head, ip1_val_w,
// ip1_mlh_w) are reordered from channel-major to square-major, the order in
// which the pass holds those planes.
void PrepareForwardWeights(FloatWeights& w, bool conv_policy);

// Evaluates positions 0 .. count-1 and appends their results. The layers
// must have passed NetworkDescription::RequireLayers for these heads and be
// views of weights prepared by PrepareForwardWeights; the policy map must
// hold 73 x 64 entries in -1 .. 1857. Results equal those of evaluating each
// position alone, up to the rounding of reordered sums. Scratch memory
// belongs to the calling thread and is kept for its next call, bounded by
// block_positions, not by count. Reads the layers only, so calls may run
// concurrently on different threads.
void ForwardPass(const Gemm& gemm, const NetworkLayers& layers, const ForwardConfig& config,
                 size_t count, const InputExpander& expand, const ForwardResults& results);

}  // namespace vantal::blas
