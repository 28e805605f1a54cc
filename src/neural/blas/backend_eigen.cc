// The Eigen forms of the CPU backend.

#include "neural/blas/gemm_eigen.h"
#include "neural/blas/network_blas.h"

namespace vantal::blas {
namespace {

std::vector<std::string> EigenVersionLine(const OptionsDict&) {
  return {"Using Eigen version " + EigenVersion()};
}

}  // namespace

BlasBackendForm EigenBackendForm() {
  return {"eigen", &EigenGemm(), true, "Eigen max batch size is ", EigenVersionLine};
}

BlasBackendForm EigenBlasBackendForm() {
  return {"blas", &EigenGemm(), false, "BLAS max batch size is ", EigenVersionLine};
}

}  // namespace vantal::blas
