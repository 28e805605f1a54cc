/*
 * Builds span views over a network's weight vectors and rewrites its 3x3 filters in Winograd form.
 * Both work on the same FloatWeights: the transform assigns new vectors, so filter views taken
 * before it are left dangling. Views of the transformed filters therefore have to be taken after
 * TransformAllFilters.
 */
#include "neural/shared/layer_views.h"

#include "neural/network.h"
#include "neural/shared/winograd_filter.h"

namespace vantal {
namespace {

ConvLayer ViewOf(const FloatWeights::ConvBlock& block) { return {block.weights, block.biases}; }

}  // namespace

NetworkLayers LayersOf(const FloatWeights& w) {
  NetworkLayers l;
  l.input = ViewOf(w.input);
  l.residual.reserve(w.residual.size());
  for (const auto& res : w.residual) {
    l.residual.push_back(ResidualLayers{ViewOf(res.conv1), ViewOf(res.conv2),
                                        SeLayers{res.se.w1, res.se.b1, res.se.w2, res.se.b2},
                                        res.has_se});
  }
  l.policy1 = ViewOf(w.policy1);
  l.policy = ViewOf(w.policy);
  l.ip_pol_w = w.ip_pol_w;
  l.ip_pol_b = w.ip_pol_b;
  l.value = ViewOf(w.value);
  l.ip1_val_w = w.ip1_val_w;
  l.ip1_val_b = w.ip1_val_b;
  l.ip2_val_w = w.ip2_val_w;
  l.ip2_val_b = w.ip2_val_b;
  l.mlh = ViewOf(w.mlh);
  l.ip1_mlh_w = w.ip1_mlh_w;
  l.ip1_mlh_b = w.ip1_mlh_b;
  l.ip2_mlh_w = w.ip2_mlh_w;
  l.ip2_mlh_b = w.ip2_mlh_b;
  return l;
}

void TransformAllFilters(FloatWeights& w, bool conv_policy) {
  // Counted from the biases, one per output, because the weights grow from 9 to 16 floats per
  // filter. A second call would still find enough floats and transform them again.
  const size_t channels = w.input.biases.size();
  w.input.weights = WinogradFilterTransform(w.input.weights, channels, kInputPlanes);
  for (auto& res : w.residual) {
    res.conv1.weights = WinogradFilterTransform(res.conv1.weights, channels, channels);
    res.conv2.weights = WinogradFilterTransform(res.conv2.weights, channels, channels);
  }
  // Without `conv_policy` both policy filters keep their decoded layout.
  if (conv_policy) {
    w.policy1.weights = WinogradFilterTransform(w.policy1.weights, channels, channels);
    w.policy.weights = WinogradFilterTransform(w.policy.weights, w.policy.biases.size(), channels);
  }
}

}  // namespace vantal
