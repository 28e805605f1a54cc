#pragma once

#include <string>

#include "neural/blas/gemm.h"

namespace vantal::blas {

// Matrix products by Eigen, on the calling thread.
const Gemm& EigenGemm();

// The Eigen release this program was built with, as "major.minor.patch".
std::string EigenVersion();

}  // namespace vantal::blas
