#pragma once

// The Eigen products of each instruction-set level (gemm_eigen_impl.h);
// EigenGemm (gemm_eigen.h) chooses among them for the processor.

#include "neural/blas/gemm.h"

namespace vantal::blas {
namespace eigen_x86_64 {
const Gemm& Products();  // SSE2: every x86-64 processor
}
namespace eigen_avx2 {
const Gemm& Products();  // x86-64-v3: AVX2 and FMA
}
namespace eigen_avx512 {
const Gemm& Products();  // x86-64-v4: AVX-512
}
}  // namespace vantal::blas
