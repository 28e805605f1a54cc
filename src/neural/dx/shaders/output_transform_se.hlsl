// OutputTransformSE (built with SE_THREADS = 128 ... 1024): the output
// transform with bias, then squeeze-and-excitation, skip and ReLU, in one
// pass; one group per sample, one thread per channel.

#include "winograd_common.hlsli"
#include "output_transform.hlsli"
#include "se_common.hlsli"

[numthreads(SE_THREADS, 1, 1)]
void OutputTransformSE(uint3 gid : SV_GroupID, uint3 tid : SV_GroupThreadID) {
  uint n = gid.x;
  uint c = tid.x;
  float x[64];
  for (int s = 0; s < 64; ++s) x[s] = 0;
  if (c < C) {
    OutputTransformPlane(n, c, x);
    float b = useBias ? bias[c] : 0;
    for (int s2 = 0; s2 < 64; ++s2) x[s2] += b;
  }
  SqueezeExcite(n, c, C, se_K, relu != 0, skipAdd != 0, x);
  if (c < C) StorePlane(n * C + c, x);
}
