#pragma once

#include <string>

#include "neural/blas/gemm.h"
#include "utils/cpu_features.h"

namespace vantal::blas {

// Matrix products by Eigen, on the calling thread, with the vector code of
// the best level this processor runs (AVX-512, AVX2 with FMA, or SSE2).
const Gemm& EigenGemm();

// The products of one level; the processor must run it (BestSimdLevel).
const Gemm& EigenGemmFor(SimdLevel level);

// The Eigen release this program was built with, as "major.minor.patch".
std::string EigenVersion();

}  // namespace vantal::blas
