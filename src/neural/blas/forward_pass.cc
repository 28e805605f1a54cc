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

void ForwardPass(const Gemm& gemm, const NetworkLayers& l, const ForwardConfig& config,
                 size_t count, const InputExpander& expand, const ForwardResults& results) {
  if (count == 0) return;
  assert(!config.conv_policy || config.policy_map.size() == kPolicyMapPlanes * 64);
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
  float* input = ws.input.Prepare(block, kPlanes);
  float* buffers[3];
  for (int i = 0; i < 3; ++i) buffers[i] = ws.tower[i].Prepare(block, c);
  float* planes = Prepare(ws.planes, kPlanes * 64);
  float* rows = Prepare(ws.rows, block * kPaddedSquares * heads);
  float* head = Prepare(ws.head, block * 64 * heads);
  float* dense = Prepare(ws.dense, block * std::max({fv, kPolicy, fm}));
  float* pool = Prepare(ws.pool, block * 2 * c);
  float* squeezed = Prepare(ws.squeezed, block * se);
  float* small = Prepare(ws.small, block * 3);
  if (config.conv_policy) {
    // Head plane j = plane * 64 + square sits at square * P + plane.
    ws.policy_source.assign(kPolicy, 0);
    for (size_t j = 0; j < kPolicyMapPlanes * 64; ++j) {
      const int k = config.policy_map[j];
      if (k >= 0) ws.policy_source[k] = static_cast<uint32_t>((j % 64) * p + j / 64);
    }
  }
  results.policies->reserve(results.policies->size() + count * kPolicy);

  for (size_t first = 0; first < count; first += block) {
    const size_t t = std::min(block, count - first);

    // Input planes and the input convolution.
    for (size_t n = 0; n < t; ++n) {
      expand(first + n, planes);
      PlanesToPadded(kPlanes, planes, input + n * kPaddedSquares * kPlanes);
    }
    float* x = buffers[0];
    float* y = buffers[1];
    float* z = buffers[2];
    ws.conv.Run(gemm, t, kPlanes, c, input, l.input.weights.data(), x, Layout::kPadded,
                {.biases = l.input.biases.data(), .relu = true});

    // Residual tower: x is the block input; the block's output becomes the
    // next x, and the buffers rotate so that x stays intact until its skip
    // has been added.
    for (const ResidualLayers& res : l.residual) {
      ws.conv.Run(gemm, t, c, c, x, res.conv1.weights.data(), y, Layout::kPadded,
                  {.biases = res.conv1.biases.data(), .relu = true});
      if (res.has_se) {
        const size_t s = res.se.b1.size();
        ws.conv.Run(gemm, t, c, c, y, res.conv2.weights.data(), z, Layout::kPadded,
                    {.biases = res.conv2.biases.data()});
        GlobalAveragePool(t, c, z, pool);
        DenseLayer(gemm, t, c, s, pool, res.se.w1.data(), res.se.b1.data(), true, squeezed);
        DenseLayer(gemm, t, s, 2 * c, squeezed, res.se.w2.data(), res.se.b2.data(), false, pool);
        ApplySeGate(c, t, z, x, pool, y);
        std::swap(x, y);  // output y; x and z are free
      } else {
        ws.conv.Run(gemm, t, c, c, y, res.conv2.weights.data(), z, Layout::kPadded,
                    {.biases = res.conv2.biases.data(), .skip = x, .relu = true});
        std::swap(x, z);  // output z; x and y are free
      }
    }
    const float* tower = x;

    // Policy head.
    if (config.conv_policy) {
      ws.conv.Run(gemm, t, c, c, tower, l.policy1.weights.data(), y, Layout::kPadded,
                  {.biases = l.policy1.biases.data(), .relu = true});
      ws.conv.Run(gemm, t, c, p, y, l.policy.weights.data(), head, Layout::kCompact,
                  {.biases = l.policy.biases.data()});
      for (size_t n = 0; n < t; ++n) {
        const float* position_head = head + n * 64 * p;
        float* out = dense + n * kPolicy;
        for (size_t k = 0; k < kPolicy; ++k) out[k] = position_head[ws.policy_source[k]];
      }
    } else {
      Convolve1x1(gemm, t, c, p, tower, l.policy.weights.data(), l.policy.biases.data(), rows,
                  head);
      DenseLayer(gemm, t, p * 64, kPolicy, head, l.ip_pol_w.data(), l.ip_pol_b.data(), false,
                 dense);
    }
    results.policies->insert(results.policies->end(), dense, dense + t * kPolicy);

    // Value head.
    Convolve1x1(gemm, t, c, v, tower, l.value.weights.data(), l.value.biases.data(), rows, head);
    DenseLayer(gemm, t, v * 64, fv, head, l.ip1_val_w.data(), l.ip1_val_b.data(), true, dense);
    if (config.wdl) {
      DenseLayer(gemm, t, fv, 3, dense, l.ip2_val_w.data(), l.ip2_val_b.data(), false, small);
      for (size_t n = 0; n < t; ++n) {
        float probabilities[3];
        WdlSoftmax(small + n * 3, probabilities);
        results.q_values->insert(results.q_values->end(), probabilities, probabilities + 3);
      }
    } else {
      for (size_t n = 0; n < t; ++n) {
        const float d =
            fv == 0 ? 0.0f : gemm.Dot(static_cast<int>(fv), l.ip2_val_w.data(), dense + n * fv);
        const float sum = d + l.ip2_val_b[0];
        results.q_values->push_back(static_cast<float>(std::tanh(static_cast<double>(sum))));
      }
    }

    // Moves-left head.
    if (config.moves_left) {
      Convolve1x1(gemm, t, c, m, tower, l.mlh.weights.data(), l.mlh.biases.data(), rows, head);
      DenseLayer(gemm, t, m * 64, fm, head, l.ip1_mlh_w.data(), l.ip1_mlh_b.data(), true, dense);
      DenseLayer(gemm, t, fm, 1, dense, l.ip2_mlh_w.data(), l.ip2_mlh_b.data(), true, small);
      results.m_values->insert(results.m_values->end(), small, small + t);
    }
  }
}

}  // namespace vantal::blas
