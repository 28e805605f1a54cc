#pragma once

// The cuBLAS matrix products of the layers, by element type (column-major,
// as cuBLAS sees them; alpha 1, beta 0; every status checked).

#include "neural/cuda/cuda_common.h"

namespace vantal::cudnn_backend {

// Strided batched product. float: cublasGemmStridedBatchedEx (32-bit types
// and compute) when extended_gemm, else cublasSgemmStridedBatched; __half:
// always cublasGemmStridedBatchedEx with 16-bit types and compute. The
// compute type follows the handle's math mode (pedantic or not).
template <class T>
void GemmStridedBatched(cublasHandle_t handle, bool extended_gemm, cublasOperation_t transa,
                        cublasOperation_t transb, int m, int n, int k, const T* a, int lda,
                        long long stride_a, const T* b, int ldb, long long stride_b, T* c, int ldc,
                        long long stride_c, int batch_count);

// One product: cublasSgemm for float, cublasHgemm for __half.
template <class T>
void Gemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
          int k, const T* a, int lda, const T* b, int ldb, T* c, int ldc);

}  // namespace vantal::cudnn_backend
