#pragma once

// The network's forward pass in double precision, written from the
// network's definition (direct convolutions, no Winograd, no matrix library),
// over the decoded weights every backend receives: the reference that every
// backend's tests compare against. Also its building blocks, for tests of
// single layers.
// Included as "common/reference_forward.h".
//
// Layouts: activations are position, channel, square (square = rank * 8 +
// file); 3x3 filters outputs x inputs x 3 x 3, 1x1 filters and dense weights
// outputs x inputs, as decoded (float_weights.h).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "neural/convolution_policy_map.h"
#include "neural/float_weights.h"
#include "neural/network.h"
#include "neural/network_description.h"

namespace vantal::testing {

// out (t x outputs x 64) = 3x3 convolution with zero padding of in
// (t x inputs x 64) by filters (outputs x inputs x 3 x 3), no bias.
inline std::vector<double> DirectConv3x3(size_t t, size_t inputs, size_t outputs,
                                         const std::vector<double>& in,
                                         std::span<const float> filters) {
  std::vector<double> out(t * outputs * 64, 0.0);
  for (size_t n = 0; n < t; ++n) {
    for (size_t o = 0; o < outputs; ++o) {
      for (int rank = 0; rank < 8; ++rank) {
        for (int file = 0; file < 8; ++file) {
          double sum = 0.0;
          for (size_t c = 0; c < inputs; ++c) {
            for (int r = 0; r < 3; ++r) {
              for (int k = 0; k < 3; ++k) {
                const int y = rank + r - 1;
                const int x = file + k - 1;
                if (y < 0 || y > 7 || x < 0 || x > 7) continue;
                sum += filters[((o * inputs + c) * 3 + r) * 3 + k] *
                       in[(n * inputs + c) * 64 + y * 8 + x];
              }
            }
          }
          out[(n * outputs + o) * 64 + rank * 8 + file] = sum;
        }
      }
    }
  }
  return out;
}

// out (t x outputs x 64) = 1x1 convolution of in by weights (outputs x inputs).
inline std::vector<double> DirectConv1x1(size_t t, size_t inputs, size_t outputs,
                                         const std::vector<double>& in,
                                         std::span<const float> weights) {
  std::vector<double> out(t * outputs * 64, 0.0);
  for (size_t n = 0; n < t; ++n) {
    for (size_t o = 0; o < outputs; ++o) {
      for (int s = 0; s < 64; ++s) {
        double sum = 0.0;
        for (size_t c = 0; c < inputs; ++c) {
          sum += weights[o * inputs + c] * in[(n * inputs + c) * 64 + s];
        }
        out[(n * outputs + o) * 64 + s] = sum;
      }
    }
  }
  return out;
}

// out (t x outputs) = W x + b per position, W outputs x inputs.
inline std::vector<double> DirectDense(size_t t, size_t inputs, size_t outputs,
                                       const std::vector<double>& in,
                                       std::span<const float> weights,
                                       std::span<const float> biases) {
  std::vector<double> out(t * outputs);
  for (size_t n = 0; n < t; ++n) {
    for (size_t o = 0; o < outputs; ++o) {
      double sum = biases[o];
      for (size_t i = 0; i < inputs; ++i) sum += weights[o * inputs + i] * in[n * inputs + i];
      out[n * outputs + o] = sum;
    }
  }
  return out;
}

inline std::vector<double> ToDouble(const std::vector<float>& v) {
  return std::vector<double>(v.begin(), v.end());
}

// What a backend's computation answers for one position.
struct ReferenceOutputs {
  std::vector<double> policy;  // 1858 raw outputs (PValue)
  double q = 0, d = 0, m = 0;  // QValue, DValue, MValue
};

// The heads to evaluate.
struct ReferenceHeads {
  bool wdl = false;          // three value outputs through a softmax, else tanh of one
  bool moves_left = false;   // evaluate the moves-left head (else m is 0)
  bool conv_policy = false;  // convolutional policy head through `policy_map`
};

inline void BiasRelu(std::vector<double>& x, std::span<const float> biases, bool relu) {
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] += biases[(i / 64) % biases.size()];
    if (relu) x[i] = std::max(x[i], 0.0);
  }
}

// One position through the decoded weights (batch normalisation folded,
// filters as decoded). Sizes come from the vectors; a convolutional head reads
// `policy_map` (73 x 64 entries: policy index or -1).
inline ReferenceOutputs ReferenceForward(const FloatWeights& w, const ReferenceHeads& heads,
                                         std::span<const int16_t> policy_map,
                                         const EncodedPlanes& planes) {
  const size_t c = w.input.biases.size();
  std::vector<double> in(112 * 64);
  for (size_t p = 0; p < 112; ++p) {
    for (int sq = 0; sq < 64; ++sq) {
      in[p * 64 + sq] = ((planes[p].mask >> sq) & 1) ? planes[p].value : 0;
    }
  }
  std::vector<double> x = DirectConv3x3(1, 112, c, in, w.input.weights);
  BiasRelu(x, w.input.biases, true);
  for (const auto& res : w.residual) {
    std::vector<double> y = DirectConv3x3(1, c, c, x, res.conv1.weights);
    BiasRelu(y, res.conv1.biases, true);
    std::vector<double> z = DirectConv3x3(1, c, c, y, res.conv2.weights);
    BiasRelu(z, res.conv2.biases, false);
    if (res.has_se) {
      const size_t se_width = res.se.b1.size();
      std::vector<double> pooled(c, 0.0);
      for (size_t ch = 0; ch < c; ++ch) {
        for (int sq = 0; sq < 64; ++sq) pooled[ch] += z[ch * 64 + sq] / 64;
      }
      std::vector<double> hidden = DirectDense(1, c, se_width, pooled, res.se.w1, res.se.b1);
      for (double& h : hidden) h = std::max(h, 0.0);
      std::vector<double> gate = DirectDense(1, se_width, 2 * c, hidden, res.se.w2, res.se.b2);
      for (size_t ch = 0; ch < c; ++ch) {
        const double sigma = 1 / (1 + std::exp(-gate[ch]));
        for (int sq = 0; sq < 64; ++sq) z[ch * 64 + sq] = sigma * z[ch * 64 + sq] + gate[c + ch];
      }
    }
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::max(z[i] + x[i], 0.0);
  }
  ReferenceOutputs out;
  out.policy.assign(1858, 0.0);
  const size_t pc = w.policy.biases.size();
  if (heads.conv_policy) {
    std::vector<double> h = DirectConv3x3(1, c, c, x, w.policy1.weights);
    BiasRelu(h, w.policy1.biases, true);
    std::vector<double> head = DirectConv3x3(1, c, pc, h, w.policy.weights);
    BiasRelu(head, w.policy.biases, false);
    for (size_t j = 0; j < 73 * 64; ++j) {
      if (policy_map[j] >= 0) out.policy[policy_map[j]] = head[j];
    }
  } else {
    std::vector<double> h = DirectConv1x1(1, c, pc, x, w.policy.weights);
    BiasRelu(h, w.policy.biases, true);
    out.policy = DirectDense(1, pc * 64, 1858, h, w.ip_pol_w, w.ip_pol_b);
  }
  const size_t vc = w.value.biases.size(), fv = w.ip1_val_b.size();
  std::vector<double> vh = DirectConv1x1(1, c, vc, x, w.value.weights);
  BiasRelu(vh, w.value.biases, true);
  std::vector<double> v1 = DirectDense(1, vc * 64, fv, vh, w.ip1_val_w, w.ip1_val_b);
  for (double& e : v1) e = std::max(e, 0.0);
  if (heads.wdl) {
    std::vector<double> v2 = DirectDense(1, fv, 3, v1, w.ip2_val_w, w.ip2_val_b);
    const double mx = std::max({v2[0], v2[1], v2[2]});
    const double e0 = std::exp(v2[0] - mx), e1 = std::exp(v2[1] - mx), e2 = std::exp(v2[2] - mx);
    out.q = (e0 - e2) / (e0 + e1 + e2);
    out.d = e1 / (e0 + e1 + e2);
  } else {
    out.q = std::tanh(DirectDense(1, fv, 1, v1, w.ip2_val_w, w.ip2_val_b)[0]);
  }
  if (heads.moves_left) {
    const size_t mc = w.mlh.biases.size(), fm = w.ip1_mlh_b.size();
    std::vector<double> mh = DirectConv1x1(1, c, mc, x, w.mlh.weights);
    BiasRelu(mh, w.mlh.biases, true);
    std::vector<double> m1 = DirectDense(1, mc * 64, fm, mh, w.ip1_mlh_w, w.ip1_mlh_b);
    for (double& e : m1) e = std::max(e, 0.0);
    out.m = std::max(DirectDense(1, fm, 1, m1, w.ip2_mlh_w, w.ip2_mlh_b)[0], 0.0);
  }
  return out;
}

// The heads a description's format names; the moves-left head only when the
// backend under test evaluates it.
inline ReferenceHeads HeadsOf(const NetworkDescription& network, bool moves_left) {
  return {network.dims().value_outputs == 3, moves_left && network.dims().moves_left,
          network.dims().conv_policy};
}

// One position through a description, as a backend given it should answer:
// the heads of its format (moves left when `moves_left` and the format has
// them) and the convolution policy map.
inline ReferenceOutputs ReferenceForward(const NetworkDescription& network,
                                         const EncodedPlanes& planes, bool moves_left = true) {
  return ReferenceForward(network.weights(), HeadsOf(network, moves_left), ConvolutionPolicyMap,
                          planes);
}

}  // namespace vantal::testing
