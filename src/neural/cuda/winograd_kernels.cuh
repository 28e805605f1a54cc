#pragma once

// The Winograd kernels and their launchers as templates over the element
// type; common_kernels.cu instantiates them for float, fp16_kernels.cu for
// __half. nvcc only.

#include "neural/cuda/cuda_common.h"
#include "neural/cuda/kernels.h"
#include "neural/cuda/winograd_helper.h"

namespace vantal::cudnn_backend {

template <class T>
__global__ void filterTransform_kernel(int K, int C, int KC, T* out, const T* in) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= KC) return;
  FilterTransformElement(t / C, t % C, K, C, out, in);
}

template <class T>
__global__ void InputTransform_kernel(int N, int C, const T* in, T* out) {
  const int n = blockIdx.x, c = threadIdx.x;
  T board[64];
  for (int i = 0; i < 64; ++i) board[i] = in[(n * C + c) * 64 + i];
  InputTransformBoard(n, c, N, C, board, out);
}

// Steps shared by both output-transform kernels: the board of (n, c) with
// bias, the SE unit (the whole block takes part), skip and ReLU.
template <class T, bool use_se, bool relu, bool use_bias, bool use_skip>
__device__ __forceinline__ void OutputBoard(int N, int C, int se_K, T* board, const T* input,
                                            const T* skip, const T* bias, const T* w1, const T* b1,
                                            const T* w2, const T* b2) {
  const int n = blockIdx.x, c = threadIdx.x;
  OutputTransformBoard(n, c, N, C, input, board);
  if (use_bias) AddToBoard(board, bias[c]);
  if (use_se) {
    __shared__ float shared[1024];
    shared[c] = BoardMean(board);
    __syncthreads();
    const float hidden = c < se_K ? SeFirstLayer(c, C, se_K, shared, w1, b1) : 0.0f;
    __syncthreads();
    if (c < se_K) shared[c] = hidden;
    __syncthreads();
    float scale, shift;
    SeSecondLayer(c, C, se_K, shared, w2, b2, &scale, &shift);
    ScaleBoard(board, scale, shift);
  }
  SkipReluBoard(board, use_skip ? skip + (n * C + c) * 64 : nullptr, relu);
}

template <class T, bool use_se, bool relu, bool use_bias, bool use_skip>
__global__ void OutputTransform_kernel(int N, int C, int se_K, T* output, const T* input,
                                       const T* skip, const T* bias, const T* w1, const T* b1,
                                       const T* w2, const T* b2) {
  T board[64];
  OutputBoard<T, use_se, relu, use_bias, use_skip>(N, C, se_K, board, input, skip, bias, w1, b1, w2,
                                                   b2);
  const int n = blockIdx.x, c = threadIdx.x;
  for (int i = 0; i < 64; ++i) output[(n * C + c) * 64 + i] = board[i];
}

template <class T, bool use_se, bool relu, bool use_bias, bool use_skip>
__global__ void OutputTransform_SE_relu_InputTransform_kernel(int N, int C, int se_K, T* output,
                                                              const T* input, T* skip,
                                                              const T* bias, const T* w1,
                                                              const T* b1, const T* w2,
                                                              const T* b2) {
  T board[64];
  OutputBoard<T, use_se, relu, use_bias, use_skip>(N, C, se_K, board, input, skip, bias, w1, b1, w2,
                                                   b2);
  const int n = blockIdx.x, c = threadIdx.x;
  if (use_skip) {
    for (int i = 0; i < 64; ++i) skip[(n * C + c) * 64 + i] = board[i];
  }
  InputTransformBoard(n, c, N, C, board, output);
}

template <class T>
void filterTransform(int K, int C, T* transformed_filters, const T* filters) {
  filterTransform_kernel<T><<<DivUp(K * C, 64), 64>>>(K, C, K * C, transformed_filters, filters);
  ReportCUDAErrors(cudaGetLastError());
}

template <class T>
void InputTransform(int N, int C, T* transformed_input, const T* input) {
  InputTransform_kernel<T><<<N, C>>>(N, C, input, transformed_input);
  ReportCUDAErrors(cudaGetLastError());
}

template <class T, bool use_se, bool relu, bool use_bias, bool use_skip>
void OutputTransform(int N, int C, int se_K, T* output, const T* input, const T* skip,
                     const T* bias, const T* w1, const T* b1, const T* w2, const T* b2) {
  OutputTransform_kernel<T, use_se, relu, use_bias, use_skip>
      <<<N, C>>>(N, C, se_K, output, input, skip, bias, w1, b1, w2, b2);
  ReportCUDAErrors(cudaGetLastError());
}

template <class T, bool use_se, bool relu, bool use_bias, bool use_skip>
void OutputTransform_SE_relu_InputTransform(int N, int C, int se_K, T* output, const T* input,
                                            T* skip, const T* bias, const T* w1, const T* b1,
                                            const T* w2, const T* b2) {
  OutputTransform_SE_relu_InputTransform_kernel<T, use_se, relu, use_bias, use_skip>
      <<<N, C>>>(N, C, se_K, output, input, skip, bias, w1, b1, w2, b2);
  ReportCUDAErrors(cudaGetLastError());
}

}  // namespace vantal::cudnn_backend
