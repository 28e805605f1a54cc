// conv_1x1_shader_fp32 (64 threads): group (k, n) computes output channel k
// of sample n, one thread per square, with the filter row in group-shared
// memory.

#include "typed_views.hlsli"

FORMAT_R RWBuffer<float> output : register(u8);
FORMAT_R RWBuffer<float> input : register(u9);
FORMAT_R RWBuffer<float> filter : register(u10);  // [K][C]
FORMAT_R RWBuffer<float> bias : register(u11);

cbuffer ConvConsts : register(b0) {
  uint N;
  uint K;  // output channels
  uint C;  // input channels
  uint useBias;
  uint relu;
};

groupshared float sh_filter[1024];
groupshared float sh_bias;

[numthreads(64, 1, 1)]
void conv_1x1_shader_fp32(uint3 gid : SV_GroupID, uint3 tid : SV_GroupThreadID) {
  uint k = gid.x;
  uint n = gid.y;
  uint s = tid.x;
  for (uint c = s; c < C; c += 64) sh_filter[c] = filter[k * C + c];
  if (s == 0) sh_bias = useBias ? bias[k] : 0;
  GroupMemoryBarrierWithGroupSync();
  float sum = 0;
  for (uint c2 = 0; c2 < C; ++c2) sum += sh_filter[c2] * input[(n * C + c2) * 64 + s];
  if (useBias) sum += sh_bias;
  if (relu && !(sum > 0)) sum = 0;
  output[(n * K + k) * 64 + s] = sum;
}
