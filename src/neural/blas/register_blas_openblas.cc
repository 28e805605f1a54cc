// Registers the CPU backend as `blas` (OpenBlasBackendForm).

#include "neural/blas/network_blas.h"
#include "neural/factory.h"

namespace vantal::blas {
namespace {

const BackendRegistration kRegistration(
    "blas",
    [](const std::optional<pbvantal::Net>& weights, const OptionsDict& options) {
      return CreateBlasNetwork(OpenBlasBackendForm(), weights, options);
    },
    50);

}  // namespace
}  // namespace vantal::blas
