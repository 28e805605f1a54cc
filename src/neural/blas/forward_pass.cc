#include "neural/blas/forward_pass.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>

#include "neural/blas/layers.h"
#include "neural/blas/scratch.h"
#include "neural/blas/winograd.h"
#include "neural/shared/wdl_softmax.h"

namespace vantal::blas {
namespace {

constexpr size_t kInputPlanes = 112;
constexpr size_t kPolicyOutputs = 1858;
constexpr size_t kPolicyMapPlanes = 73;

}  // namespace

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
  const size_t max_chunk = std::min(count, std::max<size_t>(config.max_batch_size, 1));
  const size_t wide = std::max(kInputPlanes, c);
  const size_t conv_outputs = config.conv_policy ? std::max(c, p) : c;

  ScratchVector dense(max_chunk * std::max({fv, kPolicyOutputs, fm}));
  ScratchVector activation_a(max_chunk * wide * 64);
  ScratchVector activation_b(max_chunk * c * 64);
  ScratchVector activation_c(max_chunk * c * 64);
  ScratchVector head(max_chunk * std::max({p, v, m}) * 64);
  WinogradConv3x3 conv3x3(max_chunk, wide, conv_outputs);

  for (size_t first = 0; first < count; first += max_chunk) {
    const size_t t = std::min(max_chunk, count - first);

    // Input planes and the input convolution.
    for (size_t n = 0; n < t; ++n) expand(first + n, activation_a.data() + n * kInputPlanes * 64);
    float* buffers[3] = {activation_a.data(), activation_b.data(), activation_c.data()};
    conv3x3.Run(gemm, t, kInputPlanes, c, buffers[0], l.input.weights.data(), buffers[1],
                {l.input.biases.data(), nullptr, true});
    std::swap(buffers[0], buffers[1]);  // buffers[0]: the tower's current activation

    // Residual tower. buffers[0] is the block input X, [1] and [2] are free.
    for (const ResidualLayers& res : l.residual) {
      float* x = buffers[0];
      float* y = buffers[1];
      float* z = buffers[2];
      conv3x3.Run(gemm, t, c, c, x, res.conv1.weights.data(), y,
                  {res.conv1.biases.data(), nullptr, true});
      if (res.has_se) {
        const size_t s = res.se.b1.size();
        conv3x3.Run(gemm, t, c, c, y, res.conv2.weights.data(), z,
                    {res.conv2.biases.data(), nullptr, false});
        std::vector<float> pool(t * c * 2);
        std::vector<float> squeezed(t * s);
        GlobalAveragePool(t * c, z, pool.data());
        DenseLayer(gemm, t, c, s, pool.data(), res.se.w1.data(), res.se.b1.data(), true,
                   squeezed.data());
        DenseLayer(gemm, t, s, 2 * c, squeezed.data(), res.se.w2.data(), res.se.b2.data(), false,
                   pool.data());
        ApplySeGate(c, t, z, x, pool.data(), y);
        buffers[0] = y;
        buffers[1] = x;
        buffers[2] = z;
      } else {
        conv3x3.Run(gemm, t, c, c, y, res.conv2.weights.data(), z,
                    {res.conv2.biases.data(), x, true});
        buffers[0] = z;
        buffers[1] = x;
        buffers[2] = y;
      }
    }
    const float* tower = buffers[0];

    // Policy head.
    if (config.conv_policy) {
      conv3x3.Run(gemm, t, c, c, tower, l.policy1.weights.data(), buffers[1],
                  {l.policy1.biases.data(), nullptr, true});
      conv3x3.Run(gemm, t, c, p, buffers[1], l.policy.weights.data(), head.data(),
                  {l.policy.biases.data(), nullptr, false});
      for (size_t n = 0; n < t; ++n) {
        const float* planes = head.data() + n * p * 64;
        float* out = dense.data() + n * kPolicyOutputs;
        for (size_t j = 0; j < kPolicyMapPlanes * 64; ++j) {
          const int k = config.policy_map[j];
          if (k >= 0) out[k] = planes[j];
        }
      }
    } else {
      Convolve1x1(gemm, t, c, p, tower, l.policy.weights.data(), head.data());
      AddBiasSkipRelu(t, p, head.data(), l.policy.biases.data(), nullptr, true);
      DenseLayer(gemm, t, p * 64, kPolicyOutputs, head.data(), l.ip_pol_w.data(), l.ip_pol_b.data(),
                 false, dense.data());
    }
    for (size_t n = 0; n < t; ++n) {
      const float* row = dense.data() + n * kPolicyOutputs;
      results.policies->emplace_back(row, row + kPolicyOutputs);
    }

    // Value head.
    Convolve1x1(gemm, t, c, v, tower, l.value.weights.data(), head.data());
    AddBiasSkipRelu(t, v, head.data(), l.value.biases.data(), nullptr, true);
    DenseLayer(gemm, t, v * 64, fv, head.data(), l.ip1_val_w.data(), l.ip1_val_b.data(), true,
               dense.data());
    if (config.wdl) {
      std::vector<float> wdl(t * 3);
      DenseLayer(gemm, t, fv, 3, dense.data(), l.ip2_val_w.data(), l.ip2_val_b.data(), false,
                 wdl.data());
      for (size_t n = 0; n < t; ++n) {
        float probabilities[3];
        WdlSoftmax(wdl.data() + n * 3, probabilities);
        results.q_values->insert(results.q_values->end(), probabilities, probabilities + 3);
      }
    } else {
      for (size_t n = 0; n < t; ++n) {
        const float d =
            fv == 0 ? 0.0f
                    : gemm.Dot(static_cast<int>(fv), l.ip2_val_w.data(), dense.data() + n * fv);
        const float sum = d + l.ip2_val_b[0];
        results.q_values->push_back(static_cast<float>(std::tanh(static_cast<double>(sum))));
      }
    }

    // Moves-left head.
    if (config.moves_left) {
      Convolve1x1(gemm, t, c, m, tower, l.mlh.weights.data(), head.data());
      AddBiasSkipRelu(t, m, head.data(), l.mlh.biases.data(), nullptr, true);
      DenseLayer(gemm, t, m * 64, fm, head.data(), l.ip1_mlh_w.data(), l.ip1_mlh_b.data(), true,
                 dense.data());
      std::vector<float> moves(t);
      DenseLayer(gemm, t, fm, 1, dense.data(), l.ip2_mlh_w.data(), l.ip2_mlh_b.data(), true,
                 moves.data());
      results.m_values->insert(results.m_values->end(), moves.begin(), moves.end());
    }
  }
}

}  // namespace vantal::blas
