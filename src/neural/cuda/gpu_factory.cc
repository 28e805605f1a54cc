/*
 * Checks that a network suits the GPU backends, and creates the half or single precision backend
 * according to what the selected device supports.
 */
#include "neural/cuda/gpu_factory.h"

#include "neural/cuda/gpu_info.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/optionsdict.h"

namespace vantal::cudnn_backend {
namespace {

constexpr int32_t kMovesLeft[] = {0, 1};  // none, version 1

}  // namespace

void RequireGpuNetwork(const NetworkPointer& network, const std::string& backend,
                       std::string_view label) {
  // Must come before the format check, which dereferences the network.
  if (!network) throw Exception("The " + backend + " backend requires a network file.");
  RequireFormats(network->format(),
                 {kHeadFormatNetworks.networks, kHeadFormatNetworks.policies,
                  kHeadFormatNetworks.values, kMovesLeft},
                 label);
}

std::unique_ptr<Network> CreateByDevicePrecision(const NetworkPointer& network,
                                                 const OptionsDict& options, GpuBackend half,
                                                 GpuBackend single) {
  // The same "gpu" option, 0 by default, is passed on inside options, so the backend receives the
  // setting this choice was based on.
  const GpuInfo info = QueryGpuInfo(options.GetIntOr("gpu", 0));
  const GpuBackend& chosen = SupportsFp16(info.major, info.minor) ? half : single;
  CERR << "Switching to [" << chosen.name << "]...";
  return chosen.create(network, options);
}

}  // namespace vantal::cudnn_backend
