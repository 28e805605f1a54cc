// SE (built with SE_THREADS = 128, 256, 320, 384, 512, 640, 768, 1024):
// squeeze-and-excitation of a tensor, for the convolution meta-command path.

cbuffer consts : register(b0) {
  uint N;
  uint C;
  uint relu;
  uint useBias;
  uint skipAdd;
  uint se_K;
};

#include "typed_views.hlsli"

FORMAT_RGBA RWBuffer<float4> input : register(u8);
FORMAT_RGBA RWBuffer<float4> output : register(u9);
FORMAT_R RWBuffer<float> bias : register(u10);
FORMAT_RGBA RWBuffer<float4> skipConnection : register(u11);

#include "se_common.hlsli"

[numthreads(SE_THREADS, 1, 1)]
void SE(uint3 gid : SV_GroupID, uint3 tid : SV_GroupThreadID) {
  uint n = gid.x;
  uint c = tid.x;
  float x[64];
  for (int s = 0; s < 64; ++s) x[s] = 0;
  if (c < C) {
    float b = useBias ? bias[c] : 0;
    for (int v = 0; v < 16; ++v) {
      float4 q = input[(n * C + c) * 16 + v];
      x[4 * v] = q.x + b;
      x[4 * v + 1] = q.y + b;
      x[4 * v + 2] = q.z + b;
      x[4 * v + 3] = q.w + b;
    }
  }
  SqueezeExcite(n, c, C, se_K, relu != 0, skipAdd != 0, x);
  if (c >= C) return;
  for (int v2 = 0; v2 < 16; ++v2) {
    output[(n * C + c) * 16 + v2] = float4(x[4 * v2], x[4 * v2 + 1], x[4 * v2 + 2], x[4 * v2 + 3]);
  }
}
