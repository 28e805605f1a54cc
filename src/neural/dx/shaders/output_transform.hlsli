// The output transform of one sample's plane: 64 values, no bias.

#include "typed_views.hlsli"

FORMAT_R RWBuffer<float> transformedOutput : register(u8);
FORMAT_RGBA RWBuffer<float4> output : register(u9);
FORMAT_R RWBuffer<float> bias : register(u10);
FORMAT_RGBA RWBuffer<float4> skipConnection : register(u11);

void OutputTransformPlane(uint n, uint c, out float plane[64]) {
  for (int ty = 0; ty < 2; ++ty) {
    for (int tx = 0; tx < 2; ++tx) {
      uint r = n * 4 + ty * 2 + tx;
      float m[6][6];
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) m[i][j] = transformedOutput[TransformedIndex(6 * i + j, r, c)];
      float tmp[4][6];
      for (int i2 = 0; i2 < 4; ++i2) {
        for (int j2 = 0; j2 < 6; ++j2) {
          float s = 0;
          for (int k = 0; k < 6; ++k) s += kAt[i2][k] * m[k][j2];
          tmp[i2][j2] = s;
        }
      }
      for (int i3 = 0; i3 < 4; ++i3) {
        for (int j3 = 0; j3 < 4; ++j3) {
          float s = 0;
          for (int k = 0; k < 6; ++k) s += tmp[i3][k] * kAt[j3][k];
          plane[(4 * ty + i3) * 8 + 4 * tx + j3] = s;
        }
      }
    }
  }
}

void StorePlane(uint plane_index, float plane[64]) {
  for (int v = 0; v < 16; ++v) {
    output[plane_index * 16 + v] =
        float4(plane[4 * v], plane[4 * v + 1], plane[4 * v + 2], plane[4 * v + 3]);
  }
}
