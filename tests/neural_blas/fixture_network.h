/*
 * Turns a Shape and a seed into weights, format flags and head switches that fit together, and
 * computes in double precision what such a network answers for a position. RandomWeights sets the
 * lengths of the vectors and ReferenceForward reads the widths back from the bias vectors, so both
 * must keep the same layout; which heads run comes separately, through Heads. Channel data lies
 * plane by plane, 64 squares each, at index channel * 64 + square. The functions that take a seed
 * own their generator, so their results do not depend on the order of calls.
 */
#pragma once

// Random networks of every shape the weights schema allows, in a record with
// FloatWeights' member names, and a plain double-precision forward pass
// written from the network's definition (direct convolutions, no Winograd,
// no matrix library) to check the backend against.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <span>
#include <vector>

#include "neural/float_weights.h"
#include "neural/network_description.h"
#include "reference.h"

namespace vantal::blas::testing {

using FixtureWeights = FloatWeights;

enum class Se { kNone, kAll, kSome };

struct Shape {
  size_t blocks = 2;
  size_t channels = 8;
  Se se = Se::kNone;
  size_t se_width = 4;
  bool conv_policy = false;
  size_t policy_channels = 4;  // at least 73 for a convolutional head
  bool wdl = false;
  bool moves_left = false;
  size_t value_channels = 4;
  size_t value_width = 16;
  size_t mlh_channels = 2;
  size_t mlh_width = 8;
};

inline FixtureWeights::ConvBlock RandomConv(std::mt19937& rng, size_t outputs, size_t inputs,
                                            size_t taps) {
  // Dividing by the root of the number of summed terms keeps outputs of similar size at any width:
  // 8 inputs with 9 taps give 1.7 / sqrt(72) = 0.2.
  const float scale = 1.7f / std::sqrt(static_cast<float>(inputs * taps));
  FixtureWeights::ConvBlock block;
  block.weights = RandomFloats(rng, outputs * inputs * taps, scale);
  block.biases = RandomFloats(rng, outputs, 0.1f);
  return block;
}

// All layers draw from one generator in a fixed order, so an added or moved draw changes the
// numbers of the layers after it. Optional layers that are switched off stay empty and draw
// nothing.
inline FixtureWeights RandomWeights(const Shape& s, uint32_t seed) {
  std::mt19937 rng(seed);
  const size_t c = s.channels;
  auto dense = [&](size_t outputs, size_t inputs) {
    return RandomFloats(rng, outputs * inputs, 1.7f / std::sqrt(static_cast<float>(inputs)));
  };
  FixtureWeights w;
  w.input = RandomConv(rng, c, 112, 9);
  for (size_t b = 0; b < s.blocks; ++b) {
    FixtureWeights::Residual res;
    res.conv1 = RandomConv(rng, c, c, 9);
    res.conv2 = RandomConv(rng, c, c, 9);
    // kSome picks the odd-numbered blocks, so it takes at least two blocks to differ from kNone.
    res.has_se = s.se == Se::kAll || (s.se == Se::kSome && b % 2 == 1);
    if (res.has_se) {
      // Braces evaluate left to right, which fixes the order of the draws. The second layer has 2
      // * c outputs: c gates, then c offsets.
      res.se = {dense(s.se_width, c), RandomFloats(rng, s.se_width, 0.1f), dense(2 * c, s.se_width),
                RandomFloats(rng, 2 * c, 0.1f)};
    }
    w.residual.push_back(res);
  }
  if (s.conv_policy) {
    w.policy1 = RandomConv(rng, c, c, 9);
    // ReferenceForward reads 73 * 64 values of these planes, hence the minimum of 73 channels.
    w.policy = RandomConv(rng, s.policy_channels, c, 9);
  } else {
    w.policy = RandomConv(rng, s.policy_channels, c, 1);
    w.ip_pol_w = dense(1858, s.policy_channels * 64);
    w.ip_pol_b = RandomFloats(rng, 1858, 0.1f);
  }
  w.value = RandomConv(rng, s.value_channels, c, 1);
  w.ip1_val_w = dense(s.value_width, s.value_channels * 64);
  w.ip1_val_b = RandomFloats(rng, s.value_width, 0.1f);
  const size_t value_outputs = s.wdl ? 3 : 1;
  w.ip2_val_w = dense(value_outputs, s.value_width);
  w.ip2_val_b = RandomFloats(rng, value_outputs, 0.1f);
  if (s.moves_left) {
    w.mlh = RandomConv(rng, s.mlh_channels, c, 1);
    w.ip1_mlh_w = dense(s.mlh_width, s.mlh_channels * 64);
    w.ip1_mlh_b = RandomFloats(rng, s.mlh_width, 0.1f);
    w.ip2_mlh_w = dense(1, s.mlh_width);
    w.ip2_mlh_b = RandomFloats(rng, 1, 0.1f);
  }
  return w;
}

// A map of 73 x 64 outputs onto the 1858 policy indices, each once.
inline std::vector<int16_t> RandomPolicyMap(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int16_t> map(73 * 64, -1);
  std::vector<size_t> slots(map.size());
  std::iota(slots.begin(), slots.end(), 0);
  std::shuffle(slots.begin(), slots.end(), rng);
  // The shuffled slots are distinct, so each index gets its own and the other 4672 - 1858 = 2814
  // entries stay at -1, which ReferenceForward skips.
  for (int16_t k = 0; k < 1858; ++k) map[slots[k]] = k;
  return map;
}

struct Plane {
  uint64_t mask;
  float value;
};
using Position = std::vector<Plane>;  // 112 planes

inline std::vector<Position> RandomPositions(size_t count, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Position> positions(count);
  for (Position& pos : positions) {
    // ReferenceForward indexes 112 planes, so a position must not hold fewer. Three draws ANDed
    // leave a bit set with a chance of 1/8, about 8 squares a plane.
    for (int p = 0; p < 112; ++p) {
      // Sparse piece-like masks for most planes, some full planes with odd
      // values, like the encoder's auxiliary planes.
      uint64_t mask = rng() & rng() & rng();
      float value = 1.0f;
      if (p >= 104) {
        mask = (rng() & 1) ? ~0ull : 0;
        value = p == 109 ? static_cast<float>(rng() % 100) / 99.0f : 1.0f;
      }
      pos.push_back({mask, value});
    }
  }
  return positions;
}

struct Outputs {
  std::vector<double> policy;  // 1858
  double q = 0, d = 0, m = 0;  // QValue, DValue, MValue
};

// x holds 64 values for each channel, so i / 64 counts channels, and the modulo starts again at
// channel 0 for a further position. biases must not be empty, as its size is the divisor.
inline void BiasRelu(std::vector<double>& x, const std::vector<float>& biases, bool relu) {
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] += biases[(i / 64) % biases.size()];
    if (relu) x[i] = std::max(x[i], 0.0);
  }
}

// The format flags of a fixture of that shape.
inline NetworkFormatFlags FormatOf(const Shape& s) {
  NetworkFormatFlags f;
  f.input = 1;
  f.network = s.se == Se::kNone ? 3 : 4;
  f.policy = s.conv_policy ? 2 : 1;
  f.value = s.wdl ? 2 : 1;
  f.output = s.wdl ? 2 : 1;
  f.moves_left = s.moves_left ? 1 : 0;
  return f;
}

// The heads a network runs.
struct Heads {
  bool wdl = false;
  bool moves_left = false;
  bool conv_policy = false;
};

// The flags are filled by position and share a type, so reordering the members of Heads would swap
// them without a compile error.
inline Heads HeadsOf(const Shape& s) { return {s.wdl, s.moves_left, s.conv_policy}; }

// The network's definition for one position. W is FixtureWeights or
// FloatWeights (decoded, filters not transformed); sizes come from its vectors.
template <class W>
Outputs ReferenceForward(const W& w, const Heads& heads, std::span<const int16_t> policy_map,
                         const Position& pos) {
  const size_t c = w.input.biases.size();
  std::vector<double> in(112 * 64);
  for (size_t p = 0; p < 112; ++p) {
    for (int sq = 0; sq < 64; ++sq) in[p * 64 + sq] = ((pos[p].mask >> sq) & 1) ? pos[p].value : 0;
  }
  std::vector<double> x = DirectConv3x3(1, 112, c, in, w.input.weights);
  BiasRelu(x, w.input.biases, true);
  for (const auto& res : w.residual) {
    std::vector<double> y = DirectConv3x3(1, c, c, x, res.conv1.weights);
    BiasRelu(y, res.conv1.biases, true);
    std::vector<double> z = DirectConv3x3(1, c, c, y, res.conv2.weights);
    // No ReLU yet: the gates and the shortcut come first, and the ReLU follows the sum.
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
        // With c = 8, channel 3 is scaled by the sigmoid of gate[3] and shifted by gate[11] as it
        // is.
        for (int sq = 0; sq < 64; ++sq) z[ch * 64 + sq] = sigma * z[ch * 64 + sq] + gate[c + ch];
      }
    }
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::max(z[i] + x[i], 0.0);
  }
  Outputs out;
  out.policy.assign(1858, 0.0);
  const size_t pc = w.policy.biases.size();
  if (heads.conv_policy) {
    std::vector<double> h = DirectConv3x3(1, c, c, x, w.policy1.weights);
    BiasRelu(h, w.policy1.biases, true);
    std::vector<double> planes = DirectConv3x3(1, c, pc, h, w.policy.weights);
    BiasRelu(planes, w.policy.biases, false);
    // Only this head reads policy_map, which needs all 73 * 64 entries here and may be empty
    // otherwise. Indices that no entry names keep the 0 assigned above.
    for (size_t j = 0; j < 73 * 64; ++j) {
      if (policy_map[j] >= 0) out.policy[policy_map[j]] = planes[j];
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
    // Subtracting the largest output keeps exp from overflowing and cancels out in the ratios: 2,
    // 1, 0 become 1, 0.368, 0.135, so q = 0.575 and d = 0.245.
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
    // The output layer is linear and can go below zero, so the result is clamped.
    out.m = std::max(DirectDense(1, fm, 1, m1, w.ip2_mlh_w, w.ip2_mlh_b)[0], 0.0);
  }
  return out;
}

}  // namespace vantal::blas::testing
