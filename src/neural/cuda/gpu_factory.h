#pragma once

// What the factories of both GPU networks share: the check of the weights
// and their formats, and the choice of precision of the auto backends.

#include <memory>
#include <string>
#include <string_view>

#include "neural/network.h"
#include "neural/network_description.h"

namespace vantal {

class OptionsDict;

namespace cudnn_backend {

using NetworkPointer = std::shared_ptr<const NetworkDescription>;
using GpuCreator = std::unique_ptr<Network> (*)(const NetworkPointer&, const OptionsDict&);

// Throws Exception "The <backend> backend requires a network file." without
// weights, then, from RequireFormats, "<Field> format N is not supported by
// <label> backend." for a network, policy, value or moves-left format the
// GPU networks do not run.
void RequireGpuNetwork(const NetworkPointer& network, const std::string& backend,
                       std::string_view label);

// RequireGpuNetwork, then the network Net built from the description.
template <class Net>
std::unique_ptr<Network> CreateGpuNetwork(const NetworkPointer& network, const OptionsDict& options,
                                          const std::string& backend, std::string_view label) {
  RequireGpuNetwork(network, backend, label);
  return std::make_unique<Net>(*network, options);
}

// One fixed-precision backend: its name and its factory.
struct GpuBackend {
  const char* name;
  GpuCreator create;
};

// The auto backends: `half` when the device of option "gpu" (default 0)
// runs fp16, else `single`; logs "Switching to [<name>]..." first. A device
// that cannot be asked reads as compute capability 0.0, so single precision.
std::unique_ptr<Network> CreateByDevicePrecision(const NetworkPointer& network,
                                                 const OptionsDict& options, GpuBackend half,
                                                 GpuBackend single);

}  // namespace cudnn_backend
}  // namespace vantal
