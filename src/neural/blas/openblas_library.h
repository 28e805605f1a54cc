#pragma once

// OpenBLAS, loaded by the program itself on first use rather than by the
// dynamic linker at start-up. OpenBLAS reads its settings from the
// environment when it loads; loading it here lets the program give it two
// settings the user did not give:
// - OPENBLAS_CORETYPE, the kernels for this processor (OpenBlasCoreFor),
//   because a library older than the processor falls back to kernels far
//   below what the processor runs;
// - OPENBLAS_NUM_THREADS=1, so the library starts no thread pool at load;
//   SetOpenBlasThreads grows it to the count a backend asks for.
// A value the user set for either (or OMP_NUM_THREADS, GOTO_NUM_THREADS) is
// left as it is; the environment is restored after the load, so programs
// started later see what the user set.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "utils/cpu_features.h"

namespace vantal::blas {

// The OpenBLAS functions the CPU backend calls, with CBLAS's arguments
// (ints for the enums).
struct OpenBlasLibrary {
  void (*sgemm)(int order, int trans_a, int trans_b, int m, int n, int k, float alpha,
                const float* a, int lda, const float* b, int ldb, float beta, float* c, int ldc);
  void (*sgemv)(int order, int trans, int m, int n, float alpha, const float* a, int lda,
                const float* x, int incx, float beta, float* y, int incy);
  float (*sdot)(int n, const float* x, int incx, const float* y, int incy);
  void (*set_num_threads)(int threads);
  int (*get_num_procs)();
  char* (*get_config)();
  char* (*get_corename)();
};

// Loads OpenBLAS on the first call (thread-safe) and returns its functions.
// Throws Exception "Cannot load OpenBLAS: <reason>" when the library or one
// of its functions cannot be found; a later call tries again. The first call
// must come before any other thread of the program reads the environment
// (it sets variables for the load): the backend's first network is built on
// the engine's main thread, before a search starts.
const OpenBlasLibrary& OpenBlas();

// The OpenBLAS core type whose kernels fit a processor with these features
// ("SkylakeX", "Haswell", "Zen", "Sandybridge", "Nehalem", "Core2",
// "Prescott"), or "" when none of them does.
std::string OpenBlasCoreFor(const CpuFeatures& features);

// The variables to set before loading OpenBLAS, given the environment
// (`lookup` answers a variable's value, or nullopt when it is unset).
std::map<std::string, std::string> OpenBlasLoadSettings(
    const CpuFeatures& features,
    const std::function<std::optional<std::string>(const std::string&)>& lookup);

}  // namespace vantal::blas
