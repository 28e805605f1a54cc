#pragma once

// Networks of every shape the weights schema allows, with seeded random float
// weights, as the description every backend receives, and random positions to
// evaluate them on. The weights are made as floats (no quantisation), so a
// backend's test can compare it with ReferenceForward (reference_forward.h)
// on exactly the weights it was given. Networks that go through a weights
// file come from tools/fixtures/network_writer.h instead.
// Included as "common/fixture_network.h".

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "neural/float_weights.h"
#include "neural/network.h"
#include "neural/network_description.h"

namespace vantal::testing {

enum class Se { kNone, kAll, kSome };  // SE units in no, every or every second block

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

struct NamedShape {
  const char* name;
  Shape shape;
};

// Shapes that together run every kind of layer and head: SE in all, some or
// no blocks, both policy heads (73 and 80 planes), both value heads, with and
// without moves left, no residual block, odd channel counts. Backend tests
// run each of them.
inline constexpr NamedShape kFixtureShapes[] = {
    {"classical", {}},
    {"se_wdl", {.se = Se::kAll, .wdl = true}},
    {"some_se_convpolicy80_wdl_mlh",
     {.blocks = 3,
      .se = Se::kSome,
      .conv_policy = true,
      .policy_channels = 80,
      .wdl = true,
      .moves_left = true}},
    {"convpolicy73_scalar_mlh_13ch",
     {.channels = 13,
      .se = Se::kAll,
      .se_width = 3,
      .conv_policy = true,
      .policy_channels = 73,
      .moves_left = true}},
    {"no_blocks_16ch_wdl", {.blocks = 0, .channels = 16, .wdl = true}},
    {"se_mlh_scalar_24ch", {.blocks = 1, .channels = 24, .se = Se::kAll, .moves_left = true}},
};

inline std::vector<float> RandomFloats(std::mt19937& rng, size_t count, float scale = 1.0f) {
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(count);
  for (float& x : v) x = dist(rng);
  return v;
}

inline FloatWeights::ConvBlock RandomConv(std::mt19937& rng, size_t outputs, size_t inputs,
                                          size_t taps) {
  const float scale = 1.7f / std::sqrt(static_cast<float>(inputs * taps));
  FloatWeights::ConvBlock block;
  block.weights = RandomFloats(rng, outputs * inputs * taps, scale);
  block.biases = RandomFloats(rng, outputs, 0.1f);
  return block;
}

// Weights of that shape, scaled so that the outputs stay finite and varied.
inline FloatWeights RandomWeights(const Shape& s, uint32_t seed) {
  std::mt19937 rng(seed);
  const size_t c = s.channels;
  auto dense = [&](size_t outputs, size_t inputs) {
    return RandomFloats(rng, outputs * inputs, 1.7f / std::sqrt(static_cast<float>(inputs)));
  };
  FloatWeights w;
  w.input = RandomConv(rng, c, 112, 9);
  for (size_t b = 0; b < s.blocks; ++b) {
    FloatWeights::Residual& res = w.residual.emplace_back();
    res.conv1 = RandomConv(rng, c, c, 9);
    res.conv2 = RandomConv(rng, c, c, 9);
    res.has_se = s.se == Se::kAll || (s.se == Se::kSome && b % 2 == 1);
    if (res.has_se) {
      res.se.w1 = dense(s.se_width, c);
      res.se.b1 = RandomFloats(rng, s.se_width, 0.1f);
      res.se.w2 = dense(2 * c, s.se_width);
      res.se.b2 = RandomFloats(rng, 2 * c, 0.1f);
    }
  }
  if (s.conv_policy) {
    w.policy1 = RandomConv(rng, c, c, 9);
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

// The format of a network of that shape: input format 1, the structure,
// policy, value and moves-left formats its heads need.
inline NetworkFormatFlags FormatOf(const Shape& s) {
  NetworkFormatFlags f;
  f.input = 1;
  f.output = s.wdl ? 2 : 1;
  f.network = s.se == Se::kNone ? 3 : 4;
  f.policy = s.conv_policy ? 2 : 1;
  f.value = s.wdl ? 2 : 1;
  f.moves_left = s.moves_left ? 1 : 0;
  return f;
}

// A network of that shape as a backend's creator receives it.
inline std::shared_ptr<const NetworkDescription> FixtureNetwork(const Shape& s, uint32_t seed) {
  return NetworkDescription::FromWeights(RandomWeights(s, seed), FormatOf(s));
}

// A map of 73 x 64 outputs onto the 1858 policy indices, each once.
inline std::vector<int16_t> RandomPolicyMap(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int16_t> map(73 * 64, -1);
  std::vector<size_t> slots(map.size());
  std::iota(slots.begin(), slots.end(), 0);
  std::shuffle(slots.begin(), slots.end(), rng);
  for (int16_t k = 0; k < 1858; ++k) map[slots[k]] = k;
  return map;
}

// Positions with sparse piece-like masks in the history planes and full
// planes with odd values among the game-state planes, as the encoder makes.
inline std::vector<EncodedPlanes> RandomPositions(size_t count, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<EncodedPlanes> positions(count);
  for (EncodedPlanes& planes : positions) {
    for (int p = 0; p < 112; ++p) {
      uint64_t mask = rng() & rng() & rng();
      float value = 1.0f;
      if (p >= 104) {
        mask = (rng() & 1) ? ~0ull : 0;
        value = p == 109 ? static_cast<float>(rng() % 100) / 99.0f : 1.0f;
      }
      planes[p] = {mask, value};
    }
  }
  return positions;
}

}  // namespace vantal::testing
