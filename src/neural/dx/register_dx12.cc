// Registers the DirectX 12 backend as `dx12` (priority 120, above the CPU
// backend `eigen`), on the platform's Direct3D 12 runtime.

#include "neural/dx/network_dx.h"
#include "neural/factory.h"

namespace vantal::dx_backend {
namespace {

const BackendRegistration kRegistration(
    "dx12",
    [](const std::shared_ptr<const NetworkDescription>& network, const OptionsDict& options) {
      return CreateDx12Backend(LoadSystemDxRuntime, network, options);
    },
    120);

}  // namespace
}  // namespace vantal::dx_backend
