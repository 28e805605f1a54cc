/*
 * Picks one of three separately compiled sets of Eigen products: EigenGemm passes the processor's
 * best level to EigenGemmFor, whose switch returns that level's shared instance.
 */
#include "neural/blas/gemm_eigen.h"

#include <Eigen/Core>

#include "neural/blas/gemm_eigen_levels.h"
#include "utils/cpu_features.h"

namespace vantal::blas {

const Gemm& EigenGemm() { return EigenGemmFor(BestSimdLevel(ProcessorFeatures())); }

const Gemm& EigenGemmFor(SimdLevel level) {
  switch (level) {
    case SimdLevel::kAvx512:
      return eigen_avx512::Products();
    case SimdLevel::kAvx2:
      return eigen_avx2::Products();
    case SimdLevel::kBaseline:
      break;
  }
  // Reached for kBaseline, and for a value outside the enumerators.
  return eigen_x86_64::Products();
}

std::string EigenVersion() {
  return std::to_string(EIGEN_WORLD_VERSION) + "." + std::to_string(EIGEN_MAJOR_VERSION) + "." +
         std::to_string(EIGEN_MINOR_VERSION);
}

}  // namespace vantal::blas
