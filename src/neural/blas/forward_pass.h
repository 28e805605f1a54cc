#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "neural/blas/gemm.h"

namespace vantal::blas {

// A read-only description of a network's layers for the forward pass, one
// member for each member of FloatWeights (same names; LayersOf builds it).
// Sizes are taken from the vectors: the residual channel count C is the
// number of input-convolution biases, a head's channel count the number of
// its convolution's biases, a dense layer's width the number of its biases.
// The 3x3 filters (input, residual, and policy1/policy of a convolutional
// policy head) are Winograd-transformed when the pass runs (16 x inputs x
// outputs floats each) and as decoded (outputs x inputs x 9) when validated.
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

// Builds the description of a FloatWeights-shaped record (or any record with
// the same member names).
template <class W>
NetworkLayers LayersOf(const W& w) {
  auto conv = [](const auto& block) { return ConvLayer{block.weights, block.biases}; };
  NetworkLayers l;
  l.input = conv(w.input);
  for (const auto& res : w.residual) {
    l.residual.push_back(ResidualLayers{conv(res.conv1), conv(res.conv2),
                                        SeLayers{res.se.w1, res.se.b1, res.se.w2, res.se.b2},
                                        static_cast<bool>(res.has_se)});
  }
  l.policy1 = conv(w.policy1);
  l.policy = conv(w.policy);
  l.ip_pol_w = w.ip_pol_w;
  l.ip_pol_b = w.ip_pol_b;
  l.value = conv(w.value);
  l.ip1_val_w = w.ip1_val_w;
  l.ip1_val_b = w.ip1_val_b;
  l.ip2_val_w = w.ip2_val_w;
  l.ip2_val_b = w.ip2_val_b;
  l.mlh = conv(w.mlh);
  l.ip1_mlh_w = w.ip1_mlh_w;
  l.ip1_mlh_b = w.ip1_mlh_b;
  l.ip2_mlh_w = w.ip2_mlh_w;
  l.ip2_mlh_b = w.ip2_mlh_b;
  return l;
}

// Checks that every layer the configuration uses has the size the network's
// shape asks for (3x3 filters as decoded); throws Exception naming the first
// layer that does not. Heads the configuration does not use are not checked.
void ValidateLayers(const NetworkLayers& layers, const ForwardConfig& config);

// Replaces the 3x3 filter vectors of a FloatWeights-shaped record by their
// Winograd transforms (once per network, after ValidateLayers).
std::vector<float> TransformFilters(std::span<const float> filters, size_t outputs, size_t inputs);
template <class W>
void TransformAllFilters(W& w, bool conv_policy) {
  const size_t channels = w.input.biases.size();
  w.input.weights = TransformFilters(w.input.weights, channels, 112);
  for (auto& res : w.residual) {
    res.conv1.weights = TransformFilters(res.conv1.weights, channels, channels);
    res.conv2.weights = TransformFilters(res.conv2.weights, channels, channels);
  }
  if (conv_policy) {
    w.policy1.weights = TransformFilters(w.policy1.weights, channels, channels);
    w.policy.weights = TransformFilters(w.policy.weights, w.policy.biases.size(), channels);
  }
}

// Writes the 112 x 64 input floats of position i.
using InputExpander = std::function<void(size_t position, float* out)>;

// Evaluates positions 0 .. count-1 in chunks of at most max_batch_size and
// appends their results. Scratch memory is allocated once per call, bounded
// by the chunk size. Reads the layers only, so calls may run concurrently.
void ForwardPass(const Gemm& gemm, const NetworkLayers& layers, const ForwardConfig& config,
                 size_t count, const InputExpander& expand, const ForwardResults& results);

}  // namespace vantal::blas
