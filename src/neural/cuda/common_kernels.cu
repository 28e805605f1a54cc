// The elementwise and data-movement kernels (both element types) and the
// float Winograd kernels. Per-thread work: kernel_bodies.h and
// winograd_helper.h.

#include <cassert>
#include <type_traits>

#include "neural/cuda/cuda_common.h"
#include "neural/cuda/kernel_bodies.h"
#include "neural/cuda/kernels.h"
#include "neural/cuda/winograd_kernels.cuh"

namespace vantal::cudnn_backend {
namespace {

constexpr int kBlockSize = 256;

// A block of 256 threads covers exactly four planes; their masks and values
// are read once, into shared memory.
template <class T>
__global__ void expandPlanes_kernel_NCHW(T* output, const uint64_t* masks, const float* values,
                                         int n) {
  const int index = blockIdx.x * blockDim.x + threadIdx.x;
  if (index / 64 >= n) return;  // n is a multiple of 4: whole blocks return
  __shared__ uint64_t shared_masks[4];
  __shared__ T shared_values[4];
  if (threadIdx.x < 4) {
    const int plane = blockIdx.x * 4 + threadIdx.x;
    shared_masks[threadIdx.x] = masks[plane];
    shared_values[threadIdx.x] = FromFloat<T>(values[plane]);
  }
  __syncthreads();
  const int local = threadIdx.x / 64;
  output[index] = ExpandedSquare(shared_masks[local], shared_values[local], index % 64);
}

__global__ void expandPlanes_kernel_Fp16_NHWC(__half* output, const uint64_t* masks,
                                              const float* values, int count) {
  const int index = blockIdx.x * blockDim.x + threadIdx.x;
  if (index < count) output[index] = ExpandedNhwcElement(index, masks, values);
}

__global__ void fp32NCHWtofp16NHWC_kernel(__half* output, const float* input, int nin, int cin,
                                          int cout, int h, int w, int count) {
  const int index = blockIdx.x * blockDim.x + threadIdx.x;
  if (index >= count) return;
  const int source = NchwSourceOfNhwc(index, nin, cin, cout, h, w);
  output[index] = source < 0 ? __float2half(0.0f) : __float2half(input[source]);
}

template <class DstT, class SrcT>
__global__ void copyTypeConverted_kernel(DstT* output, const SrcT* input, int count) {
  const int index = blockIdx.x * blockDim.x + threadIdx.x;
  if (index < count) output[index] = ConvertElement<DstT>(input[index]);
}

template <class T>
__global__ void addVectors_kernel(T* c, const T* a, const T* b, int size, int asize, int bsize,
                                  bool relu, bool use_tanh, bool use_sigmoid) {
  const int index = blockIdx.x * blockDim.x + threadIdx.x;
  if (index < size) {
    c[index] = AddVectorsElement(index, a, b, asize, bsize, relu, use_tanh, use_sigmoid);
  }
}

template <class T>
__global__ void addBias_NCHW_kernel(T* c, const T* a, const T* b, int C, int HW, int size,
                                    bool relu) {
  const int index = blockIdx.x * blockDim.x + threadIdx.x;
  if (index < size) c[index] = AddBiasNchwElement(index, a, b, C, HW, relu);
}

// One warp of 32 threads per output.
template <class T>
__global__ void globalAvgPool_kernel(T* output, const T* input, const T* prev_bias, int input_size,
                                     int output_size, int C) {
  const int index = blockIdx.x * blockDim.x + threadIdx.x;
  const int o = index / 32, lane = index % 32;
  float sum = PoolLanePartial(o, lane, input, input_size);
  for (int offset = 1; offset < 32; offset *= 2) sum += __shfl_down_sync(0xFFFFFFFF, sum, offset);
  if (lane == 0 && o < output_size) output[o] = PoolResult(sum, o, C, prev_bias);
}

__global__ void globalAvgPool_kernel_NHWC_fp16(__half* output, const __half* input,
                                               const __half* prev_bias, int input_size,
                                               int output_size) {
  const int n = blockIdx.x, c = threadIdx.x, C = blockDim.x;
  if (n * C + c < output_size) output[n * C + c] = PoolNhwc(n, c, C, input, input_size, prev_bias);
}

template <class T>
__global__ void globalScale_kernel(T* output, const T* input, const T* scale_bias,
                                   const T* prev_bias, int input_size, int C, bool nhwc) {
  const int index = blockIdx.x * blockDim.x + threadIdx.x;
  if (index < input_size) {
    output[index] = GlobalScaleElement(index, C, nhwc, output, input, scale_bias, prev_bias);
  }
}

template <class T>
__global__ void policyMap_kernel(int N, T* output, const T* input, const int16_t* indices,
                                 int input_size, int used_size, int output_size) {
  const int index = blockIdx.x * blockDim.x + threadIdx.x;
  PolicyMapElement(index, N, output, input, indices, input_size, used_size, output_size);
}

template <class T>
void ExpandPlanesNchw(T* output, const uint64_t* masks, const float* values, int n) {
  expandPlanes_kernel_NCHW<T><<<DivUp(n * 64, kBlockSize), kBlockSize>>>(output, masks, values, n);
  ReportCUDAErrors(cudaGetLastError());
}

}  // namespace

void expandPlanes_Fp32_NCHW(float* output, const uint64_t* masks, const float* values, int n) {
  ExpandPlanesNchw(output, masks, values, n);
}

void expandPlanes_Fp16_NCHW(__half* output, const uint64_t* masks, const float* values, int n) {
  ExpandPlanesNchw(output, masks, values, n);
}

void expandPlanes_Fp16_NHWC(__half* output, const uint64_t* masks, const float* values, int n) {
  expandPlanes_kernel_Fp16_NHWC<<<DivUp(n * 64, kBlockSize), kBlockSize>>>(output, masks, values,
                                                                           n * 64);
  ReportCUDAErrors(cudaGetLastError());
}

void fp32NCHWtofp16NHWC(__half* output, const float* input, int nin, int cin, int nout, int cout,
                        int h, int w) {
  const int count = nout * cout * h * w;
  fp32NCHWtofp16NHWC_kernel<<<DivUp(count, kBlockSize), kBlockSize>>>(output, input, nin, cin, cout,
                                                                      h, w, count);
}

template <class DstT, class SrcT>
void copyTypeConverted(DstT* output, const SrcT* input, int count) {
  copyTypeConverted_kernel<<<DivUp(count, kBlockSize), kBlockSize>>>(output, input, count);
}

template <class T>
void addVectors(T* c, const T* a, const T* b, int size, int asize, int bsize, bool relu,
                bool use_tanh, bool use_sigmoid) {
  addVectors_kernel<<<DivUp(size, kBlockSize), kBlockSize>>>(c, a, b, size, asize, bsize, relu,
                                                             use_tanh, use_sigmoid);
  ReportCUDAErrors(cudaGetLastError());
}

template <class T>
void addBias_NCHW(T* c, const T* a, const T* b, int N, int C, int H, int W, bool relu) {
  const int size = N * C * H * W;
  addBias_NCHW_kernel<<<DivUp(size, kBlockSize), kBlockSize>>>(c, a, b, C, H * W, size, relu);
  ReportCUDAErrors(cudaGetLastError());
}

template <class T>
void globalAvgPool(int N, int C, T* output, const T* input, const T* prev_bias, bool nhwc) {
  const int input_size = N * C * 64, output_size = N * C;
  if constexpr (std::is_same_v<T, __half>) {
    if (nhwc) {
      globalAvgPool_kernel_NHWC_fp16<<<N, C>>>(output, input, prev_bias, input_size, output_size);
      ReportCUDAErrors(cudaGetLastError());
      return;
    }
  } else {
    assert(!nhwc);
  }
  globalAvgPool_kernel<<<DivUp(output_size, 8), kBlockSize>>>(output, input, prev_bias, input_size,
                                                              output_size, C);
  ReportCUDAErrors(cudaGetLastError());
}

template <class T>
void globalScale(int N, int C, T* output, const T* input, const T* scale_bias, const T* prev_bias,
                 bool nhwc) {
  if constexpr (!std::is_same_v<T, __half>) assert(!nhwc);
  const int size = N * C * 64;
  globalScale_kernel<<<DivUp(size, kBlockSize), kBlockSize>>>(output, input, scale_bias, prev_bias,
                                                              size, C, nhwc);
  ReportCUDAErrors(cudaGetLastError());
}

template <class T>
void PolicyMap(int N, T* output, const T* input, const int16_t* indices, int input_size,
               int used_size, int output_size) {
  policyMap_kernel<<<DivUp(N * used_size, kBlockSize), kBlockSize>>>(
      N, output, input, indices, input_size, used_size, output_size);
  ReportCUDAErrors(cudaGetLastError());
}

ZQ4_COMMON_INSTANCES(float)
ZQ4_COMMON_INSTANCES(__half)
ZQ4_HALF_TO_FLOAT_INSTANCE

ZQ4_WINOGRAD_INSTANCES(float)

}  // namespace vantal::cudnn_backend
