// MatrixMul (16 x 16 threads): C_b = A_b x B_b for b < batch, row-major
// matrices stored one after another, rows read and written four values at a
// time (K and N multiples of 4). A group computes a 128 x 128 block of C,
// each thread an 8 x 8 block, over K in tiles of 16 staged in group-shared
// memory.

#include "typed_views.hlsli"

FORMAT_RGBA RWBuffer<float4> matrixA : register(u8);
FORMAT_RGBA RWBuffer<float4> matrixB : register(u9);
FORMAT_RGBA RWBuffer<float4> matrixC : register(u10);

cbuffer consts : register(b0) {
  uint M;
  uint N;
  uint K;
  uint batch;
};

#define BLOCK 128
#define TILE 16
#define PER 8

groupshared float sharedA[BLOCK][TILE];
groupshared float sharedB[TILE][BLOCK];

[numthreads(16, 16, 1)]
void MatrixMul(uint3 gid : SV_GroupID, uint3 tid : SV_GroupThreadID) {
  uint b = gid.z;
  uint row0 = gid.y * BLOCK;
  uint col0 = gid.x * BLOCK;
  uint a_base = b * M * K / 4;
  uint b_base = b * K * N / 4;
  uint c_base = b * M * N / 4;
  uint t = tid.y * 16 + tid.x;
  float acc[PER][PER];
  for (int i = 0; i < PER; ++i)
    for (int j = 0; j < PER; ++j) acc[i][j] = 0;

  for (uint k0 = 0; k0 < K; k0 += TILE) {
    for (uint q = 0; q < 2; ++q) {
      uint slot = t * 2 + q;
      uint ar = slot / 4, ak = (slot % 4) * 4;
      float4 va = (row0 + ar < M && k0 + ak < K) ? matrixA[a_base + ((row0 + ar) * K + k0 + ak) / 4]
                                                 : float4(0, 0, 0, 0);
      sharedA[ar][ak] = va.x;
      sharedA[ar][ak + 1] = va.y;
      sharedA[ar][ak + 2] = va.z;
      sharedA[ar][ak + 3] = va.w;
      uint bk = slot / 32, bc = (slot % 32) * 4;
      float4 vb = (k0 + bk < K && col0 + bc < N) ? matrixB[b_base + ((k0 + bk) * N + col0 + bc) / 4]
                                                 : float4(0, 0, 0, 0);
      sharedB[bk][bc] = vb.x;
      sharedB[bk][bc + 1] = vb.y;
      sharedB[bk][bc + 2] = vb.z;
      sharedB[bk][bc + 3] = vb.w;
    }
    GroupMemoryBarrierWithGroupSync();
    for (int kk = 0; kk < TILE; ++kk) {
      for (int i2 = 0; i2 < PER; ++i2) {
        float a = sharedA[tid.y * PER + i2][kk];
        for (int j2 = 0; j2 < PER; ++j2) acc[i2][j2] += a * sharedB[kk][tid.x * PER + j2];
      }
    }
    GroupMemoryBarrierWithGroupSync();
  }

  for (int i3 = 0; i3 < PER; ++i3) {
    uint row = row0 + tid.y * PER + i3;
    if (row >= M) continue;
    for (int j3 = 0; j3 < PER; j3 += 4) {
      uint col = col0 + tid.x * PER + j3;
      if (col >= N) continue;
      matrixC[c_base + (row * N + col) / 4] =
          float4(acc[i3][j3], acc[i3][j3 + 1], acc[i3][j3 + 2], acc[i3][j3 + 3]);
    }
  }
}
