#pragma once

// The per-thread work of the elementwise and data-movement kernels, as
// functions that nvcc compiles for the device and g++ for the host: the
// kernels of common_kernels.cu call them, and so does the host emulation of
// the launchers that the tests run. Arithmetic is single precision; half
// values are widened on reading and rounded to nearest on storing.

#include <cuda_fp16.h>
#include <math.h>

#include <cstdint>

#if defined(__CUDACC__)
#define ZQ4_HD __host__ __device__ __forceinline__
#else
#define ZQ4_HD inline
#endif

namespace vantal::cudnn_backend {

ZQ4_HD float ToFloat(float x) { return x; }
ZQ4_HD float ToFloat(__half x) { return __half2float(x); }

template <class T>
ZQ4_HD T FromFloat(float x);
template <>
ZQ4_HD float FromFloat<float>(float x) {
  return x;
}
template <>
ZQ4_HD __half FromFloat<__half>(float x) {
  return __float2half(x);
}

template <class DstT, class SrcT>
ZQ4_HD DstT ConvertElement(SrcT x) {
  return FromFloat<DstT>(ToFloat(x));
}

// One square of an expanded plane: the value where the mask's bit is set.
template <class T>
ZQ4_HD T ExpandedSquare(uint64_t mask, T value, int square) {
  return ((mask >> square) & 1) ? value : FromFloat<T>(0.0f);
}

// Output element t of the N, H, W, C expansion (position t / 7168, square
// (t / 112) % 64, plane t % 112).
ZQ4_HD __half ExpandedNhwcElement(int t, const uint64_t* masks, const float* values) {
  const int position = t / (112 * 64);
  const int square = (t / 112) % 64;
  const int plane = position * 112 + t % 112;
  return ExpandedSquare(masks[plane], __float2half(values[plane]), square);
}

// The float source index of half N, H, W, C output t, or -1 for a padding
// element (n >= nin or c >= cin).
ZQ4_HD int NchwSourceOfNhwc(int t, int nin, int cin, int cout, int h, int w) {
  const int c = t % cout;
  const int x = (t / cout) % w;
  const int y = (t / cout / w) % h;
  const int n = t / cout / w / h;
  if (c >= cin || n >= nin) return -1;
  return ((n * cin + c) * h + y) * w + x;
}

ZQ4_HD float Activate(float x, bool relu, bool use_tanh, bool use_sigmoid) {
  if (relu && x < 0) x = 0;
  if (use_tanh) x = tanhf(x);
  if (use_sigmoid) x = 1.0f / (1.0f + expf(-x));
  return x;
}

template <class T>
ZQ4_HD T AddVectorsElement(int t, const T* a, const T* b, int asize, int bsize, bool relu,
                           bool use_tanh, bool use_sigmoid) {
  const float av = a ? ToFloat(a[t % asize]) : 0.0f;
  const float bv = b ? ToFloat(b[t % bsize]) : 0.0f;
  return FromFloat<T>(Activate(av + bv, relu, use_tanh, use_sigmoid));
}

template <class T>
ZQ4_HD T AddBiasNchwElement(int t, const T* a, const T* b, int C, int HW, bool relu) {
  float x = ToFloat(a[t]) + ToFloat(b[(t / HW) % C]);
  if (relu && x < 0) x = 0;
  return FromFloat<T>(x);
}

// N, C, H, W pooling: lane l (0..31) of the warp of output o sums inputs
// 64 o + l and 64 o + l + 32 (those below input_size); the warp then adds
// the 32 partial sums by shuffling down with offsets 1, 2, 4, 8, 16.
template <class T>
ZQ4_HD float PoolLanePartial(int o, int lane, const T* input, int input_size) {
  float sum = 0;
  const int i = 64 * o + lane;
  if (i < input_size) sum += ToFloat(input[i]);
  if (i + 32 < input_size) sum += ToFloat(input[i + 32]);
  return sum;
}

template <class T>
ZQ4_HD T PoolResult(float total, int o, int C, const T* prev_bias) {
  float mean = total * (1.0f / 64);
  if (prev_bias) mean += ToFloat(prev_bias[o % C]);
  return FromFloat<T>(mean);
}

// N, H, W, C pooling, thread c of block n.
ZQ4_HD __half PoolNhwc(int n, int c, int C, const __half* input, int input_size,
                       const __half* prev_bias) {
  float sum = 0;
  for (int i = 0; i < 64; ++i) {
    const int index = n * 64 * C + c + i * C;
    if (index < input_size) sum += __half2float(input[index]);
  }
  float mean = sum * (1.0f / 64);
  if (prev_bias) mean += __half2float(prev_bias[c]);
  return __float2half(mean);
}

ZQ4_HD float Sigmoid(float x) { return 1.0f / (1.0f + expf(-x)); }

// Element t of the SE scaling; nhwc picks the channel and position rule.
template <class T>
ZQ4_HD T GlobalScaleElement(int t, int C, bool nhwc, const T* output, const T* input,
                            const T* scale_bias, const T* prev_bias) {
  const int c = nhwc ? t % C : (t / 64) % C;
  const int n = nhwc ? t / (C * 64) : t / 64 / C;
  float x = ToFloat(input[t]);
  if (prev_bias) x += ToFloat(prev_bias[c]);
  const float r = ToFloat(output[t]);
  const float s = Sigmoid(ToFloat(scale_bias[2 * C * n + c]));
  const float b = ToFloat(scale_bias[2 * C * n + C + c]);
  float y = x * s + r + b;
  if (y < 0) y = 0;
  return FromFloat<T>(y);
}

template <class T>
ZQ4_HD void PolicyMapElement(int t, int N, T* output, const T* input, const int16_t* indices,
                             int input_size, int used_size, int output_size) {
  const int n = t / used_size;
  const int i = t % used_size;
  if (n >= N) return;
  const int j = indices[i];
  if (j >= 0) output[n * output_size + j] = input[n * input_size + i];
}

// The fused half N, H, W, C squeeze-and-excitation unit of one position,
// in three phases separated by barriers: every channel's mean (stored as
// half), the K first-layer outputs (threads k < K), then every channel's
// scaling.
ZQ4_HD __half SeNhwcMean(int n, int c, int C, const __half* input, const __half* bPrev) {
  float sum = 0;
  for (int s = 0; s < 64; ++s) sum += __half2float(input[(n * 64 + s) * C + c]);
  float mean = sum * (1.0f / 64);
  if (bPrev) mean += __half2float(bPrev[c]);
  return __float2half(mean);
}

ZQ4_HD float SeNhwcHidden(int k, int C, int K, const __half* means, const __half* w1,
                          const __half* b1) {
  float sum = 0;
  for (int c = 0; c < C; ++c) sum += __half2float(means[c]) * __half2float(w1[c * K + k]);
  sum += __half2float(b1[k]);
  return sum < 0 ? 0 : sum;
}

ZQ4_HD void SeNhwcApply(int n, int c, int C, int K, const float* hidden, __half* output,
                        const __half* skip, const __half* input, const __half* w2, const __half* b2,
                        const __half* bPrev) {
  float z = 0, beta = 0;
  for (int k = 0; k < K; ++k) {
    z += hidden[k] * __half2float(w2[k * 2 * C + c]);
    beta += hidden[k] * __half2float(w2[k * 2 * C + C + c]);
  }
  z += __half2float(b2[c]);
  beta += __half2float(b2[C + c]);
  const float sigma = Sigmoid(z);
  const float prev = bPrev ? __half2float(bPrev[c]) : 0.0f;
  for (int s = 0; s < 64; ++s) {
    const int index = (n * 64 + s) * C + c;
    const float x = __half2float(input[index]) + prev;
    const float y = sigma * x + __half2float(skip[index]) + beta;
    output[index] = __float2half(y < 0 ? 0 : y);
  }
}

}  // namespace vantal::cudnn_backend
