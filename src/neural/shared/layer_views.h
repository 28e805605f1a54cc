#pragma once

// Read-only views of a network's layers, one member for each member of
// FloatWeights (same names), for backends that run their layers from spans:
// the CPU forward pass reads them, and a backend can swap in views of its own
// transformed copies. Sizes come from the vectors (NetworkDims names them;
// NetworkDescription::RequireLayers checks that they fit).

#include <cstddef>
#include <span>
#include <vector>

#include "neural/float_weights.h"

namespace vantal {

struct ConvLayer {
  std::span<const float> weights;
  std::span<const float> biases;
};

struct SeLayers {
  std::span<const float> w1, b1, w2, b2;
};

struct ResidualLayers {
  ConvLayer conv1;
  ConvLayer conv2;
  SeLayers se;
  bool has_se = false;
};

struct NetworkLayers {
  ConvLayer input;
  std::vector<ResidualLayers> residual;
  ConvLayer policy1;
  ConvLayer policy;
  std::span<const float> ip_pol_w, ip_pol_b;
  ConvLayer value;
  std::span<const float> ip1_val_w, ip1_val_b, ip2_val_w, ip2_val_b;
  ConvLayer mlh;
  std::span<const float> ip1_mlh_w, ip1_mlh_b, ip2_mlh_w, ip2_mlh_b;
};

// Views of every vector of `w`, valid while `w` lives unchanged.
NetworkLayers LayersOf(const FloatWeights& w);

// Replaces the 3x3 filter vectors of `w` by their Winograd transforms
// (WinogradFilterTransform): the input convolution (C outputs, 112 inputs),
// both convolutions of every residual block (C x C) and, with `conv_policy`,
// policy1 (C x C) and policy (P x C), C and P being their bias counts. Done
// once per network, after the layers were checked.
void TransformAllFilters(FloatWeights& w, bool conv_policy);

}  // namespace vantal
