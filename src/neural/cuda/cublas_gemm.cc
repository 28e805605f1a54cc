/*
 * Runs the layers' matrix products on cuBLAS in 32-bit and 16-bit floats. Each product is an
 * explicit specialization of a template the header only declares, so another element type would
 * compile and then fail to link. The calls that name a compute type first ask the handle for its
 * math mode through PedanticMath, and each cuBLAS status passes through ReportCUBLASErrors.
 */
#include "neural/cuda/cublas_gemm.h"

namespace vantal::cudnn_backend {
namespace {

bool PedanticMath(cublasHandle_t handle) {
  cublasMath_t mode;
  ReportCUBLASErrors(cublasGetMathMode(handle, &mode));
  // The mask keeps the low four bits, so flags set higher in the mode do not disturb the
  // comparison.
  return (static_cast<int>(mode) & 0xf) == CUBLAS_PEDANTIC_MATH;
}

}  // namespace

template <>
void GemmStridedBatched<float>(cublasHandle_t handle, bool extended_gemm, cublasOperation_t transa,
                               cublasOperation_t transb, int m, int n, int k, const float* a,
                               int lda, long long stride_a, const float* b, int ldb,
                               long long stride_b, float* c, int ldc, long long stride_c,
                               int batch_count) {
  // The scalars are passed by host address, so the handle must be in host pointer mode, the
  // default of a new one. With beta 0 the old contents of c are not read, so c may be
  // uninitialized.
  const float alpha = 1.0f, beta = 0.0f;
  if (extended_gemm) {
    // The Ex call takes its compute type as an argument, so the handle's pedantic setting has to
    // be translated into one.
    const cublasComputeType_t compute =
        PedanticMath(handle) ? CUBLAS_COMPUTE_32F_PEDANTIC : CUBLAS_COMPUTE_32F;
    ReportCUBLASErrors(cublasGemmStridedBatchedEx(
        handle, transa, transb, m, n, k, &alpha, a, CUDA_R_32F, lda, stride_a, b, CUDA_R_32F, ldb,
        stride_b, &beta, c, CUDA_R_32F, ldc, stride_c, batch_count, compute, CUBLAS_GEMM_DEFAULT));
  } else {
    ReportCUBLASErrors(cublasSgemmStridedBatched(handle, transa, transb, m, n, k, &alpha, a, lda,
                                                 stride_a, b, ldb, stride_b, &beta, c, ldc,
                                                 stride_c, batch_count));
  }
}

// The flag has no name here because both its values lead to the same call; it stays so that the
// signature matches the template.
template <>
void GemmStridedBatched<__half>(cublasHandle_t handle, bool, cublasOperation_t transa,
                                cublasOperation_t transb, int m, int n, int k, const __half* a,
                                int lda, long long stride_a, const __half* b, int ldb,
                                long long stride_b, __half* c, int ldc, long long stride_c,
                                int batch_count) {
  const __half alpha = __float2half(1.0f), beta = __float2half(0.0f);
  const cublasComputeType_t compute =
      PedanticMath(handle) ? CUBLAS_COMPUTE_16F_PEDANTIC : CUBLAS_COMPUTE_16F;
  ReportCUBLASErrors(cublasGemmStridedBatchedEx(
      handle, transa, transb, m, n, k, &alpha, a, CUDA_R_16F, lda, stride_a, b, CUDA_R_16F, ldb,
      stride_b, &beta, c, CUDA_R_16F, ldc, stride_c, batch_count, compute, CUBLAS_GEMM_DEFAULT));
}

template <>
void Gemm<float>(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                 int n, int k, const float* a, int lda, const float* b, int ldb, float* c,
                 int ldc) {
  const float alpha = 1.0f, beta = 0.0f;
  ReportCUBLASErrors(
      cublasSgemm(handle, transa, transb, m, n, k, &alpha, a, lda, b, ldb, &beta, c, ldc));
}

template <>
void Gemm<__half>(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                  int n, int k, const __half* a, int lda, const __half* b, int ldb, __half* c,
                  int ldc) {
  const __half alpha = __float2half(1.0f), beta = __float2half(0.0f);
  ReportCUBLASErrors(
      cublasHgemm(handle, transa, transb, m, n, k, &alpha, a, lda, b, ldb, &beta, c, ldc));
}

}  // namespace vantal::cudnn_backend
