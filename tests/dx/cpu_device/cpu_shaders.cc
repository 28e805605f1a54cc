// The C++ forms of the backend's compute shaders (src/neural/dx/shaders/):
// one function per thread group, each group-shared phase a loop over the
// group's threads, so that a value written in one phase is read in a later
// one as the HLSL reads it after a group barrier. Registers, constant blocks,
// layouts and arithmetic follow the HLSL.

#include <immintrin.h>

#include <cmath>
#include <vector>

#include "cpu_device/shader_context.h"

namespace vantal::dx_cpu {

namespace {

// ExpandPlanes: u0 output, u1 masks (uint64), u2 values (float);
// constants N (planes), kInputPlanes. Each group covers 256 elements.
template <bool kHalf>
void ExpandPlanes(const ShaderContext& ctx, GroupId group, int threads) {
  const uint32_t planes = ctx.Constant(0);
  const uint64_t first = uint64_t{group.x} * 256;
  const uint64_t first_plane = first / 64;
  uint64_t sh_masks[4];
  float sh_vals[4];
  // Phase 1: the group's four planes into shared memory.
  for (int t = 0; t < threads; ++t) {
    if (t < 4 && first_plane + t < planes) {
      sh_masks[t] = ctx.Raw(1).Load<uint64_t>(first_plane + t);
      sh_vals[t] = ctx.Raw(2).Load<float>(first_plane + t);
    }
  }
  // Phase 2: each thread writes one element (float) or a pair (halves).
  auto element = [&](uint64_t e) {
    const uint64_t p = e / 64 - first_plane;
    return ((sh_masks[p] >> (e % 64)) & 1) ? sh_vals[p] : 0.0f;
  };
  for (int t = 0; t < threads; ++t) {
    if constexpr (kHalf) {
      const uint64_t e = first + 2 * t;
      if (e >= uint64_t{planes} * 64) continue;
      const uint32_t word = FloatToHalfBits(element(e)) |
                            (static_cast<uint32_t>(FloatToHalfBits(element(e + 1))) << 16);
      ctx.Raw(0).Store<uint32_t>(e / 2, word);
    } else {
      const uint64_t e = first + t;
      if (e >= uint64_t{planes} * 64) continue;
      ctx.Raw(0).Store<float>(e, element(e));
    }
  }
}

constexpr float kBt[6][6] = {{4, 0, -5, 0, 1, 0},  {0, -4, -4, 1, 1, 0}, {0, 4, -4, -1, 1, 0},
                             {0, -2, -1, 2, 1, 0}, {0, 2, -1, -2, 1, 0}, {0, 4, 0, -5, 0, 1}};
constexpr float kAt[4][6] = {
    {1, 1, 1, 1, 1, 0}, {0, 1, -1, 2, -2, 0}, {0, 1, 1, 4, 4, 0}, {0, 1, -1, 8, -8, 1}};

void LoadPlane(const TypedView& view, uint64_t plane, float out[64]) {
  for (int v = 0; v < 16; ++v) {
    const float4 q = view.Load4(plane * 16 + v);
    for (int i = 0; i < 4; ++i) out[4 * v + i] = q[i];
  }
}

void StorePlane(const TypedView& view, uint64_t plane, const float in[64]) {
  for (int v = 0; v < 16; ++v)
    view.Store4(plane * 16 + v, {in[4 * v], in[4 * v + 1], in[4 * v + 2], in[4 * v + 3]});
}

// input_transform_shader_fp32: u8 input (float4), u9 transformedInput;
// constants N, C. Thread t: sample t / C, channel t % C.
void InputTransform(const ShaderContext& ctx, GroupId group, int threads) {
  const uint32_t N = ctx.Constant(0), C = ctx.Constant(1);
  const TypedView& input = ctx.Typed(8);
  const TypedView& transformed = ctx.Typed(9);
  for (int tid = 0; tid < threads; ++tid) {
    const uint64_t t = uint64_t{group.x} * threads + tid;
    if (t >= uint64_t{N} * C) continue;
    const uint64_t n = t / C, c = t % C;
    float board[10][10] = {};
    float plane[64];
    LoadPlane(input, n * C + c, plane);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) board[y + 1][x + 1] = plane[8 * y + x];
    }
    for (int ty = 0; ty < 2; ++ty) {
      for (int tx = 0; tx < 2; ++tx) {
        float d[6][6], tmp[6][6];
        for (int i = 0; i < 6; ++i) {
          for (int j = 0; j < 6; ++j) d[i][j] = board[4 * ty + i][4 * tx + j];
        }
        for (int i = 0; i < 6; ++i) {
          for (int j = 0; j < 6; ++j) {
            float s = 0;
            for (int k = 0; k < 6; ++k) s += kBt[i][k] * d[k][j];
            tmp[i][j] = s;
          }
        }
        const uint64_t r = n * 4 + ty * 2 + tx;
        for (int i = 0; i < 6; ++i) {
          for (int j = 0; j < 6; ++j) {
            float s = 0;
            for (int k = 0; k < 6; ++k) s += tmp[i][k] * kBt[j][k];
            transformed.Store(((6 * i + j) * 4 * uint64_t{N} + r) * C + c, s);
          }
        }
      }
    }
  }
}

// The output transform of one sample and channel: 64 values of the plane.
void OutputTransformPlane(const ShaderContext& ctx, uint64_t n, uint64_t c, uint32_t N, uint32_t C,
                          float plane[64]) {
  const TypedView& transformed = ctx.Typed(8);
  for (int ty = 0; ty < 2; ++ty) {
    for (int tx = 0; tx < 2; ++tx) {
      const uint64_t r = n * 4 + ty * 2 + tx;
      float m[6][6], tmp[4][6];
      for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j)
          m[i][j] = transformed.Load(((6 * i + j) * 4 * uint64_t{N} + r) * C + c);
      }
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 6; ++j) {
          float s = 0;
          for (int k = 0; k < 6; ++k) s += kAt[i][k] * m[k][j];
          tmp[i][j] = s;
        }
      }
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
          float s = 0;
          for (int k = 0; k < 6; ++k) s += tmp[i][k] * kAt[j][k];
          plane[(4 * ty + i) * 8 + 4 * tx + j] = s;
        }
      }
    }
  }
}

// output_transform_shader_fp32: u8 transformedOutput, u9 output (float4),
// u10 bias, u11 skipConnection (float4); constants N, C, relu, useBias,
// skipAdd, fusedSe, se_K.
void OutputTransform(const ShaderContext& ctx, GroupId group, int threads) {
  const uint32_t N = ctx.Constant(0), C = ctx.Constant(1);
  const bool relu = ctx.Constant(2), use_bias = ctx.Constant(3), skip_add = ctx.Constant(4);
  for (int tid = 0; tid < threads; ++tid) {
    const uint64_t t = uint64_t{group.x} * threads + tid;
    if (t >= uint64_t{N} * C) continue;
    const uint64_t n = t / C, c = t % C;
    float plane[64], skip[64];
    OutputTransformPlane(ctx, n, c, N, C, plane);
    const float bias = use_bias ? ctx.Typed(10).Load(c) : 0.0f;
    if (skip_add) LoadPlane(ctx.Typed(11), n * C + c, skip);
    for (int s = 0; s < 64; ++s) {
      float v = plane[s];
      if (use_bias) v += bias;
      if (skip_add) v += skip[s];
      if (relu && !(v > 0)) v = 0;
      plane[s] = v;
    }
    StorePlane(ctx.Typed(9), n * C + c, plane);
  }
}

// conv_1x1_shader_fp32: u8 output, u9 input, u10 filter, u11 bias; constants
// N, K, C, useBias, relu. Group (k, n), thread = square.
void Conv1x1(const ShaderContext& ctx, GroupId group, int threads) {
  const uint32_t K = ctx.Constant(1), C = ctx.Constant(2);
  const bool use_bias = ctx.Constant(3), relu = ctx.Constant(4);
  const uint64_t k = group.x, n = group.y;
  constexpr uint32_t kMaxC = 1024;
  if (C > kMaxC) {
    ctx.Fault("conv_1x1: more input channels than sh_filter holds");
    return;
  }
  float sh_filter[kMaxC];
  float sh_bias = 0;
  for (int t = 0; t < threads; ++t) {
    for (uint32_t c = t; c < C; c += threads) sh_filter[c] = ctx.Typed(10).Load(k * C + c);
    if (t == 0 && use_bias) sh_bias = ctx.Typed(11).Load(k);
  }
  const TypedView& input = ctx.Typed(9);
  for (int s = 0; s < threads; ++s) {
    float sum = 0;
    for (uint32_t c = 0; c < C; ++c) sum += sh_filter[c] * input.Load((n * C + c) * 64 + s);
    if (use_bias) sum += sh_bias;
    if (relu && !(sum > 0)) sum = 0;
    ctx.Typed(8).Store((n * K + k) * 64 + s, sum);
  }
}

// PolicyMapShader: u8 input, u1 output (float), u2 indices (int32); constants
// N, inputSize, usedSize, outputSize.
void PolicyMap(const ShaderContext& ctx, GroupId group, int threads) {
  const uint32_t N = ctx.Constant(0), input_size = ctx.Constant(1);
  const uint32_t used = ctx.Constant(2), output_size = ctx.Constant(3);
  for (int tid = 0; tid < threads; ++tid) {
    const uint64_t t = uint64_t{group.x} * threads + tid;
    if (t >= uint64_t{N} * used) continue;
    const uint64_t n = t / used, i = t % used;
    const int32_t j = ctx.Raw(2).Load<int32_t>(i);
    if (j >= 0) ctx.Raw(1).Store<float>(n * output_size + j, ctx.Typed(8).Load(n * input_size + i));
  }
}

// MatrixMul: u8 A, u9 B, u10 C (float4 rows); constants M, N, K, batch.
// A group of 16 x 16 threads computes a 128 x 128 block of C, each thread an
// 8 x 8 block, over K in tiles of 16 staged in shared memory.
void MatrixMul(const ShaderContext& ctx, GroupId group, int) {
  constexpr int kBlock = 128, kTile = 16, kSide = 16, kPer = 8;
  const uint32_t M = ctx.Constant(0), N = ctx.Constant(1), K = ctx.Constant(2);
  const uint64_t b = group.z;
  const uint64_t row0 = uint64_t{group.y} * kBlock, col0 = uint64_t{group.x} * kBlock;
  const uint64_t a_base = b * M * K / 4, b_base = b * K * N / 4, c_base = b * M * N / 4;
  const TypedView& A = ctx.Typed(8);
  const TypedView& B = ctx.Typed(9);
  const TypedView& Cv = ctx.Typed(10);
  static thread_local std::vector<float> acc;
  acc.assign(kSide * kSide * kPer * kPer, 0.0f);
  float sharedA[kBlock][kTile], sharedB[kTile][kBlock];
  for (uint32_t k0 = 0; k0 < K; k0 += kTile) {
    // Phase 1: each of the 256 threads loads two float4 of A and two of B.
    for (int t = 0; t < kSide * kSide; ++t) {
      for (int q = 0; q < 2; ++q) {
        const int slot = t * 2 + q;  // 0..511
        const int ar = slot / 4, ak = (slot % 4) * 4;
        const uint64_t row = row0 + ar, kk = k0 + ak;
        const float4 va = (row < M && kk < K) ? A.Load4(a_base + (row * K + kk) / 4) : float4{};
        for (int i = 0; i < 4; ++i) sharedA[ar][ak + i] = va[i];
        const int bk = slot / 32, bc = (slot % 32) * 4;
        const uint64_t krow = k0 + bk, col = col0 + bc;
        const float4 vb = (krow < K && col < N) ? B.Load4(b_base + (krow * N + col) / 4) : float4{};
        for (int i = 0; i < 4; ++i) sharedB[bk][bc + i] = vb[i];
      }
    }
    // Phase 2: each thread accumulates its 8 x 8 block (a thread whose block
    // lies wholly outside C computes nothing that is stored: skipped).
    for (int ty = 0; ty < kSide; ++ty) {
      for (int tx = 0; tx < kSide; ++tx) {
        if (row0 + ty * kPer >= M || col0 + tx * kPer >= N) continue;
        float* mine = &acc[(ty * kSide + tx) * kPer * kPer];
        for (int kk = 0; kk < kTile; ++kk) {
          for (int i = 0; i < kPer; ++i) {
            const float a = sharedA[ty * kPer + i][kk];
            for (int j = 0; j < kPer; ++j) mine[i * kPer + j] += a * sharedB[kk][tx * kPer + j];
          }
        }
      }
    }
  }
  for (int ty = 0; ty < kSide; ++ty) {
    for (int tx = 0; tx < kSide; ++tx) {
      const float* mine = &acc[(ty * kSide + tx) * kPer * kPer];
      for (int i = 0; i < kPer; ++i) {
        const uint64_t row = row0 + ty * kPer + i;
        if (row >= M) continue;
        for (int j = 0; j < kPer; j += 4) {
          const uint64_t col = col0 + tx * kPer + j;
          if (col >= N) continue;
          Cv.Store4(c_base + (row * N + col) / 4, {mine[i * kPer + j], mine[i * kPer + j + 1],
                                                   mine[i * kPer + j + 2], mine[i * kPer + j + 3]});
        }
      }
    }
  }
}

float Activate(float v, bool relu, bool tanh) {
  if (relu && !(v > 0)) return 0;
  if (tanh) return std::tanh(v);
  return v;
}

// add_vectors_shader: u0 A, u1 B, u2 C (32-bit words); constants a_size,
// b_size, c_size, relu, act_tanh, fp16.
void AddVectors(const ShaderContext& ctx, GroupId group, int threads) {
  const uint32_t a_size = ctx.Constant(0), b_size = ctx.Constant(1), c_size = ctx.Constant(2);
  const bool relu = ctx.Constant(3), tanh = ctx.Constant(4), fp16 = ctx.Constant(5);
  for (int tid = 0; tid < threads; ++tid) {
    const uint64_t i = uint64_t{group.x} * threads + tid;
    if (i >= c_size) continue;
    const uint32_t a = ctx.Raw(0).Load<uint32_t>(i % a_size);
    const uint32_t b = ctx.Raw(1).Load<uint32_t>(i % b_size);
    uint32_t c;
    if (fp16) {
      const float lo =
          Activate(HalfBitsToFloat(a & 0xffff) + HalfBitsToFloat(b & 0xffff), relu, tanh);
      const float hi = Activate(HalfBitsToFloat(a >> 16) + HalfBitsToFloat(b >> 16), relu, tanh);
      c = FloatToHalfBits(lo) | (static_cast<uint32_t>(FloatToHalfBits(hi)) << 16);
    } else {
      float fa, fb;
      std::memcpy(&fa, &a, 4);
      std::memcpy(&fb, &b, 4);
      const float fc = Activate(fa + fb, relu, tanh);
      std::memcpy(&c, &fc, 4);
    }
    ctx.Raw(2).Store<uint32_t>(i, c);
  }
}

// The squeeze-and-excitation phases over one sample's planes x[c] (already
// holding the bias), then skip and ReLU; writes the planes to u9.
// u11 skip (float4), u12 se_w1 [C][se_K], u13 se_b1, u14 se_w2 [se_K][2C],
// u15 se_b2.
void SqueezeExcite(const ShaderContext& ctx, uint64_t n, uint32_t C, uint32_t se_K, bool relu,
                   bool skip_add, int threads, std::vector<float>& x) {
  constexpr uint32_t kMaxC = 1024, kMaxK = 1024;
  if (C > static_cast<uint32_t>(threads) || se_K > kMaxK || C > kMaxC) {
    ctx.Fault("SE: channel count or SE width beyond the variant's shared arrays");
    return;
  }
  float sharedData[kMaxC], sharedH[kMaxK], sharedZ[2 * kMaxC];
  for (uint32_t c = 0; c < C; ++c) {  // phase 1: pooling, one thread per channel
    float sum = 0;
    for (int s = 0; s < 64; ++s) sum += x[c * 64 + s];
    sharedData[c] = sum * 0.015625f;
  }
  for (int t = 0; t < threads; ++t) {  // phase 2: the squeeze
    for (uint32_t k = t; k < se_K; k += threads) {
      float h = ctx.Typed(13).Load(k);
      for (uint32_t c = 0; c < C; ++c)
        h += ctx.Typed(12).Load(uint64_t{c} * se_K + k) * sharedData[c];
      sharedH[k] = h > 0 ? h : 0;
    }
  }
  for (int t = 0; t < threads; ++t) {  // phase 3: the excitation
    for (uint32_t j = t; j < 2 * C; j += threads) {
      float z = ctx.Typed(15).Load(j);
      for (uint32_t k = 0; k < se_K; ++k)
        z += ctx.Typed(14).Load(uint64_t{k} * 2 * C + j) * sharedH[k];
      sharedZ[j] = z;
    }
  }
  for (uint32_t c = 0; c < C; ++c) {  // phase 4: gate, skip, ReLU, store
    const float gate = 1.0f / (1.0f + std::exp(-sharedZ[c]));
    float skip[64];
    if (skip_add) LoadPlane(ctx.Typed(11), n * C + c, skip);
    float out[64];
    for (int s = 0; s < 64; ++s) {
      float v = gate * x[c * 64 + s] + sharedZ[C + c];
      if (skip_add) v += skip[s];
      if (relu && !(v > 0)) v = 0;
      out[s] = v;
    }
    StorePlane(ctx.Typed(9), n * C + c, out);
  }
}

// SE: u8 input (float4), u9 output, u10 bias, u11 skip, u12-u15 the SE
// weights; constants N, C, relu, useBias, skipAdd, se_K. A group per sample.
void Se(const ShaderContext& ctx, GroupId group, int threads) {
  const uint32_t C = ctx.Constant(1), se_K = ctx.Constant(5);
  const bool relu = ctx.Constant(2), use_bias = ctx.Constant(3), skip_add = ctx.Constant(4);
  const uint64_t n = group.x;
  std::vector<float> x(uint64_t{C} * 64);
  for (uint32_t c = 0; c < C && c < static_cast<uint32_t>(threads); ++c) {
    LoadPlane(ctx.Typed(8), n * C + c, &x[c * 64]);
    if (use_bias) {
      const float bias = ctx.Typed(10).Load(c);
      for (int s = 0; s < 64; ++s) x[c * 64 + s] += bias;
    }
  }
  SqueezeExcite(ctx, n, C, se_K, relu, skip_add, threads, x);
}

// OutputTransformSE: the output transform's registers plus u12-u15; the
// seven constants. A group per sample, a thread per channel.
void OutputTransformSe(const ShaderContext& ctx, GroupId group, int threads) {
  const uint32_t N = ctx.Constant(0), C = ctx.Constant(1);
  const bool relu = ctx.Constant(2), use_bias = ctx.Constant(3), skip_add = ctx.Constant(4);
  const uint32_t se_K = ctx.Constant(6);
  const uint64_t n = group.x;
  std::vector<float> x(uint64_t{C} * 64);
  for (uint32_t c = 0; c < C && c < static_cast<uint32_t>(threads); ++c) {
    OutputTransformPlane(ctx, n, c, N, C, &x[c * 64]);
    if (use_bias) {
      const float bias = ctx.Typed(10).Load(c);
      for (int s = 0; s < 64; ++s) x[c * 64 + s] += bias;
    }
  }
  SqueezeExcite(ctx, n, C, se_K, relu, skip_add, threads, x);
}

struct Entry {
  const char* name;
  int threads;  // 0: any of the SE variants
  ShaderFunction function;
};

constexpr Entry kEntries[] = {
    {"ExpandPlanes_shader_fp16", 128, ExpandPlanes<true>},
    {"ExpandPlanes_shader_fp32", 256, ExpandPlanes<false>},
    {"input_transform_shader_fp32", 64, InputTransform},
    {"output_transform_shader_fp32", 64, OutputTransform},
    {"conv_1x1_shader_fp32", 64, Conv1x1},
    {"PolicyMapShader", 256, PolicyMap},
    {"MatrixMul", 256, MatrixMul},
    {"add_vectors_shader", 512, AddVectors},
    {"SE", 0, Se},
    {"OutputTransformSE", 0, OutputTransformSe},
};

constexpr int kSeThreads[] = {128, 256, 320, 384, 512, 640, 768, 1024};

}  // namespace

ShaderFunction FindShader(const std::string& entry, int threads) {
  for (const Entry& e : kEntries) {
    if (entry != e.name) continue;
    if (e.threads == threads) return e.function;
    if (e.threads == 0) {
      for (int t : kSeThreads) {
        if (t == threads) return e.function;
      }
    }
  }
  return nullptr;
}

}  // namespace vantal::dx_cpu
