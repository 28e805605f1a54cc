/*
 * Builds networks for the tests on two backends, so that the outputs of one can be held against
 * the other. Both CreateOnCpuDevice overloads parse their option text with Options and end in
 * CreateDx12Backend, while CreateEigen asks the backend factory and passes default options. The
 * caller supplies the runtime, and so keeps a handle on its journal after the network is built.
 */
#pragma once

// Networks on the CPU device and on the CPU backend `eigen` (the oracle); the
// shapes, positions and read-back shared by every backend's tests.

#include <memory>
#include <string>
#include <vector>

#include "common/fixture_network.h"
#include "common/network_outputs.h"
#include "cpu_device/cpu_device.h"
#include "fixtures/network_writer.h"
#include "neural/dx/network_dx.h"
#include "neural/factory.h"
#include "neural/network_description.h"
#include "utils/optionsdict.h"

namespace vantal::dx_cpu::testing {

using vantal::testing::RandomPositions;

inline OptionsDict Options(const std::string& text) {
  OptionsDict options;
  options.ParseConfigText(text);
  return options;
}

inline std::unique_ptr<Network> CreateOnCpuDevice(
    std::shared_ptr<CpuDxRuntime> runtime, const std::shared_ptr<const NetworkDescription>& network,
    const std::string& options) {
  const OptionsDict dict = Options(options);
  // The lambda holds its own reference to the runtime and returns that same one at each call.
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

}  // namespace vantal::dx_cpu::testing
