#pragma once

#include <string>

#include "neural/blas/gemm.h"

namespace vantal::blas {

// Matrix products by OpenBLAS through its CBLAS interface. Each of these
// loads the library on first use (openblas_library.h) and throws Exception
// "Cannot load OpenBLAS: ..." when it cannot.
const Gemm& OpenBlasGemm();

// Process-wide OpenBLAS thread control and description (OpenBLAS's own
// global state: the last call wins for every caller in the process).
void SetOpenBlasThreads(int threads);
int OpenBlasProcessorCount();
std::string OpenBlasConfig();
std::string OpenBlasCoreName();

}  // namespace vantal::blas
