// The Eigen forms of the CPU backend.

#include "neural/blas/gemm_eigen.h"
#include "neural/blas/network_blas.h"

namespace vantal::blas {
namespace {

// Has the signature setup_library expects, so it accepts the options but reads none of them.
std::vector<std::string> EigenVersionLine(const OptionsDict&) {
  return {"Using Eigen version " + EigenVersion()};
}

}  // namespace

BlasBackendForm EigenBackendForm() {
  return {.name = "eigen",
          .gemm = &EigenGemm(),
          .moves_left_head = true,
          .batch_size_line = "Eigen max batch size is ",
          .setup_library = EigenVersionLine};
}

// Uses the same EigenGemm as the form above, but leaves moves_left_head at the struct's default
// instead of switching it on.
BlasBackendForm EigenBlasBackendForm() {
  return {.name = "blas",
          .gemm = &EigenGemm(),
          .batch_size_line = "BLAS max batch size is ",
          .setup_library = EigenVersionLine};
}

}  // namespace vantal::blas
