#include "neural/blas/forward_pass.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "neural/blas/layers.h"
#include "neural/blas/scratch.h"
#include "neural/blas/winograd.h"
#include "utils/exception.h"

namespace vantal::blas {
namespace {

constexpr size_t kInputPlanes = 112;
constexpr size_t kPolicyOutputs = 1858;
constexpr size_t kPolicyMapPlanes = 73;

// The product of sizes, or SIZE_MAX when it overflows (no vector is that
// long, so an absurd file is refused rather than wrapped into a match).
size_t Product(std::initializer_list<size_t> factors) {
  size_t product = 1;
  for (size_t f : factors) {
    if (__builtin_mul_overflow(product, f, &product)) return SIZE_MAX;
  }
  return product;
}

void ExpectSize(const std::string& name, size_t actual, size_t expected) {
  if (actual != expected) {
    throw Exception("Weights do not fit the network: " + name + " has " + std::to_string(actual) +
                    " values, expected " + std::to_string(expected) + ".");
  }
}

void ExpectConv(const std::string& name, const ConvLayer& conv, size_t outputs, size_t inputs,
                size_t taps) {
  ExpectSize(name + " biases", conv.biases.size(), outputs);
  ExpectSize(name + " weights", conv.weights.size(), Product({outputs, inputs, taps}));
}

}  // namespace

void ValidateLayers(const NetworkLayers& l, const ForwardConfig& config) {
  const size_t c = l.input.biases.size();
  if (c == 0) throw Exception("Weights do not fit the network: the input convolution is empty.");
  ExpectConv("input convolution", l.input, c, kInputPlanes, 9);
  for (size_t i = 0; i < l.residual.size(); ++i) {
    const ResidualLayers& res = l.residual[i];
    const std::string name = "residual block " + std::to_string(i);
    ExpectConv(name + " conv1", res.conv1, c, c, 9);
    ExpectConv(name + " conv2", res.conv2, c, c, 9);
    if (res.has_se) {
      const size_t s = res.se.b1.size();
      ExpectSize(name + " SE w1", res.se.w1.size(), Product({s, c}));
      ExpectSize(name + " SE w2", res.se.w2.size(), Product({2, c, s}));
      ExpectSize(name + " SE b2", res.se.b2.size(), 2 * c);
    }
  }
  const size_t p = l.policy.biases.size();
  if (config.conv_policy) {
    ExpectConv("policy1", l.policy1, c, c, 9);
    if (p < kPolicyMapPlanes) {
      throw Exception("Weights do not fit the network: the convolutional policy head has " +
                      std::to_string(p) + " channels, at least 73 needed.");
    }
    ExpectConv("policy", l.policy, p, c, 9);
    ExpectSize("policy map", config.policy_map.size(), kPolicyMapPlanes * 64);
    for (int16_t entry : config.policy_map) {
      if (entry < -1 || entry >= static_cast<int>(kPolicyOutputs)) {
        throw Exception("Policy map entry " + std::to_string(entry) + " is out of range.");
      }
    }
  } else {
    ExpectConv("policy", l.policy, p, c, 1);
    ExpectSize("ip_pol_b", l.ip_pol_b.size(), kPolicyOutputs);
    ExpectSize("ip_pol_w", l.ip_pol_w.size(), Product({kPolicyOutputs, p, 64}));
  }
  const size_t v = l.value.biases.size();
  const size_t fv = l.ip1_val_b.size();
  ExpectConv("value", l.value, v, c, 1);
  ExpectSize("ip1_val_w", l.ip1_val_w.size(), Product({fv, v, 64}));
  const size_t value_outputs = config.wdl ? 3 : 1;
  ExpectSize("ip2_val_b", l.ip2_val_b.size(), value_outputs);
  ExpectSize("ip2_val_w", l.ip2_val_w.size(), Product({value_outputs, fv}));
  if (config.moves_left) {
    const size_t m = l.mlh.biases.size();
    const size_t fm = l.ip1_mlh_b.size();
    ExpectConv("mlh", l.mlh, m, c, 1);
    ExpectSize("ip1_mlh_w", l.ip1_mlh_w.size(), Product({fm, m, 64}));
    ExpectSize("ip2_mlh_b", l.ip2_mlh_b.size(), 1);
    ExpectSize("ip2_mlh_w", l.ip2_mlh_w.size(), fm);
  }
}

std::vector<float> TransformFilters(std::span<const float> filters, size_t outputs, size_t inputs) {
  return WinogradFilterTransform(filters, outputs, inputs);
}

void ForwardPass(const Gemm& gemm, const NetworkLayers& l, const ForwardConfig& config,
                 size_t count, const InputExpander& expand, const ForwardResults& results) {
  if (count == 0) return;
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
