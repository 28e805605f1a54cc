#pragma once

// Every kernel launcher of the CUDA backends, in one place. A launcher works
// out the launch shape, queues its kernel on the default stream of the
// calling thread's current device and returns without waiting; the checked
// ones then pass cudaGetLastError to the CUDA check, so an invalid launch
// (a count of 0, more than 1024 threads per block, no image for the device)
// throws Exception "CUDA error: ...".
//
// The programs get these from common_kernels.cu and fp16_kernels.cu (nvcc).
// The emulation build used by the tests defines the same functions on the
// host, over the same per-thread bodies (kernel_bodies.h, winograd_helper.h).
//
// Layouts: board tensors are N, C, H, W (element (n, c, s) at
// (n * C + c) * 64 + s) unless a launcher says N, H, W, C (element (n, s, c)
// at (n * 64 + s) * C + c; half only). All pointers are device addresses.

#include <cuda_fp16.h>

#include <cstdint>

namespace vantal::cudnn_backend {

// Input planes (masks and values, plane p of position n at n * 112 + p) into
// a board tensor of n planes; n is a multiple of 4 (N * 112).
void expandPlanes_Fp32_NCHW(float* output, const uint64_t* masks, const float* values, int n);
void expandPlanes_Fp16_NCHW(__half* output, const uint64_t* masks, const float* values, int n);
void expandPlanes_Fp16_NHWC(__half* output, const uint64_t* masks, const float* values, int n);

// Float N, C, H, W (nin x cin x h x w) to half N, H, W, C (nout x cout x h x
// w), zero where n >= nin or c >= cin. Not checked.
void fp32NCHWtofp16NHWC(__half* output, const float* input, int nin, int cin, int nout, int cout,
                        int h, int w);

// output[i] = input[i] converted, for i < count. Instances: (float, float),
// (float, __half), (__half, float). Not checked.
template <class DstT, class SrcT>
void copyTypeConverted(DstT* output, const SrcT* input, int count);

// c[i] = act(a[i % asize] + b[i % bsize]) for i < size; a null array adds
// nothing; act: ReLU, then tanh, then sigmoid, each when asked.
template <class T>
void addVectors(T* c, const T* a, const T* b, int size, int asize, int bsize, bool relu,
                bool use_tanh, bool use_sigmoid);

// c = a + per-channel b over N x C x H x W, then ReLU when asked.
template <class T>
void addBias_NCHW(T* c, const T* a, const T* b, int N, int C, int H, int W, bool relu);

// Per position and channel the mean of its 64 squares (plus prev_bias[c]
// when given) into output (N x C). nhwc only for __half.
template <class T>
void globalAvgPool(int N, int C, T* output, const T* input, const T* prev_bias, bool nhwc);

// output = max(0, (input + prev_bias) * sigmoid(scale) + output + bias), with
// scale = scale_bias[2C n + c] and bias = scale_bias[2C n + C + c]; output
// holds the skip on entry. nhwc only for __half.
template <class T>
void globalScale(int N, int C, T* output, const T* input, const T* scale_bias, const T* prev_bias,
                 bool nhwc);

// output[n * output_size + indices[i]] = input[n * input_size + i] for
// i < used_size where indices[i] >= 0; other outputs are not written.
template <class T>
void PolicyMap(int N, T* output, const T* input, const int16_t* indices, int input_size,
               int used_size, int output_size);

// Winograd F(4x4, 3x3) (winograd_helper.h has the layouts). Instances for
// float and __half.
template <class T>
void filterTransform(int K, int C, T* transformed_filters, const T* filters);
template <class T>
void InputTransform(int N, int C, T* transformed_input, const T* input);
// One block per position and one thread per channel: C at most 1024, se_K at
// most C. The instances that exist, as (use_se, relu, use_bias, use_skip):
// (1,1,1,1), (0,1,1,1), (0,1,1,0), (0,0,1,0).
template <class T, bool use_se, bool relu, bool use_bias, bool use_skip>
void OutputTransform(int N, int C, int se_K, T* output, const T* input, const T* skip,
                     const T* bias, const T* w1, const T* b1, const T* w2, const T* b2);
// The same, then the result (also written to skip when use_skip) transformed
// as the next convolution's input into output. Instances (1,1,1,1),
// (0,1,1,1), (0,1,1,0).
template <class T, bool use_se, bool relu, bool use_bias, bool use_skip>
void OutputTransform_SE_relu_InputTransform(int N, int C, int se_K, T* output, const T* input,
                                            T* skip, const T* bias, const T* w1, const T* b1,
                                            const T* w2, const T* b2);

// The whole squeeze-and-excitation unit of a half N, H, W, C tensor in one
// kernel, for the (C, SE width) pairs it is built for: (64, 16); 32 with C of
// 64, 128, 192, 256, 320, 352 or 384; 64 with C of 64, 128, 192, 256, 320 or
// 384. True when it queued the kernel; false, queuing nothing, for other
// pairs, except an SE width of 16 with C other than 64, which throws
// Exception "channel count unsupported by SE layer".
bool Se_Fp16_NHWC(int N, int C, int numFc1Out, __half* output, const __half* skip,
                  const __half* input, const __half* w1, const __half* b1, const __half* w2,
                  const __half* b2, const __half* bPrev);
// Se_Fp16_NHWC's choice (for both its definitions): true when an instance
// exists for (C, K), false for the four-step path; throws for K 16 with C
// other than 64 (cuda_common.cc).
bool FusedSeNhwcInstance(int C, int K);

// Explicit instantiations of the elementwise launchers for one element type
// (with copyTypeConverted from float); every file that defines the launchers
// uses this list.
#define ZQ4_COMMON_INSTANCES(T)                                                         \
  template void copyTypeConverted<T, float>(T*, const float*, int);                     \
  template void addVectors<T>(T*, const T*, const T*, int, int, int, bool, bool, bool); \
  template void addBias_NCHW<T>(T*, const T*, const T*, int, int, int, int, bool);      \
  template void globalAvgPool<T>(int, int, T*, const T*, const T*, bool);               \
  template void globalScale<T>(int, int, T*, const T*, const T*, const T*, bool);       \
  template void PolicyMap<T>(int, T*, const T*, const int16_t*, int, int, int);
#define ZQ4_HALF_TO_FLOAT_INSTANCE \
  template void copyTypeConverted<float, __half>(float*, const __half*, int);

// Explicit instantiations of the Winograd launchers that exist, for one
// element type; every file that defines the launchers uses this list.
#define ZQ4_WINOGRAD_INSTANCES(T)                                                               \
  template void filterTransform<T>(int, int, T*, const T*);                                     \
  template void InputTransform<T>(int, int, T*, const T*);                                      \
  template void OutputTransform<T, true, true, true, true>(                                     \
      int, int, int, T*, const T*, const T*, const T*, const T*, const T*, const T*, const T*); \
  template void OutputTransform<T, false, true, true, true>(                                    \
      int, int, int, T*, const T*, const T*, const T*, const T*, const T*, const T*, const T*); \
  template void OutputTransform<T, false, true, true, false>(                                   \
      int, int, int, T*, const T*, const T*, const T*, const T*, const T*, const T*, const T*); \
  template void OutputTransform<T, false, false, true, false>(                                  \
      int, int, int, T*, const T*, const T*, const T*, const T*, const T*, const T*, const T*); \
  template void OutputTransform_SE_relu_InputTransform<T, true, true, true, true>(              \
      int, int, int, T*, const T*, T*, const T*, const T*, const T*, const T*, const T*);       \
  template void OutputTransform_SE_relu_InputTransform<T, false, true, true, true>(             \
      int, int, int, T*, const T*, T*, const T*, const T*, const T*, const T*, const T*);       \
  template void OutputTransform_SE_relu_InputTransform<T, false, true, true, false>(            \
      int, int, int, T*, const T*, T*, const T*, const T*, const T*, const T*, const T*);

}  // namespace vantal::cudnn_backend
