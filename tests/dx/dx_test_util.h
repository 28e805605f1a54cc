#pragma once

// Networks on the CPU device and on the CPU backend `eigen` (the oracle),
// random positions, and the results of one batch.

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cpu_device/cpu_device.h"
#include "fixtures/network_writer.h"
#include "neural/dx/network_dx.h"
#include "neural/factory.h"
#include "neural/network_description.h"
#include "utils/optionsdict.h"

namespace vantal::dx_cpu::testing {

// Small towers and heads, so that a forward pass on the CPU device is quick.
inline NetworkShape SmallShape(bool se, bool conv_policy, bool wdl, bool moves_left) {
  NetworkShape shape;
  shape.blocks = 2;
  shape.filters = 16;
  shape.se = se;
  shape.conv_policy = conv_policy;
  shape.wdl = wdl;
  shape.moves_left = moves_left;
  shape.policy_channels = conv_policy ? 80 : 8;
  shape.value_channels = 8;
  shape.value_hidden = 32;
  shape.mlh_channels = 4;
  shape.mlh_hidden = 16;
  return shape;
}

inline OptionsDict Options(const std::string& text) {
  OptionsDict options;
  options.ParseConfigText(text);
  return options;
}

inline std::unique_ptr<Network> CreateOnCpuDevice(
    std::shared_ptr<CpuDxRuntime> runtime, const std::shared_ptr<const NetworkDescription>& network,
    const std::string& options) {
  const OptionsDict dict = Options(options);
  return dx_backend::CreateDx12Backend([runtime] { return runtime; }, network, dict);
}

inline std::unique_ptr<Network> CreateOnCpuDevice(std::shared_ptr<CpuDxRuntime> runtime,
                                                  const pbvantal::Net& net,
                                                  const std::string& options) {
  return CreateOnCpuDevice(std::move(runtime), NetworkDescription::FromNet(net), options);
}

inline std::unique_ptr<Network> CreateEigen(const pbvantal::Net& net) {
  const OptionsDict dict;
  return BackendFactory::Instance().CreateBackend("eigen", NetworkDescription::FromNet(net), dict);
}

inline std::vector<EncodedPlanes> RandomPlanes(int count, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<EncodedPlanes> positions(count);
  for (EncodedPlanes& planes : positions) {
    for (int p = 0; p < kInputPlanes; ++p) {
      planes[p].mask = rng() & rng() & rng();
      planes[p].value = 1.0f;
      if (p >= 104) {
        planes[p].mask = (rng() & 1) ? ~0ull : 0;
        planes[p].value = p == 109 ? static_cast<float>(rng() % 100) / 99.0f : 1.0f;
      }
    }
  }
  return positions;
}

struct Result {
  std::vector<float> policy;
  float q = 0, d = 0, m = 0;
};

inline std::vector<Result> Evaluate(Network& network, const std::vector<EncodedPlanes>& planes) {
  auto computation = network.CreateComputation();
  for (const EncodedPlanes& p : planes) computation->PushInput(CopyEncodedPlanes(p));
  computation->Evaluate();
  std::vector<Result> results(planes.size());
  for (int i = 0; i < static_cast<int>(planes.size()); ++i) {
    results[i].policy.resize(1858);
    for (int k = 0; k < 1858; ++k) results[i].policy[k] = computation->PValue(i, k);
    results[i].q = computation->QValue(i);
    results[i].d = computation->DValue(i);
    results[i].m = computation->MValue(i);
  }
  return results;
}

}  // namespace vantal::dx_cpu::testing
