// output_transform_shader_fp32 (64 threads): thread t writes the plane of
// sample t / C, channel t % C: the four tiles back, + bias, + skip, ReLU.

#include "winograd_common.hlsli"
#include "output_transform.hlsli"

[numthreads(64, 1, 1)]
void output_transform_shader_fp32(uint3 id : SV_DispatchThreadID) {
  if (id.x >= N * C) return;
  uint n = id.x / C;
  uint c = id.x % C;
  float plane[64];
  OutputTransformPlane(n, c, plane);
  float b = useBias ? bias[c] : 0;
  for (int v = 0; v < 16; ++v) {
    float4 s = skipAdd ? skipConnection[(n * C + c) * 16 + v] : float4(0, 0, 0, 0);
    for (int i = 0; i < 4; ++i) {
      float x = plane[4 * v + i];
      if (useBias) x += b;
      if (skipAdd) x += s[i];
      if (relu && !(x > 0)) x = 0;
      plane[4 * v + i] = x;
    }
  }
  StorePlane(n * C + c, plane);
}
