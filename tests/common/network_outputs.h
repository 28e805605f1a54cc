#pragma once

// Helpers for the tests of compute backends: a small network shape of every
// head kind, and every output of a batch read back through the
// NetworkComputation interface. Included as "common/network_outputs.h";
// needs the fixture writer (zq4_fixtures).

#include <gtest/gtest.h>

#include <vector>

#include "fixtures/network_writer.h"
#include "neural/network.h"

namespace vantal {

// Two blocks of `filters` (16) with small heads: value 8 channels and 32
// hidden units, moves left 4 and 16, policy 80 planes (convolutional) or 8
// channels (classical).
inline NetworkShape SmallNetworkShape(bool se, bool conv_policy, bool wdl, bool moves_left,
                                      int filters = 16) {
  NetworkShape shape;
  shape.blocks = 2;
  shape.filters = filters;
  shape.se = se;
  shape.conv_policy = conv_policy;
  shape.wdl = wdl;
  shape.moves_left = moves_left;
  shape.value_channels = 8;
  shape.value_hidden = 32;
  shape.mlh_channels = 4;
  shape.mlh_hidden = 16;
  shape.policy_channels = conv_policy ? 80 : 8;
  return shape;
}

// Every output of every position of one batch.
struct NetworkOutputs {
  std::vector<std::vector<float>> policies;  // 1858 per position
  std::vector<float> q, d, m;
};

// Pushes the positions into one computation, evaluates it and reads back
// every output.
inline NetworkOutputs EvaluateOutputs(Network& network,
                                      const std::vector<EncodedPlanes>& positions) {
  auto computation = network.CreateComputation();
  for (EncodedPlanes p : positions) computation->PushInput(std::move(p));
  EXPECT_EQ(computation->InputCount(), static_cast<int>(positions.size()));
  computation->Evaluate();
  NetworkOutputs r;
  for (int i = 0; i < computation->InputCount(); ++i) {
    r.policies.emplace_back();
    for (int k = 0; k < 1858; ++k) r.policies.back().push_back(computation->PValue(i, k));
    r.q.push_back(computation->QValue(i));
    r.d.push_back(computation->DValue(i));
    r.m.push_back(computation->MValue(i));
  }
  return r;
}

}  // namespace vantal
