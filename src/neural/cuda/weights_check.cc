#include "neural/cuda/weights_check.h"

#include <cstdint>
#include <initializer_list>

#include "utils/exception.h"

namespace vantal::cudnn_backend {
namespace {

constexpr size_t kMaxChannels = 1024;
constexpr size_t kPolicyOutputs = 1858;
constexpr size_t kPolicyMapPlanes = 73;
constexpr size_t kMaxDenseWidth = 65536;

void RequireSize(const std::string& layer, size_t actual, size_t expected) {
  if (actual != expected) {
    throw Exception("Weights layer " + layer + " has " + std::to_string(actual) +
                    " values where the network needs " + std::to_string(expected) + ".");
  }
}

void RequireRange(const std::string& what, size_t value, size_t low, size_t high) {
  if (value < low || value > high) {
    throw Exception("The network's " + what + " is " + std::to_string(value) +
                    "; the CUDA backend runs " + std::to_string(low) + " to " +
                    std::to_string(high) + ".");
  }
}

void RequireOneOf(const std::string& name, int32_t value, std::initializer_list<int32_t> allowed,
                  const std::string& suffix) {
  for (int32_t a : allowed) {
    if (value == a) return;
  }
  throw Exception(name + " format " + std::to_string(value) + suffix);
}

void CheckConv(const std::string& name, const FloatWeights::ConvBlock& block, size_t outputs,
               size_t inputs, size_t taps) {
  RequireSize(name + " biases", block.biases.size(), outputs);
  RequireSize(name + " weights", block.weights.size(), outputs * inputs * taps);
}

void CheckDense(const std::string& name, const std::vector<float>& weights,
                const std::vector<float>& biases, size_t outputs, size_t inputs) {
  RequireSize(name + " biases", biases.size(), outputs);
  RequireSize(name + " weights", weights.size(), outputs * inputs);
}

}  // namespace

void RequireCudaFormats(const NetworkFormatFlags& format, const std::string& suffix) {
  RequireOneOf("Network", format.network, {3, 4}, suffix);
  RequireOneOf("Policy", format.policy, {1, 2}, suffix);
  RequireOneOf("Value", format.value, {1, 2}, suffix);
  RequireOneOf("Moves left", format.moves_left, {0, 1}, suffix);
}

void CheckCudaWeights(const FloatWeights& w, const CudaHeads& heads) {
  const size_t c = w.input.biases.size();
  RequireRange("residual channel count", c, 1, kMaxChannels);
  CheckConv("input", w.input, c, 112, 9);
  for (size_t b = 0; b < w.residual.size(); ++b) {
    const FloatWeights::Residual& res = w.residual[b];
    const std::string name = "residual " + std::to_string(b);
    CheckConv(name + " conv1", res.conv1, c, c, 9);
    CheckConv(name + " conv2", res.conv2, c, c, 9);
    if (res.has_se) {
      const size_t se = res.se.b1.size();
      RequireRange(name + " SE width", se, 1, c);
      CheckDense(name + " SE 1", res.se.w1, res.se.b1, se, c);
      CheckDense(name + " SE 2", res.se.w2, res.se.b2, 2 * c, se);
    }
  }
  const size_t p = w.policy.biases.size();
  if (heads.conv_policy) {
    CheckConv("policy1", w.policy1, c, c, 9);
    RequireRange("policy channel count", p, kPolicyMapPlanes, kMaxChannels);
    CheckConv("policy", w.policy, p, c, 9);
  } else {
    RequireRange("policy channel count", p, 1, kMaxChannels);
    CheckConv("policy", w.policy, p, c, 1);
    CheckDense("policy dense", w.ip_pol_w, w.ip_pol_b, kPolicyOutputs, p * 64);
  }
  const size_t v = w.value.biases.size();
  RequireRange("value channel count", v, 1, kMaxChannels);
  CheckConv("value", w.value, v, c, 1);
  const size_t fv = w.ip1_val_b.size();
  RequireRange("value dense width", fv, 1, kMaxDenseWidth);
  CheckDense("value dense 1", w.ip1_val_w, w.ip1_val_b, fv, v * 64);
  CheckDense("value dense 2", w.ip2_val_w, w.ip2_val_b, heads.wdl ? 3 : 1, fv);
  if (heads.moves_left) {
    const size_t m = w.mlh.biases.size();
    RequireRange("moves-left channel count", m, 1, kMaxChannels);
    CheckConv("moves left", w.mlh, m, c, 1);
    const size_t fm = w.ip1_mlh_b.size();
    RequireRange("moves-left dense width", fm, 1, kMaxDenseWidth);
    CheckDense("moves left dense 1", w.ip1_mlh_w, w.ip1_mlh_b, fm, m * 64);
    CheckDense("moves left dense 2", w.ip2_mlh_w, w.ip2_mlh_b, 1, fm);
  }
}

}  // namespace vantal::cudnn_backend
