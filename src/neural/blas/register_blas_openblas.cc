// Registers the CPU backend as `blas` (OpenBlasBackendForm).

#include "neural/blas/network_blas.h"
#include "neural/factory.h"

namespace vantal::blas {
namespace {

const BackendRegistration kRegistration(
    "blas",
    [](const std::shared_ptr<const NetworkDescription>& network, const OptionsDict& options) {
      return CreateBlasNetwork(OpenBlasBackendForm(), network, options);
    },
    50);

}  // namespace
}  // namespace vantal::blas
