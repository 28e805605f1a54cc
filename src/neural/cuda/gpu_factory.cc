#include "neural/cuda/gpu_factory.h"

#include "neural/cuda/gpu_info.h"
#include "neural/cuda/inputs_outputs.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/optionsdict.h"

namespace vantal::cudnn_backend {
namespace {

constexpr int32_t kMovesLeft[] = {0, 1};  // none, version 1

}  // namespace

void RequireGpuNetwork(const NetworkPointer& network, const std::string& backend,
                       std::string_view label) {
  if (!network) throw Exception("The " + backend + " backend requires a network file.");
  RequireFormats(network->format(),
                 {kHeadFormatNetworks.networks, kHeadFormatNetworks.policies,
                  kHeadFormatNetworks.values, kMovesLeft},
                 label);
}

int ReadMaxBatch(const OptionsDict& options, const std::string& backend) {
  const int max_batch = options.GetIntOr("max_batch", 1024);
  if (max_batch < 1 || max_batch > kMaxBatchLimit) {
    throw Exception("The " + backend + " backend's max_batch is " + std::to_string(max_batch) +
                    "; it must be 1 to " + std::to_string(kMaxBatchLimit) + ".");
  }
  return max_batch;
}

std::unique_ptr<Network> CreateByDevicePrecision(const NetworkPointer& network,
                                                 const OptionsDict& options, GpuBackend half,
                                                 GpuBackend single) {
  const GpuInfo info = QueryGpuInfo(options.GetIntOr("gpu", 0));
  const GpuBackend& chosen = SupportsFp16(info.major, info.minor) ? half : single;
  CERR << "Switching to [" << chosen.name << "]...";
  return chosen.create(network, options);
}

}  // namespace vantal::cudnn_backend
