// The half-precision Winograd kernels and the fused squeeze-and-excitation
// kernel for half N, H, W, C tensors.

#include "neural/cuda/cuda_common.h"
#include "neural/cuda/kernel_bodies.h"
#include "neural/cuda/kernels.h"
#include "neural/cuda/winograd_kernels.cuh"
#include "utils/exception.h"

namespace vantal::cudnn_backend {
namespace {

// One block per position, one thread per channel; C and K are constants of
// the instance.
template <int C, int K>
__global__ void SE_Layer_NHWC(__half* output, const __half* skip, const __half* input,
                              const __half* w1, const __half* b1, const __half* w2,
                              const __half* b2, const __half* bPrev) {
  __shared__ __half means[C];
  __shared__ float hidden[K];
  const int n = blockIdx.x, c = threadIdx.x;
  means[c] = SeNhwcMean(n, c, C, input, bPrev);
  __syncthreads();
  if (c < K) hidden[c] = SeNhwcHidden(c, C, K, means, w1, b1);
  __syncthreads();
  SeNhwcApply(n, c, C, K, hidden, output, skip, input, w2, b2, bPrev);
}

template <int C, int K>
void LaunchSe(int N, __half* output, const __half* skip, const __half* input, const __half* w1,
              const __half* b1, const __half* w2, const __half* b2, const __half* bPrev) {
  SE_Layer_NHWC<C, K><<<N, C>>>(output, skip, input, w1, b1, w2, b2, bPrev);
  ReportCUDAErrors(cudaGetLastError());
}

}  // namespace

bool Se_Fp16_NHWC(int N, int C, int numFc1Out, __half* output, const __half* skip,
                  const __half* input, const __half* w1, const __half* b1, const __half* w2,
                  const __half* b2, const __half* bPrev) {
  if (!FusedSeNhwcInstance(C, numFc1Out)) return false;
#define ZQ4_SE_CASE(c, k)                                          \
  if (C == c && numFc1Out == k) {                                  \
    LaunchSe<c, k>(N, output, skip, input, w1, b1, w2, b2, bPrev); \
    return true;                                                   \
  }
  ZQ4_SE_CASE(64, 16)
  ZQ4_SE_CASE(64, 32)
  ZQ4_SE_CASE(128, 32)
  ZQ4_SE_CASE(192, 32)
  ZQ4_SE_CASE(256, 32)
  ZQ4_SE_CASE(320, 32)
  ZQ4_SE_CASE(352, 32)
  ZQ4_SE_CASE(384, 32)
  ZQ4_SE_CASE(64, 64)
  ZQ4_SE_CASE(128, 64)
  ZQ4_SE_CASE(192, 64)
  ZQ4_SE_CASE(256, 64)
  ZQ4_SE_CASE(320, 64)
  ZQ4_SE_CASE(384, 64)
#undef ZQ4_SE_CASE
  return false;
}

ZQ4_WINOGRAD_INSTANCES(__half)

}  // namespace vantal::cudnn_backend
