// The OpenBLAS form of the CPU backend (zq4-blas).

#include <algorithm>

#include "neural/blas/gemm_openblas.h"
#include "neural/blas/network_blas.h"
#include "utils/optionsdict.h"

namespace vantal::blas {
namespace {

// OpenBLAS's thread count is process-wide: the last network built sets it.
std::vector<std::string> SetUpOpenBlas(const OptionsDict& options) {
  const int blas_cores = options.GetIntOr("blas_cores", 1);
  const int processors = OpenBlasProcessorCount();
  // At least one: OpenBLAS would read a count below 1 as "every core".
  const int threads = std::max(1, std::min(blas_cores, processors));
  SetOpenBlasThreads(threads);
  return {"BLAS vendor: OpenBLAS.", "OpenBLAS [" + OpenBlasConfig() + "].",
          "OpenBLAS found " + std::to_string(processors) + " " + OpenBlasCoreName() + " core(s).",
          "OpenBLAS using " + std::to_string(threads) + " core(s) for this backend."};
}

}  // namespace

BlasBackendForm OpenBlasBackendForm() {
  return {.name = "blas",
          .gemm = &OpenBlasGemm(),
          .batch_size_line = "BLAS max batch size is ",
          .setup_library = SetUpOpenBlas};
}

}  // namespace vantal::blas
