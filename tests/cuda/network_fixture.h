#pragma once

// Networks and positions for the CUDA network tests, and their evaluation
// through the Network interface.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fixtures/network_writer.h"
#include "neural/network.h"
#include "neural/network_description.h"
#include "utils/optionsdict.h"

namespace vantal::cudnn_backend {

struct Results {
  std::vector<std::vector<float>> policies;
  std::vector<float> q, d, m;
};

inline EncodedPlanes RandomPlanes(std::mt19937_64& rng) {
  EncodedPlanes planes = NewEncodedPlanes();
  for (int p = 0; p < kInputPlanes; ++p) {
    uint64_t mask = rng() & rng() & rng();
    float value = 1.0f;
    if (p >= 104) {
      mask = (rng() & 1) ? ~0ull : 0;
      value = p == 109 ? static_cast<float>(rng() % 100) / 99.0f : 1.0f;
    }
    planes[p] = {mask, value};
  }
  return planes;
}

inline std::vector<EncodedPlanes> RandomInputs(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<EncodedPlanes> inputs;
  for (size_t i = 0; i < count; ++i) inputs.push_back(RandomPlanes(rng));
  return inputs;
}

inline Results Evaluate(Network& network, const std::vector<EncodedPlanes>& inputs) {
  auto computation = network.CreateComputation();
  for (const EncodedPlanes& p : inputs) computation->PushInput(CopyEncodedPlanes(p));
  computation->Evaluate();
  Results r;
  for (int i = 0; i < computation->InputCount(); ++i) {
    r.policies.emplace_back();
    for (int k = 0; k < 1858; ++k) r.policies.back().push_back(computation->PValue(i, k));
    r.q.push_back(computation->QValue(i));
    r.d.push_back(computation->DValue(i));
    r.m.push_back(computation->MValue(i));
  }
  return r;
}

// The description every backend receives for a weights message.
inline std::shared_ptr<const NetworkDescription> DescriptionOf(const pbvantal::Net& net) {
  return NetworkDescription::FromNet(net);
}

// A small network: 2 blocks, 16 filters unless the case says otherwise.
inline NetworkShape SmallShape() {
  NetworkShape shape;
  shape.blocks = 2;
  shape.filters = 16;
  shape.value_channels = 8;
  shape.value_hidden = 32;
  shape.mlh_channels = 4;
  shape.mlh_hidden = 16;
  return shape;
}

inline std::string Describe(const NetworkShape& s) {
  return std::to_string(s.blocks) + "x" + std::to_string(s.filters) +
         (s.se ? "_se" + std::to_string(s.filters / s.se_ratio) : "_plain") +
         (s.conv_policy ? "_convpolicy" : "_classical") + (s.wdl ? "_wdl" : "_scalar") +
         (s.moves_left ? "_mlh" : "");
}

}  // namespace vantal::cudnn_backend
