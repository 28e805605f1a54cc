// The Winograd F(4x4, 3x3) transforms of the 3x3 convolutions. A plane of
// 8 x 8 is four tiles: 6 x 6 inputs starting at rows and columns -1 and 3,
// 4 x 4 outputs at 0 and 4. Transformed tensors are 36 matrices of
// (4 N) x C: element [k][r][c], k = 6 x row + column within the tile, r =
// 4 n + 2 tile row + tile column.

cbuffer consts : register(b0) {
  uint N;
  uint C;
  uint relu;
  uint useBias;
  uint skipAdd;
  uint fusedSe;
  uint se_K;
};

static const float kBt[6][6] = {{4, 0, -5, 0, 1, 0},  {0, -4, -4, 1, 1, 0}, {0, 4, -4, -1, 1, 0},
                                {0, -2, -1, 2, 1, 0}, {0, 2, -1, -2, 1, 0}, {0, 4, 0, -5, 0, 1}};
static const float kAt[4][6] = {
    {1, 1, 1, 1, 1, 0}, {0, 1, -1, 2, -2, 0}, {0, 1, 1, 4, 4, 0}, {0, 1, -1, 8, -8, 1}};

uint TransformedIndex(uint k, uint r, uint c) { return (k * 4 * N + r) * C + c; }
