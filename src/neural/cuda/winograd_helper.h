#pragma once

// Winograd F(4x4, 3x3) on the 8x8 board: the per-thread work of the filter,
// input and output transforms, for the device kernels (winograd_kernels.cuh,
// compiled into common_kernels.cu for float and fp16_kernels.cu for half)
// and for their host emulation.
//
// Tiles: the plane (row r, column c, element r * 8 + c) padded with zeros is
// cut into 4 overlapping 6x6 input tiles per position; tile t = 2 * tile row
// + tile column starts at padded (4 * tile row - 1, 4 * tile column - 1) and
// yields the 4x4 output block at (4 * tile row, 4 * tile column). Tile t of
// position n is tile 4n + t of the batch's 4N.
//
// Layouts (row-major, elements of T), e = 6 * row + column of a 6x6 tile:
//   filters              K x C x 3 x 3 (as in the weights)
//   transformed filters  36 x C x K: (e, c, k) at e * C * K + c * K + k
//   transformed input    36 x 4N x C: (e, tile, c) at e * 4N * C + tile * C + c
//   transformed output   36 x 4N x K, the same pattern (what the GEMM writes)
// The products are evaluated row by row in T: single precision for float,
// half precision (constants rounded to the nearest half) for __half. The
// squeeze-and-excitation means and sigmoid are single precision in both.

#include "neural/cuda/kernel_bodies.h"

namespace vantal::cudnn_backend {

// c (M x N) = a (M x K) * b (K x N), each sum formed left to right in T.
template <class T, int M, int N, int K>
ZQ4_HD void MatrixProduct(const T* a, const T* b, T* c) {
#if defined(__CUDACC__)
#pragma unroll
#endif
  for (int i = 0; i < M; ++i) {
#if defined(__CUDACC__)
#pragma unroll
#endif
    for (int j = 0; j < N; ++j) {
      T sum = FromFloat<T>(0.0f);
#if defined(__CUDACC__)
#pragma unroll
#endif
      for (int k = 0; k < K; ++k) sum = sum + a[i * K + k] * b[k * N + j];
      c[i * N + j] = sum;
    }
  }
}

// The constants as T, and their transposes.
template <class T, int R, int C>
ZQ4_HD void LoadMatrix(const float* values, T* m, T* transposed) {
  for (int i = 0; i < R; ++i) {
    for (int j = 0; j < C; ++j) {
      m[i * C + j] = FromFloat<T>(values[i * C + j]);
      transposed[j * R + i] = m[i * C + j];
    }
  }
}

// U = G g G^T of filter (k, c), written as 36 values of the transformed
// filters.
template <class T>
ZQ4_HD void FilterTransformElement(int k, int c, int K, int C, T* out, const T* in) {
  const float kG[18] = {1.0f / 4,  0,          0,         -1.0f / 6, -1.0f / 6, -1.0f / 6,
                        -1.0f / 6, 1.0f / 6,   -1.0f / 6, 1.0f / 24, 1.0f / 12, 1.0f / 6,
                        1.0f / 24, -1.0f / 12, 1.0f / 6,  0,         0,         1};
  T g_mat[18], g_t[18], filter[9], tmp[18], u[36];
  LoadMatrix<T, 6, 3>(kG, g_mat, g_t);
  for (int i = 0; i < 9; ++i) filter[i] = in[(k * C + c) * 9 + i];
  MatrixProduct<T, 6, 3, 3>(g_mat, filter, tmp);
  MatrixProduct<T, 6, 6, 3>(tmp, g_t, u);
  for (int e = 0; e < 36; ++e) out[e * C * K + c * K + k] = u[e];
}

// The 4 transformed input tiles of one channel's 8x8 board (64 values, row
// major) of position n.
template <class T>
ZQ4_HD void InputTransformBoard(int n, int c, int N, int C, const T* board, T* out) {
  const float kBt[36] = {4, 0,  -5, 0, 1, 0, 0, -4, -4, 1,  1, 0, 0, 4, -4, -1, 1, 0,
                         0, -2, -1, 2, 1, 0, 0, 2,  -1, -2, 1, 0, 0, 4, 0,  -5, 0, 1};
  T bt[36], b[36];
  LoadMatrix<T, 6, 6>(kBt, bt, b);
  for (int t = 0; t < 4; ++t) {
    const int row0 = 4 * (t / 2) - 1, col0 = 4 * (t % 2) - 1;
    T d[36], tmp[36], v[36];
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        const int y = row0 + i, x = col0 + j;
        d[i * 6 + j] = (y >= 0 && y < 8 && x >= 0 && x < 8) ? board[y * 8 + x] : FromFloat<T>(0);
      }
    }
    MatrixProduct<T, 6, 6, 6>(bt, d, tmp);
    MatrixProduct<T, 6, 6, 6>(tmp, b, v);
    for (int e = 0; e < 36; ++e) out[e * 4 * N * C + (4 * n + t) * C + c] = v[e];
  }
}

// Y = A^T M A of the 4 product tiles of channel c of position n, placed on
// an 8x8 board.
template <class T>
ZQ4_HD void OutputTransformBoard(int n, int c, int N, int C, const T* in, T* board) {
  const float kAt[24] = {1, 1, 1, 1, 1, 0, 0, 1, -1, 2, -2, 0,
                         0, 1, 1, 4, 4, 0, 0, 1, -1, 8, -8, 1};
  T at[24], a[24];
  LoadMatrix<T, 4, 6>(kAt, at, a);
  for (int t = 0; t < 4; ++t) {
    T m[36], tmp[24], y[16];
    for (int e = 0; e < 36; ++e) m[e] = in[e * 4 * N * C + (4 * n + t) * C + c];
    MatrixProduct<T, 4, 6, 6>(at, m, tmp);
    MatrixProduct<T, 4, 4, 6>(tmp, a, y);
    const int row0 = 4 * (t / 2), col0 = 4 * (t % 2);
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) board[(row0 + i) * 8 + col0 + j] = y[i * 4 + j];
    }
  }
}

template <class T>
ZQ4_HD void AddToBoard(T* board, T value) {
  for (int i = 0; i < 64; ++i) board[i] = board[i] + value;
}

template <class T>
ZQ4_HD float BoardMean(const T* board) {
  float sum = 0;
  for (int i = 0; i < 64; ++i) sum += ToFloat(board[i]);
  return sum * (1.0f / 64);
}

// First SE layer output j from the C channel means: ReLU(sum + b1[j]); w1 is
// C x se_K.
template <class T>
ZQ4_HD float SeFirstLayer(int j, int C, int se_K, const float* means, const T* w1, const T* b1) {
  float sum = 0;
  for (int i = 0; i < C; ++i) sum += means[i] * ToFloat(w1[i * se_K + j]);
  sum += ToFloat(b1[j]);
  return sum < 0 ? 0 : sum;
}

// Scale (after the sigmoid) and bias of channel c from the se_K first-layer
// outputs; w2 is se_K x 2C.
template <class T>
ZQ4_HD void SeSecondLayer(int c, int C, int se_K, const float* hidden, const T* w2, const T* b2,
                          float* scale, float* bias) {
  float s = 0, b = 0;
  for (int j = 0; j < se_K; ++j) {
    s += hidden[j] * ToFloat(w2[j * 2 * C + c]);
    b += hidden[j] * ToFloat(w2[j * 2 * C + C + c]);
  }
  *scale = Sigmoid(s + ToFloat(b2[c]));
  *bias = b + ToFloat(b2[C + c]);
}

template <class T>
ZQ4_HD void ScaleBoard(T* board, float scale, float bias) {
  for (int i = 0; i < 64; ++i) board[i] = FromFloat<T>(ToFloat(board[i]) * scale + bias);
}

// Adds the skip plane (when given) and applies ReLU (when asked).
template <class T>
ZQ4_HD void SkipReluBoard(T* board, const T* skip_plane, bool relu) {
  for (int i = 0; i < 64; ++i) {
    T v = board[i];
    if (skip_plane) v = v + skip_plane[i];
    if (relu && ToFloat(v) < 0) v = FromFloat<T>(0);
    board[i] = v;
  }
}

}  // namespace vantal::cudnn_backend
