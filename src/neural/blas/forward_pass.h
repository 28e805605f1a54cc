#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "neural/blas/gemm.h"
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
};

// Where the pass appends its results, in position order.
struct ForwardResults {
  std::vector<std::vector<float>>* policies;  // 1858 raw outputs per position
  std::vector<float>* q_values;               // W, D, L per position, or one value
  std::vector<float>* m_values;               // one per position when moves_left
};

// Writes the 112 x 64 input floats of position i.
using InputExpander = std::function<void(size_t position, float* out)>;

// Evaluates positions 0 .. count-1 in chunks of at most max_batch_size and
// appends their results. The layers must have passed
// NetworkDescription::RequireLayers for these heads, with the 3x3 filters
// Winograd-transformed (TransformAllFilters); the policy map must hold 73 x 64
// entries in -1 .. 1857. Scratch memory is allocated once per call, bounded
// by the chunk size. Reads the layers only, so calls may run concurrently.
void ForwardPass(const Gemm& gemm, const NetworkLayers& layers, const ForwardConfig& config,
                 size_t count, const InputExpander& expand, const ForwardResults& results);

}  // namespace vantal::blas
