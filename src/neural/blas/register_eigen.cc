// Registers the CPU backend as `eigen` (EigenBackendForm).

#include "neural/blas/network_blas.h"
#include "neural/factory.h"

namespace vantal::blas {
namespace {

const BackendRegistration kRegistration(
    "eigen",
    [](const std::shared_ptr<const NetworkDescription>& network, const OptionsDict& options) {
      return CreateBlasNetwork(EigenBackendForm(), network, options);
    },
    49);

}  // namespace
}  // namespace vantal::blas
