#include "neural/blas/forward_pass.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>

#include "neural/blas/activations.h"
#include "neural/blas/layers.h"
#include "neural/blas/scratch.h"
#include "neural/blas/winograd.h"
#include "neural/network.h"
#include "neural/shared/wdl_softmax.h"

namespace vantal::blas {
namespace {

constexpr size_t kPlanes = kInputPlanes;
constexpr size_t kPolicy = kPolicyOutputs;
constexpr size_t kPolicyMapPlanes = 73;

// A padded activation buffer: its border is zero for the channel count it
// was last cleared for, and nothing the pass does writes a border.
struct PaddedBuffer {
  ScratchVector data;
  size_t channels = 0;

  float* Prepare(size_t positions, size_t with_channels) {
    const size_t size = positions * kPaddedSquares * with_channels;
    if (data.size() < size) {
      data = ScratchVector(size);
    } else if (channels != with_channels) {
      std::fill(data.begin(), data.end(), 0.0f);
    }
    channels = with_channels;
    return data.data();
  }
};

// Grows a buffer to at least `size` floats; the contents are not kept.
float* Prepare(ScratchVector& buffer, size_t size) {
  if (buffer.size() < size) buffer = ScratchVector(size);
  return buffer.data();
}

// One thread's scratch, kept between calls. Sized for the largest block and
// network this thread has evaluated.
struct Workspace {
  WinogradConv3x3 conv;
  PaddedBuffer input;      // block x 100 x 112
  PaddedBuffer tower[3];   // block x 100 x C each
  ScratchVector planes;    // 112 x 64, one position as the expander writes it
  ScratchVector rows;      // block x 100 x max(P, V, M): a 1x1 product over padded squares
  ScratchVector head;      // block x 64 x max(P, V, M), compact
  ScratchVector dense;     // block x max(Fv, 1858, Fm)
  ScratchVector pool;      // block x 2C
  ScratchVector squeezed;  // block x max(S)
  ScratchVector small;     // block x 3: the WDL logits or the moves-left outputs
  std::vector<uint32_t> policy_source;  // per policy output, its offset in a position's head
};

Workspace& ThreadWorkspace() {
  thread_local Workspace workspace;
  return workspace;
}

// Reorders the columns of an outputs x (channels * 64) dense matrix from
// (channel, square) to (square, channel).
void ToSquareMajor(std::vector<float>& weights, size_t channels) {
  if (channels == 0 || weights.empty()) return;
  const size_t inputs = channels * 64;
  const size_t outputs = weights.size() / inputs;
  std::vector<float> reordered(weights.size());
  for (size_t o = 0; o < outputs; ++o) {
    const float* src = weights.data() + o * inputs;
    float* dst = reordered.data() + o * inputs;
    for (size_t c = 0; c < channels; ++c) {
      for (size_t s = 0; s < 64; ++s) dst[s * channels + c] = src[c * 64 + s];
    }
  }
  weights = std::move(reordered);
}

}  // namespace

void PrepareForwardWeights(FloatWeights& w, bool conv_policy) {
  TransformAllFilters(w, conv_policy);
  if (!conv_policy) ToSquareMajor(w.ip_pol_w, w.policy.biases.size());
  ToSquareMajor(w.ip1_val_w, w.value.biases.size());
  ToSquareMajor(w.ip1_mlh_w, w.mlh.biases.size());
}

namespace {

// One pass: the network, its sizes and the calling thread's scratch,
// prepared for blocks of `block` positions.
struct Pass {
  const Gemm& gemm;
  const NetworkLayers& l;
  const ForwardConfig& config;
  Workspace& ws;
  size_t block;
  size_t c, p, v, m;  // channels of the tower and of the policy, value and moves-left heads
  size_t fv, fm;      // widths of the value and moves-left dense layers
  // The scratch, as Workspace describes it.
  float* input = nullptr;
  float* buffers[3] = {};  // the tower's activations, rotated by the residual blocks
  float* planes = nullptr;
  float* rows = nullptr;
  float* head = nullptr;
  float* dense = nullptr;
  float* pool = nullptr;
  float* squeezed = nullptr;
  float* small = nullptr;
};

Pass PreparePass(const Gemm& gemm, const NetworkLayers& l, const ForwardConfig& config,
                 size_t count) {
  const size_t c = l.input.biases.size();
  const size_t p = l.policy.biases.size();
  const size_t v = l.value.biases.size();
  const size_t m = config.moves_left ? l.mlh.biases.size() : 0;
  const size_t fv = l.ip1_val_b.size();
  const size_t fm = config.moves_left ? l.ip1_mlh_b.size() : 0;
  size_t se = 0;
  for (const ResidualLayers& res : l.residual) se = std::max(se, res.has_se ? res.se.b1.size() : 0);
  const size_t block = std::min({count, std::max<size_t>(config.max_batch_size, 1),
                                 std::max<size_t>(config.block_positions, 1)});
  const size_t heads = std::max({p, v, m});

  Workspace& ws = ThreadWorkspace();
  ws.conv.Reserve(block, std::max(kPlanes, c), config.conv_policy ? std::max(c, p) : c);
  Pass pass{.gemm = gemm,
            .l = l,
            .config = config,
            .ws = ws,
            .block = block,
            .c = c,
            .p = p,
            .v = v,
            .m = m,
            .fv = fv,
            .fm = fm};
  pass.input = ws.input.Prepare(block, kPlanes);
  for (int i = 0; i < 3; ++i) pass.buffers[i] = ws.tower[i].Prepare(block, c);
  pass.planes = Prepare(ws.planes, kPlanes * 64);
  pass.rows = Prepare(ws.rows, block * kPaddedSquares * heads);
  pass.head = Prepare(ws.head, block * 64 * heads);
  pass.dense = Prepare(ws.dense, block * std::max({fv, kPolicy, fm}));
  pass.pool = Prepare(ws.pool, block * 2 * c);
  pass.squeezed = Prepare(ws.squeezed, block * se);
  pass.small = Prepare(ws.small, block * 3);
  if (config.conv_policy) {
    // Head plane j = plane * 64 + square sits at square * P + plane.
    ws.policy_source.assign(kPolicy, 0);
    for (size_t j = 0; j < kPolicyMapPlanes * 64; ++j) {
      const int k = config.policy_map[j];
      if (k >= 0) ws.policy_source[k] = static_cast<uint32_t>((j % 64) * p + j / 64);
    }
  }
  return pass;
}

// The input planes of positions first .. first + t - 1 and the input
// convolution, into the first tower buffer.
void InputConvolution(const Pass& pass, size_t first, size_t t, const InputExpander& expand) {
  for (size_t n = 0; n < t; ++n) {
    expand(first + n, pass.planes);
    PlanesToPadded(kPlanes, pass.planes, pass.input + n * kPaddedSquares * kPlanes);
  }
  pass.ws.conv.Run(pass.gemm, t, kPlanes, pass.c, pass.input, pass.l.input.weights.data(),
                   pass.buffers[0], Layout::kPadded,
                   {.biases = pass.l.input.biases.data(), .relu = true});
}

// The tower's output, and a buffer of its shape that it leaves free.
struct TowerOutput {
  const float* out;
  float* spare;
};

// x is the block input; the block's output becomes the next x, and the
// buffers rotate so that x stays intact until its skip has been added.
TowerOutput ResidualTower(const Pass& pass, size_t t) {
  const size_t c = pass.c;
  float* x = pass.buffers[0];
  float* y = pass.buffers[1];
  float* z = pass.buffers[2];
  for (const ResidualLayers& res : pass.l.residual) {
    pass.ws.conv.Run(pass.gemm, t, c, c, x, res.conv1.weights.data(), y, Layout::kPadded,
                     {.biases = res.conv1.biases.data(), .relu = true});
    if (res.has_se) {
      const size_t s = res.se.b1.size();
      pass.ws.conv.Run(pass.gemm, t, c, c, y, res.conv2.weights.data(), z, Layout::kPadded,
                       {.biases = res.conv2.biases.data()});
      GlobalAveragePool(t, c, z, pass.pool);
      DenseLayer(pass.gemm, t, c, s, pass.pool, res.se.w1.data(), res.se.b1.data(), true,
                 pass.squeezed);
      DenseLayer(pass.gemm, t, s, 2 * c, pass.squeezed, res.se.w2.data(), res.se.b2.data(), false,
                 pass.pool);
      ApplySeGate(c, t, z, x, pass.pool, y);
      std::swap(x, y);  // output y; x and z are free
    } else {
      pass.ws.conv.Run(pass.gemm, t, c, c, y, res.conv2.weights.data(), z, Layout::kPadded,
                       {.biases = res.conv2.biases.data(), .skip = x, .relu = true});
      std::swap(x, z);  // output z; x and y are free
    }
  }
  return {x, y};
}

// A convolutional head reads its outputs through the policy map; a classical
// one goes through its dense layer.
void PolicyHead(const Pass& pass, size_t t, const TowerOutput& tower,
                std::vector<float>* policies) {
  const NetworkLayers& l = pass.l;
  if (pass.config.conv_policy) {
    pass.ws.conv.Run(pass.gemm, t, pass.c, pass.c, tower.out, l.policy1.weights.data(), tower.spare,
                     Layout::kPadded, {.biases = l.policy1.biases.data(), .relu = true});
    pass.ws.conv.Run(pass.gemm, t, pass.c, pass.p, tower.spare, l.policy.weights.data(), pass.head,
                     Layout::kCompact, {.biases = l.policy.biases.data()});
    for (size_t n = 0; n < t; ++n) {
      const float* position_head = pass.head + n * 64 * pass.p;
      float* out = pass.dense + n * kPolicy;
      for (size_t k = 0; k < kPolicy; ++k) out[k] = position_head[pass.ws.policy_source[k]];
    }
  } else {
    Convolve1x1(pass.gemm, t, pass.c, pass.p, tower.out, l.policy.weights.data(),
                l.policy.biases.data(), pass.rows, pass.head);
    DenseLayer(pass.gemm, t, pass.p * 64, kPolicy, pass.head, l.ip_pol_w.data(), l.ip_pol_b.data(),
               false, pass.dense);
  }
  policies->insert(policies->end(), pass.dense, pass.dense + t * kPolicy);
}

// W, D and L through the softmax, or one value through tanh.
void ValueHead(const Pass& pass, size_t t, const float* tower, std::vector<float>* q_values) {
  const NetworkLayers& l = pass.l;
  const size_t fv = pass.fv;
  Convolve1x1(pass.gemm, t, pass.c, pass.v, tower, l.value.weights.data(), l.value.biases.data(),
              pass.rows, pass.head);
  DenseLayer(pass.gemm, t, pass.v * 64, fv, pass.head, l.ip1_val_w.data(), l.ip1_val_b.data(), true,
             pass.dense);
  if (pass.config.wdl) {
    DenseLayer(pass.gemm, t, fv, 3, pass.dense, l.ip2_val_w.data(), l.ip2_val_b.data(), false,
               pass.small);
    for (size_t n = 0; n < t; ++n) {
      float probabilities[3];
      WdlSoftmax(pass.small + n * 3, probabilities);
      q_values->insert(q_values->end(), probabilities, probabilities + 3);
    }
  } else {
    for (size_t n = 0; n < t; ++n) {
      const float d =
          fv == 0 ? 0.0f
                  : pass.gemm.Dot(static_cast<int>(fv), l.ip2_val_w.data(), pass.dense + n * fv);
      const float sum = d + l.ip2_val_b[0];
      q_values->push_back(static_cast<float>(std::tanh(static_cast<double>(sum))));
    }
  }
}

void MovesLeftHead(const Pass& pass, size_t t, const float* tower, std::vector<float>* m_values) {
  const NetworkLayers& l = pass.l;
  Convolve1x1(pass.gemm, t, pass.c, pass.m, tower, l.mlh.weights.data(), l.mlh.biases.data(),
              pass.rows, pass.head);
  DenseLayer(pass.gemm, t, pass.m * 64, pass.fm, pass.head, l.ip1_mlh_w.data(), l.ip1_mlh_b.data(),
             true, pass.dense);
  DenseLayer(pass.gemm, t, pass.fm, 1, pass.dense, l.ip2_mlh_w.data(), l.ip2_mlh_b.data(), true,
             pass.small);
  m_values->insert(m_values->end(), pass.small, pass.small + t);
}

}  // namespace

// Positions go through the whole network a block at a time, so that each
// layer's transformed tiles stay in the processor's caches.
void ForwardPass(const Gemm& gemm, const NetworkLayers& l, const ForwardConfig& config,
                 size_t count, const InputExpander& expand, const ForwardResults& results) {
  if (count == 0) return;
  assert(!config.conv_policy || config.policy_map.size() == kPolicyMapPlanes * 64);
  const Pass pass = PreparePass(gemm, l, config, count);
  results.policies->reserve(results.policies->size() + count * kPolicy);
  for (size_t first = 0; first < count; first += pass.block) {
    const size_t t = std::min(pass.block, count - first);
    InputConvolution(pass, first, t, expand);
    const TowerOutput tower = ResidualTower(pass, t);
    PolicyHead(pass, t, tower, results.policies);
    ValueHead(pass, t, tower.out, results.q_values);
    if (config.moves_left) MovesLeftHead(pass, t, tower.out, results.m_values);
  }
}

}  // namespace vantal::blas
