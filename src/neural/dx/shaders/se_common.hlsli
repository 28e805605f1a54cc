// Squeeze-and-excitation over one sample: one group per sample, one thread
// per channel (SE_THREADS, the variant's thread count, is at least C).
// pooled = mean of each plane; h = ReLU(w1^T pooled + b1); z = w2^T h + b2;
// out = sigmoid(z[c]) x + z[C + c] (+ skip), ReLU.

#include "typed_views.hlsli"

#ifndef SE_THREADS
#define SE_THREADS 128
#endif

FORMAT_R RWBuffer<float> se_w1 : register(u12);  // [C][se_K]
FORMAT_R RWBuffer<float> se_b1 : register(u13);
FORMAT_R RWBuffer<float> se_w2 : register(u14);  // [se_K][2C]
FORMAT_R RWBuffer<float> se_b2 : register(u15);

groupshared float sharedData[1024];
groupshared float sharedH[1024];
groupshared float sharedZ[2048];

// x: this thread's plane (channel c < C), bias already added.
void SqueezeExcite(uint n, uint c, uint channels, uint width, bool apply_relu, bool add_skip,
                   inout float x[64]) {
  if (c < channels) {
    float sum = 0;
    for (int s = 0; s < 64; ++s) sum += x[s];
    sharedData[c] = sum * 0.015625;
  }
  GroupMemoryBarrierWithGroupSync();
  for (uint k = c; k < width; k += SE_THREADS) {
    float h = se_b1[k];
    for (uint i = 0; i < channels; ++i) h += se_w1[i * width + k] * sharedData[i];
    sharedH[k] = h > 0 ? h : 0;
  }
  GroupMemoryBarrierWithGroupSync();
  for (uint j = c; j < 2 * channels; j += SE_THREADS) {
    float z = se_b2[j];
    for (uint k2 = 0; k2 < width; ++k2) z += se_w2[k2 * 2 * channels + j] * sharedH[k2];
    sharedZ[j] = z;
  }
  GroupMemoryBarrierWithGroupSync();
  if (c >= channels) return;
  float gate = 1.0 / (1.0 + exp(-sharedZ[c]));
  for (int v = 0; v < 16; ++v) {
    float4 skip = add_skip ? skipConnection[(n * channels + c) * 16 + v] : float4(0, 0, 0, 0);
    for (int i2 = 0; i2 < 4; ++i2) {
      float y = gate * x[4 * v + i2] + sharedZ[channels + c];
      if (add_skip) y += skip[i2];
      if (apply_relu && !(y > 0)) y = 0;
      x[4 * v + i2] = y;
    }
  }
}
