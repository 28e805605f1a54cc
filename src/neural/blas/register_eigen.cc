// Registers the CPU backend as `eigen` (EigenBackendForm).

#include "neural/blas/network_blas.h"
#include "neural/factory.h"

namespace vantal::blas {
namespace {

const BackendRegistration kRegistration(
    "eigen",
    [](const std::optional<pbvantal::Net>& weights, const OptionsDict& options) {
      return CreateBlasNetwork(EigenBackendForm(), weights, options);
    },
    49);

}  // namespace
}  // namespace vantal::blas
