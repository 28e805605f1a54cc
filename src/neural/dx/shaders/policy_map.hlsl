// PolicyMapShader (256 threads): output[n][indices[i]] = input[n][i] for
// every map entry i that names a policy output; the output is always float.

#include "typed_views.hlsli"

FORMAT_R RWBuffer<float> input : register(u8);
RWStructuredBuffer<float> output : register(u1);
RWStructuredBuffer<int> indices : register(u2);

cbuffer PolicyMapConsts : register(b0) {
  uint N;
  uint inputSize;   // elements per sample of the input
  uint usedSize;    // entries of the map
  uint outputSize;  // elements per sample of the output
};

[numthreads(256, 1, 1)]
void PolicyMapShader(uint3 id : SV_DispatchThreadID) {
  if (id.x >= N * usedSize) return;
  uint n = id.x / usedSize;
  uint i = id.x % usedSize;
  int j = indices[i];
  if (j >= 0) output[n * outputSize + j] = input[n * inputSize + i];
}
