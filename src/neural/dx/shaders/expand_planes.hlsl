// ExpandPlanes_shader_fp16 (128 threads) and ExpandPlanes_shader_fp32 (256
// threads): 112 planes per position (a 64-bit square mask and a value) to
// 64 elements each. A group covers 256 elements: it copies the masks and
// values of its four planes into group-shared memory, then writes.

RWStructuredBuffer<uint> output_fp16 : register(u0);
RWStructuredBuffer<float> output_fp32 : register(u0);
RWStructuredBuffer<uint64_t> masks : register(u1);
RWStructuredBuffer<float> values : register(u2);

cbuffer ExpandPlanesConsts : register(b0) {
  uint N;             // planes: batch x 112
  uint kInputPlanes;  // 112
};

groupshared uint64_t sh_masks[4];
groupshared float sh_vals[4];

void LoadPlanes(uint group, uint thread) {
  uint plane = group * 4 + thread;
  if (thread < 4 && plane < N) {
    sh_masks[thread] = masks[plane];
    sh_vals[thread] = values[plane];
  }
  GroupMemoryBarrierWithGroupSync();
}

float Element(uint group, uint e) {
  uint p = e / 64 - group * 4;
  return ((sh_masks[p] >> (e % 64)) & 1) ? sh_vals[p] : 0.0f;
}

[numthreads(128, 1, 1)]
void ExpandPlanes_shader_fp16(uint3 gid : SV_GroupID, uint3 tid : SV_GroupThreadID) {
  LoadPlanes(gid.x, tid.x);
  uint e = gid.x * 256 + 2 * tid.x;
  if (e >= N * 64) return;
  // Two consecutive elements as halves, the lower-numbered one in the low bits.
  output_fp16[e / 2] = f32tof16(Element(gid.x, e)) | (f32tof16(Element(gid.x, e + 1)) << 16);
}

[numthreads(256, 1, 1)]
void ExpandPlanes_shader_fp32(uint3 gid : SV_GroupID, uint3 tid : SV_GroupThreadID) {
  LoadPlanes(gid.x, tid.x);
  uint e = gid.x * 256 + tid.x;
  if (e >= N * 64) return;
  output_fp32[e] = Element(gid.x, e);
}
