// input_transform_shader_fp32 (64 threads): thread t transforms the plane
// of sample t / C, channel t % C, into its four tiles of 36 values.

#include "typed_views.hlsli"
#include "winograd_common.hlsli"

FORMAT_RGBA RWBuffer<float4> input : register(u8);
FORMAT_R RWBuffer<float> transformedInput : register(u9);

[numthreads(64, 1, 1)]
void input_transform_shader_fp32(uint3 id : SV_DispatchThreadID) {
  if (id.x >= N * C) return;
  uint n = id.x / C;
  uint c = id.x % C;
  float board[10][10];
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) board[y][x] = 0;
  for (int v = 0; v < 16; ++v) {
    float4 q = input[(n * C + c) * 16 + v];
    int y = v / 2, x = (v % 2) * 4;
    board[y + 1][x + 1] = q.x;
    board[y + 1][x + 2] = q.y;
    board[y + 1][x + 3] = q.z;
    board[y + 1][x + 4] = q.w;
  }
  for (int ty = 0; ty < 2; ++ty) {
    for (int tx = 0; tx < 2; ++tx) {
      float tmp[6][6];
      for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) {
          float s = 0;
          for (int k = 0; k < 6; ++k) s += kBt[i][k] * board[4 * ty + k][4 * tx + j];
          tmp[i][j] = s;
        }
      }
      uint r = n * 4 + ty * 2 + tx;
      for (int i2 = 0; i2 < 6; ++i2) {
        for (int j2 = 0; j2 < 6; ++j2) {
          float s = 0;
          for (int k = 0; k < 6; ++k) s += tmp[i2][k] * kBt[j2][k];
          transformedInput[TransformedIndex(6 * i2 + j2, r, c)] = s;
        }
      }
    }
  }
}
