#pragma once

// Networks and positions for the CUDA network tests, and their evaluation
// through the Network interface.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/fixture_network.h"
#include "fixtures/network_writer.h"
#include "neural/network.h"
#include "neural/network_description.h"
#include "utils/optionsdict.h"

namespace vantal::cudnn_backend {

// A backend-options dictionary as the factory makes it: parsed from the
// text, below a root (the engine's declared options). Options given as
// booleans count only below the root (OptionsDict::LeftAtDefault).
struct BackendOptions {
  explicit BackendOptions(const std::string& text = "") : dict(&root) {
    dict.ParseConfigText(text);
  }
  BackendOptions(const BackendOptions&) = delete;
  BackendOptions& operator=(const BackendOptions&) = delete;

  OptionsDict root;
  OptionsDict dict;
};

struct Results {
  std::vector<std::vector<float>> policies;
  std::vector<float> q, d, m;
};

// Positions as the encoder makes them (the shared fixture's).
inline std::vector<EncodedPlanes> RandomInputs(size_t count, uint32_t seed) {
  return testing::RandomPositions(count, seed);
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
