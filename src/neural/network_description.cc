/*
 * Turns a weights file into a shared, read-only description that backends check against what they
 * can run. FromNet copies the format fields, decodes the tensors and keeps a decoding failure as
 * text instead of throwing. The layer sizes are then read off the bias vectors, unchecked.
 * RequireFormats compares the format fields with a backend's lists, while RequireLayers first goes
 * through weights(), which throws any stored failure, and then measures the tensors against one
 * another.
 */
#include "neural/network_description.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "neural/net_message.h"
#include "neural/network.h"
#include "utils/exception.h"

namespace vantal {
namespace {

using pbvantal::NetworkFormat;

constexpr size_t kPlanes = kInputPlanes;
constexpr size_t kPolicy = kPolicyOutputs;
constexpr size_t kPolicyMapPlanes = 73;

// The product of sizes, or SIZE_MAX when it overflows (no vector is that
// long, so an absurd file is refused rather than wrapped into a match).
size_t Product(std::initializer_list<size_t> factors) {
  size_t product = 1;
  for (size_t f : factors) {
    // The builtin returns true when the exact product does not fit size_t, so a wrapped value is
    // never used.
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

// `taps` is the number of kernel cells, 9 for 3x3 and 1 for 1x1. A 3x3 convolution from 112 planes
// to 64 filters needs 64 biases and 64 * 112 * 9 = 64512 weights.
void ExpectConv(const std::string& name, const FloatWeights::ConvBlock& conv, size_t outputs,
                size_t inputs, size_t taps) {
  ExpectSize(name + " biases", conv.biases.size(), outputs);
  ExpectSize(name + " weights", conv.weights.size(), Product({outputs, inputs, taps}));
}

int Size(const std::vector<float>& v) { return static_cast<int>(v.size()); }

NetworkDims DimsOf(const FloatWeights& w, const NetworkFormatFlags& format) {
  NetworkDims d;
  d.channels = Size(w.input.biases);
  d.blocks = static_cast<int>(w.residual.size());
  // Every block gets an entry, so se_widths is indexed like residual: three blocks with an SE unit
  // of width 32 in the second give {0, 32, 0}.
  for (const auto& res : w.residual) d.se_widths.push_back(res.has_se ? Size(res.se.b1) : 0);
  d.conv_policy = format.policy == NetworkFormat::POLICY_CONVOLUTION;
  d.policy_channels = Size(w.policy.biases);
  d.value_channels = Size(w.value.biases);
  d.value_hidden = Size(w.ip1_val_b);
  d.value_outputs = format.value == NetworkFormat::VALUE_WDL ? 3 : 1;
  d.moves_left = format.moves_left == NetworkFormat::MOVES_LEFT_V1;
  d.mlh_channels = Size(w.mlh.biases);
  d.mlh_hidden = Size(w.ip1_mlh_b);
  return d;
}

void RequireFormat(const char* field, int32_t value, std::span<const int32_t> supported,
                   std::string_view label) {
  if (supported.empty() || std::find(supported.begin(), supported.end(), value) != supported.end())
    return;
  throw Exception(std::string(field) + std::to_string(value) + " is not supported by " +
                  std::string(label) + " backend.");
}

}  // namespace

bool NetworkDims::any_se() const {
  return std::any_of(se_widths.begin(), se_widths.end(), [](int width) { return width > 0; });
}

// Members are initialised in the order the class declares them, so dims_ is computed while
// `weights` is still intact, before it is moved into weights_. Declaring weights_ ahead of dims_
// would make DimsOf read moved-from vectors.
NetworkDescription::NetworkDescription(Made, FloatWeights weights, const NetworkFormatFlags& format,
                                       std::string decoding_problem)
    : format_(format),
      dims_(DimsOf(weights, format)),
      weights_(std::move(weights)),
      decoding_problem_(std::move(decoding_problem)) {}

std::shared_ptr<const NetworkDescription> NetworkDescription::FromNet(const pbvantal::Net& net) {
  const NetworkFormat& nf = net.format().network_format();
  NetworkFormatFlags format;
  format.input = nf.input();
  format.output = nf.output();
  format.network = nf.network();
  format.policy = nf.policy();
  format.value = nf.value();
  format.moves_left = nf.mlh_format();
  std::string problem;
  FloatWeights weights(net.weights(), &problem);
  // make_shared needs a public constructor; the Made tag, a private type, keeps other code from
  // calling it.
  return std::make_shared<const NetworkDescription>(Made{}, std::move(weights), format,
                                                    std::move(problem));
}

std::shared_ptr<const NetworkDescription> NetworkDescription::FromWeights(
    FloatWeights weights, const NetworkFormatFlags& format) {
  return std::make_shared<const NetworkDescription>(Made{}, std::move(weights), format, "");
}

const FloatWeights& NetworkDescription::weights() const {
  if (!decoding_problem_.empty()) throw Exception(decoding_problem_);
  return weights_;
}

void NetworkDescription::RequireLayers(bool moves_left) const {
  const FloatWeights& w = weights();
  // The tower width, against which the later convolutions are measured. It must not be 0: every
  // expected size with it as a factor would be 0 too, and empty tensors would match.
  const size_t c = w.input.biases.size();
  if (c == 0) throw Exception("Weights do not fit the network: the input convolution is empty.");
  ExpectConv("input convolution", w.input, c, kPlanes, 9);
  for (size_t i = 0; i < w.residual.size(); ++i) {
    const FloatWeights::Residual& res = w.residual[i];
    const std::string name = "residual block " + std::to_string(i);
    ExpectConv(name + " conv1", res.conv1, c, c, 9);
    ExpectConv(name + " conv2", res.conv2, c, c, 9);
    if (res.has_se) {
      // The SE width comes from b1 itself, so b1 has no check of its own. With c = 64 and s = 32,
      // w1 needs 2048 values, w2 needs 2 * 64 * 32 = 4096 and b2 needs 128.
      const size_t s = res.se.b1.size();
      ExpectSize(name + " SE w1", res.se.w1.size(), Product({s, c}));
      ExpectSize(name + " SE w2", res.se.w2.size(), Product({2, c, s}));
      ExpectSize(name + " SE b2", res.se.b2.size(), 2 * c);
    }
  }
  const size_t p = w.policy.biases.size();
  if (dims_.conv_policy) {
    ExpectConv("policy1", w.policy1, c, c, 9);
    // A minimum, not an exact count: 80 channels pass, 72 throw.
    if (p < kPolicyMapPlanes) {
      throw Exception("Weights do not fit the network: the convolutional policy head has " +
                      std::to_string(p) + " channels, at least 73 needed.");
    }
    ExpectConv("policy", w.policy, p, c, 9);
  } else {
    ExpectConv("policy", w.policy, p, c, 1);
    ExpectSize("ip_pol_b", w.ip_pol_b.size(), kPolicy);
    ExpectSize("ip_pol_w", w.ip_pol_w.size(), Product({kPolicy, p, 64}));
  }
  const size_t v = w.value.biases.size();
  const size_t fv = w.ip1_val_b.size();
  ExpectConv("value", w.value, v, c, 1);
  // With v = 32 and fv = 128 this layer needs 128 * 32 * 64 = 262144 weights; a WDL head then
  // needs 3 biases and 384 weights in the second layer.
  ExpectSize("ip1_val_w", w.ip1_val_w.size(), Product({fv, v, 64}));
  const auto value_outputs = static_cast<size_t>(dims_.value_outputs);
  ExpectSize("ip2_val_b", w.ip2_val_b.size(), value_outputs);
  ExpectSize("ip2_val_w", w.ip2_val_w.size(), Product({value_outputs, fv}));
  // The caller's argument decides here, not dims_.moves_left, so a backend that does not run this
  // head is not stopped by its sizes.
  if (moves_left) {
    const size_t m = w.mlh.biases.size();
    const size_t fm = w.ip1_mlh_b.size();
    ExpectConv("mlh", w.mlh, m, c, 1);
    ExpectSize("ip1_mlh_w", w.ip1_mlh_w.size(), Product({fm, m, 64}));
    ExpectSize("ip2_mlh_b", w.ip2_mlh_b.size(), 1);
    ExpectSize("ip2_mlh_w", w.ip2_mlh_w.size(), fm);
  }
}

namespace {

using pbvantal::NetworkFormat;

constexpr int32_t kTowersWithHeadFormat[] = {NetworkFormat::NETWORK_CLASSICAL_WITH_HEADFORMAT,
                                             NetworkFormat::NETWORK_SE_WITH_HEADFORMAT};
constexpr int32_t kClassicalOrConvolutionPolicy[] = {NetworkFormat::POLICY_CLASSICAL,
                                                     NetworkFormat::POLICY_CONVOLUTION};
constexpr int32_t kClassicalOrWdlValue[] = {NetworkFormat::VALUE_CLASSICAL,
                                            NetworkFormat::VALUE_WDL};

}  // namespace

// The spans refer to the arrays above without copying them, so those arrays must keep static
// storage. The empty last list lets any moves-left format through.
const SupportedFormats kHeadFormatNetworks{
    kTowersWithHeadFormat, kClassicalOrConvolutionPolicy, kClassicalOrWdlValue, {}};

void RequireFormats(const NetworkFormatFlags& format, const SupportedFormats& supported,
                    std::string_view label) {
  RequireFormat("Network format ", format.network, supported.networks, label);
  RequireFormat("Policy format ", format.policy, supported.policies, label);
  RequireFormat("Value format ", format.value, supported.values, label);
  RequireFormat("Movest left head format ", format.moves_left, supported.moves_left, label);
}

}  // namespace vantal
