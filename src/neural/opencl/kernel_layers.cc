// The layer kernels of the OpenCL program (everything but the matrix
// products) and the header they share. Every kernel that has a barrier lets
// every work-item reach it: work-items outside the data only skip the loads
// and stores around it.

#include "neural/opencl/kernel_sources.h"

namespace vantal::opencl {

// This piece must stay first in the program, because the convolution, Winograd, squeeze-excitation
// and policy kernels all use its names. Offsets count floats from the start of the buffer, not
// bytes, and vstore_net_t takes the value first, then the offset, then the pointer. For example,
// with 16 channels, position 1, channel 3 and row 2, convolve1 starts loading at (1 * 16 + 3) * 64
// + 2 * 8 = 1232. BOARD_SQUARES is an integer, so the average in global_avg_pooling is a float
// division only because its sum is a float. The extern declaration in kernel_sources.h gives this
// const external linkage.
const std::string_view kOpenCLSourceHeader = R"CL(
typedef float net_t;
#define vload_net_t(offset, p) ((p)[(offset)])
#define vstore_net_t(data, offset, p) (((p)[(offset)]) = (data))
#define BOARD_SIZE 8
#define BOARD_SQUARES (BOARD_SIZE * BOARD_SIZE)
)CL";

// convolve1: work-item (input channel c, output o, 8 * position + row).
// Each work-group holds 8 input channels (one group g = c / 8) and R outputs;
// it writes the group's partial sums merge(n, g, square, o). merge_bn adds the
// groups, the bias and the ReLU.
const std::string_view kConvolve1Source = R"CL(
__kernel __attribute__((work_group_size_hint(8, 16, 1)))
void convolve1(__global const net_t* restrict in, __global net_t* restrict merge,
               __global const net_t* restrict weights, __local float* channel_buff,
               __local float* row_buff) {
  const int c = get_global_id(0);
  const int channels = get_global_size(0);
  const int o = get_global_id(1);
  const int outputs = get_global_size(1);
  const int row_batch = get_global_id(2);
  const int row = row_batch % BOARD_SIZE;
  const int n = row_batch / BOARD_SIZE;
  const int lx = get_local_id(0);
  const int ly = get_local_id(1);
  const int rows_per_group = get_local_size(1);
  const int groups = channels / 8;
  const int in_offset = (n * channels + c) * BOARD_SQUARES + row * BOARD_SIZE;

  if (rows_per_group < 8) {
    if (ly == 0) {
      for (int i = 0; i < BOARD_SIZE; i++) {
        channel_buff[lx * BOARD_SIZE + i] = vload_net_t(in_offset + i, in);
      }
    }
  } else if (ly < BOARD_SIZE) {
    channel_buff[lx * BOARD_SIZE + ly] = vload_net_t(in_offset + ly, in);
  }
  const float w = vload_net_t(o * channels + c, weights);
  barrier(CLK_LOCAL_MEM_FENCE);

  // Columns 0-6, then column 7: the row buffer holds 7 lanes per work-item.
  for (int first = 0; first < BOARD_SIZE; first += 7) {
    const int lanes = min(7, BOARD_SIZE - first);
    for (int lane = 0; lane < lanes; lane++) {
      row_buff[(ly * 8 + lx) * 7 + lane] = channel_buff[lx * BOARD_SIZE + first + lane] * w;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (lx < lanes) {
      float sum = 0.0f;
      for (int k = 0; k < 8; k++) sum += row_buff[(ly * 8 + k) * 7 + lx];
      const int square = row * BOARD_SIZE + first + lx;
      vstore_net_t(sum, ((n * groups + c / 8) * BOARD_SQUARES + square) * outputs + o, merge);
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
}

__kernel void merge_bn(__global const net_t* restrict in, __global net_t* restrict out,
                       __private const int groups, __constant const net_t* restrict biases) {
  const int o = get_global_id(0);
  const int outputs = get_global_size(0);
  const int square = get_global_id(1);
  const int n = get_global_id(2);
  float sum = 0.0f;
  for (int g = 0; g < groups; g++) {
    sum += vload_net_t(((n * groups + g) * BOARD_SQUARES + square) * outputs + o, in);
  }
  if (biases) {
    sum = sum + biases[o];
    sum = sum > 0.0f ? sum : 0.0f;
  }
  vstore_net_t(sum, (n * outputs + o) * BOARD_SQUARES + square, out);
}
)CL";

// Winograd F(2x2, 3x3): tile (block_y, block_x), block = 4 * block_y +
// block_x, reads rows 2 block_y - 1 .. 2 block_y + 2 and columns
// 2 block_x - 1 .. 2 block_x + 2 (zero outside the board).
const std::string_view kWinogradSource = R"CL(
#define WTILES 4
#define TILES 16

// V = B^T x B of one 4x4 tile x, written at V[xi * CPpad + offset].
void winograd_store_input(__global net_t* restrict V, const float x[4][4], const int CPpad,
                          const int offset) {
  float t[4][4];
  for (int j = 0; j < 4; j++) {
    t[0][j] = x[0][j] - x[2][j];
    t[1][j] = x[1][j] + x[2][j];
    t[2][j] = x[2][j] - x[1][j];
    t[3][j] = x[1][j] - x[3][j];
  }
  for (int i = 0; i < 4; i++) {
    vstore_net_t(t[i][0] - t[i][2], (4 * i + 0) * CPpad + offset, V);
    vstore_net_t(t[i][1] + t[i][2], (4 * i + 1) * CPpad + offset, V);
    vstore_net_t(t[i][2] - t[i][1], (4 * i + 2) * CPpad + offset, V);
    vstore_net_t(t[i][1] - t[i][3], (4 * i + 3) * CPpad + offset, V);
  }
}

__kernel void in_transform(__global const net_t* restrict in, __global net_t* restrict V,
                           const int C, const int Cpad, const int Ppad) {
  const int block = get_global_id(0);
  const int ch = get_global_id(1);
  const int n = get_global_id(2);
  if (block < TILES && ch < C) {
    const int yin = 2 * (block / WTILES) - 1;
    const int xin = 2 * (block % WTILES) - 1;
    const int plane = (n * C + ch) * BOARD_SQUARES;
    float x[4][4];
    for (int i = 0; i < 4; i++) {
      for (int j = 0; j < 4; j++) {
        const int y = yin + i;
        const int xx = xin + j;
        x[i][j] = (y >= 0 && y < BOARD_SIZE && xx >= 0 && xx < BOARD_SIZE)
                      ? vload_net_t(plane + y * BOARD_SIZE + xx, in)
                      : 0.0f;
      }
    }
    winograd_store_input(V, x, Cpad * Ppad, ch * Ppad + TILES * n + block);
  }
}

// o[0..3] = A^T m A for the 4x4 products m of one tile and output channel.
void winograd_output(__global const net_t* restrict M, const int k, const int Kpad,
                     const int Ppad, const int tile, float o[4]) {
  float m[4][4];
  for (int a = 0; a < 4; a++) {
    for (int b = 0; b < 4; b++) {
      m[a][b] = vload_net_t((4 * a + b) * Kpad * Ppad + tile * Kpad + k, M);
    }
  }
  o[0] = m[0][0] + m[0][1] + m[0][2] + m[1][0] + m[1][1] + m[1][2] + m[2][0] + m[2][1] + m[2][2];
  o[1] = (m[0][1] - m[0][2] - m[0][3]) + (m[1][1] - m[1][2] - m[1][3]) +
         (m[2][1] - m[2][2] - m[2][3]);
  o[2] = (m[1][0] - m[2][0] - m[3][0]) + (m[1][1] - m[2][1] - m[3][1]) +
         (m[1][2] - m[2][2] - m[3][2]);
  o[3] = (m[1][1] - m[1][2] - m[1][3]) - (m[2][1] - m[2][2] - m[2][3]) -
         (m[3][1] - m[3][2] - m[3][3]);
}

// The four outputs of tile `block` of channel k of position n, with the bias,
// the residual (when given) and ReLU (when asked), and their squares.
void winograd_output_bn(__global const net_t* restrict M, const int k, const int K,
                        const int Kpad, const int Ppad, const int n, const int block,
                        __global const net_t* residual, __constant const net_t* restrict biases,
                        const int relu, float v[4], int sq[4]) {
  winograd_output(M, k, Kpad, Ppad, TILES * n + block, v);
  const int y = 2 * (block / WTILES);
  const int x = 2 * (block % WTILES);
  sq[0] = y * BOARD_SIZE + x;
  sq[1] = y * BOARD_SIZE + x + 1;
  sq[2] = (y + 1) * BOARD_SIZE + x;
  sq[3] = (y + 1) * BOARD_SIZE + x + 1;
  const int plane = (n * K + k) * BOARD_SQUARES;
  for (int i = 0; i < 4; i++) {
    v[i] += biases[k];
    if (residual) v[i] += vload_net_t(plane + sq[i], residual);
    if (relu) v[i] = v[i] > 0.0f ? v[i] : 0.0f;
  }
}

__kernel void out_transform_fused_bn(__global const net_t* restrict M,
                                     __global net_t* Y, const int K, const int Kpad,
                                     const int Ppad, const int relu,
                                     __global const net_t* residual,
                                     __constant const net_t* restrict biases) {
  const int k = get_global_id(0);
  const int block = get_global_id(1);
  const int n = get_global_id(2);
  if (k < K && block < TILES) {
    float v[4];
    int sq[4];
    winograd_output_bn(M, k, K, Kpad, Ppad, n, block, residual, biases, relu, v, sq);
    const int plane = (n * K + k) * BOARD_SQUARES;
    for (int i = 0; i < 4; i++) vstore_net_t(v[i], plane + sq[i], Y);
  }
}

// As out_transform_fused_bn with ReLU, and also the input transform of the
// next convolution (Cpad: its padded channel count) from the local copy of
// the output planes. A work-group holds all 16 tiles of each of its
// channels, so the planes are whole after the barrier.
__kernel void out_transform_fused_bn_in(__global const net_t* restrict M,
                                        __global net_t* Y, __global net_t* restrict V,
                                        const int K, const int Kpad, const int Ppad,
                                        const int Cpad, __global const net_t* residual,
                                        __constant const net_t* restrict biases,
                                        __local float* ypad) {
  const int k = get_global_id(0);
  const int kg = get_local_id(0);
  const int block = get_global_id(1);
  const int n = get_global_id(2);
  const bool active = k < K && block < TILES;
  if (active) {
    float v[4];
    int sq[4];
    winograd_output_bn(M, k, K, Kpad, Ppad, n, block, residual, biases, 1, v, sq);
    const int plane = (n * K + k) * BOARD_SQUARES;
    for (int i = 0; i < 4; i++) {
      ypad[kg * BOARD_SQUARES + sq[i]] = v[i];
      if (Y) vstore_net_t(v[i], plane + sq[i], Y);
    }
  }
  barrier(CLK_LOCAL_MEM_FENCE);
  if (active) {
    const int yin = 2 * (block / WTILES) - 1;
    const int xin = 2 * (block % WTILES) - 1;
    float x[4][4];
    for (int i = 0; i < 4; i++) {
      for (int j = 0; j < 4; j++) {
        const int y = yin + i;
        const int xx = xin + j;
        x[i][j] = (y >= 0 && y < BOARD_SIZE && xx >= 0 && xx < BOARD_SIZE)
                      ? ypad[kg * BOARD_SQUARES + y * BOARD_SIZE + xx]
                      : 0.0f;
      }
    }
    winograd_store_input(V, x, Cpad * Ppad, k * Ppad + TILES * n + block);
  }
}
)CL";

// Planes are numbered n * C + c; work-item (column, plane).
const std::string_view kSqueezeExcitationSource = R"CL(
__kernel void global_avg_pooling(const int channels, __global const net_t* restrict in,
                                 __global net_t* restrict out) {
  __local float column_sums[8];
  const int column = get_global_id(0);
  const int plane = get_global_id(1);
  const int lid = get_local_id(0);
  float acc = 0.0f;
  if (plane < channels) {
    for (int i = 0; i < BOARD_SIZE; i++) {
      acc += vload_net_t(plane * BOARD_SQUARES + i * BOARD_SIZE + column, in);
    }
  }
  column_sums[lid] = acc;
  barrier(CLK_LOCAL_MEM_FENCE);
  if (lid == 0 && plane < channels) {
    float sum = 0.0f;
    for (int i = 0; i < 8; i++) sum += column_sums[i];
    vstore_net_t(sum / BOARD_SQUARES, plane, out);
  }
}

// residual = max(0, sigmoid(gamma) * input + residual + beta), gamma and beta
// of channel c of position n at 2Cn + c and 2Cn + C + c.
__kernel void apply_se(const int channels, const int batch_size,
                       __global const net_t* restrict input, __global net_t* restrict residual,
                       __global const net_t* restrict fc_outputs) {
  const int column = get_global_id(0);
  const int plane = get_global_id(1);
  const int n = plane / channels;
  if (plane < batch_size * channels && column < BOARD_SIZE) {
    const float gamma = 1.0f / (1.0f + exp(-vload_net_t(plane + n * channels, fc_outputs)));
    const float beta = vload_net_t(plane + n * channels + channels, fc_outputs);
    for (int i = 0; i < BOARD_SIZE; i++) {
      const int idx = plane * BOARD_SQUARES + i * BOARD_SIZE + column;
      const float val = gamma * vload_net_t(idx, input) + vload_net_t(idx, residual) + beta;
      vstore_net_t(val > 0.0f ? val : 0.0f, idx, residual);
    }
  }
}
)CL";

// Each work-item carries one policy value to its move slot. With used_size 100, input_size 128 and
// output_size 50, work-item 205 is entry 5 of position 2; if indices[5] is 7, it copies input[261]
// to output[107]. A negative index drops the value. Slots that the table does not name are not
// written and keep what the buffer held. Two entries of one table must not name the same slot,
// since their work-items would write it in no fixed order. The test n < N lets the global size be
// rounded up past N * used_size without touching either buffer.
const std::string_view kPolicyMapSource = R"CL(
__kernel void policymap(__global const net_t* restrict input, __global net_t* restrict output,
                        __global const short* restrict indices, const int N,
                        const int input_size, const int used_size, const int output_size) {
  const int tid = get_global_id(0);
  const int n = tid / used_size;
  const int i = tid % used_size;
  if (n < N) {
    const int j = indices[i];
    if (j >= 0) output[n * output_size + j] = vload_net_t(n * input_size + i, input);
  }
}
)CL";

// Joins the kernels into one program because they hand buffers to each other and must agree on
// layout. For a 3x3 convolution, in_transform writes V, which XgemmBatched reads as B with k the
// channel, n the tile and the batch entry xi; its product C is the M that the output transforms
// read. With Cpad 64 and Ppad 32, xi 1, channel 2, position 1 and block 3 land at 2048 + 64 + 19 =
// 2131. A change to one kernel's indexing therefore needs the same change in its neighbours and in
// the host's filter padding.
std::string OpenCLProgramSource() {
  // The text is assembled anew on each call, while the matrix-product part comes from the string
  // that SgemmSource() keeps. Nothing here depends on the device: work-group and tile sizes are
  // macros with #ifndef defaults, so a build sets them through its options and the text stays the
  // same. Line numbers in an OpenCL build log count from the start of this joined text, not from
  // the start of the C++ file that holds the kernel.
  std::string source;
  // The order is a dependency order. The header comes before the kernels that use net_t, and
  // SgemmSource() before kXgemvSource, which needs real, MultiplyAdd, SetToZero and ZERO from it.
  // Macros stay defined to the end of the program, so a name such as TILES or MWG must not
  // reappear as an identifier in a later piece. The explicit std::string_view around SgemmSource()
  // is required: a braced list in a range-for must have one element type, and that call returns a
  // std::string. The view stays valid because the string behind it is static.
  for (std::string_view piece :
       {kOpenCLSourceHeader, kConvolve1Source, kWinogradSource, kSqueezeExcitationSource,
        std::string_view(SgemmSource()), kXgemvSource, kPolicyMapSource}) {
    // Nothing is inserted between pieces, so their own edges must keep them apart. Each raw
    // literal opens with a newline and closes with one, which leaves a leading #define or #ifndef
    // at the start of its own line. If both newlines at a joint were removed, a closing #endif or
    // brace would share a line with the next piece's first directive, and the OpenCL compiler
    // would misread or reject it.
    source += piece;
  }
  // The caller owns the returned string, and later calls do not affect it. All kernels and helper
  // functions in it share one namespace, since OpenCL C compiles the text as a single unit, so a
  // new helper needs a name that no other piece uses. Mistakes inside the kernel text do not stop
  // the C++ build; they show only when the program is built for a device.
  return source;
}

}  // namespace vantal::opencl
