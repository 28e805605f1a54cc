#pragma once

// What the CUDA network checks in a weights file before it touches the
// device: the formats it runs, and the size of every layer it will load
// (so that no loader reads past a weights vector and no kernel is launched
// with a shape it cannot run).

#include <string>

#include "neural/float_weights.h"
#include "neural/network_description.h"

namespace vantal::cudnn_backend {

// Network structure 3 or 4, policy 1 or 2, value 1 or 2, moves left 0 or 1;
// else Exception "<Field> format N" + suffix.
void RequireCudaFormats(const NetworkFormatFlags& format, const std::string& suffix);

// The heads the network builds.
struct CudaHeads {
  bool conv_policy = false;
  bool wdl = false;
  bool moves_left = false;
};

// Throws Exception naming the first layer whose size does not fit the
// network's channel count and heads, or whose shape the kernels cannot run
// (more than 1024 channels, an SE width above the channel count, fewer than
// 73 channels under a convolutional policy head, a policy other than 1858
// outputs, a value head other than 3 (WDL) or 1 outputs).
void CheckCudaWeights(const FloatWeights& weights, const CudaHeads& heads);

}  // namespace vantal::cudnn_backend
