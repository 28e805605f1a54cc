#include "neural/network_writer.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "utils/exception.h"

namespace vantal {
namespace {

using pbvantal::Weights;

// Appends wire fields to a byte string.
class WireWriter {
 public:
  void Varint(uint32_t field, uint64_t value) {
    Key(field, 0);
    RawVarint(value);
  }
  void Fixed32(uint32_t field, uint32_t value) {
    Key(field, 5);
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>(value >> (8 * i)));
  }
  void Float(uint32_t field, float value) { Fixed32(field, std::bit_cast<uint32_t>(value)); }
  void Bytes(uint32_t field, const std::string& bytes) {
    Key(field, 2);
    RawVarint(bytes.size());
    out_ += bytes;
  }
  // Enumeration values are written like int32: negative ones as 10 bytes.
  void Enum(uint32_t field, int32_t value) {
    Varint(field, static_cast<uint64_t>(static_cast<int64_t>(value)));
  }
  std::string& out() { return out_; }

 private:
  void Key(uint32_t field, int wire_type) {
    RawVarint((static_cast<uint64_t>(field) << 3) | wire_type);
  }
  void RawVarint(uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<char>((value & 0x7f) | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<char>(value));
  }
  std::string out_;
};

std::string Encode(const Weights::Layer& layer) {
  WireWriter w;
  if (layer.has_min_val()) w.Float(1, layer.min_val());
  if (layer.has_max_val()) w.Float(2, layer.max_val());
  if (layer.has_params()) w.Bytes(3, layer.params());
  return std::move(w.out());
}

std::string Encode(const Weights::ConvBlock& block) {
  WireWriter w;
  if (block.has_weights()) w.Bytes(1, Encode(block.weights()));
  if (block.has_biases()) w.Bytes(2, Encode(block.biases()));
  if (block.has_bn_means()) w.Bytes(3, Encode(block.bn_means()));
  if (block.has_bn_stddivs()) w.Bytes(4, Encode(block.bn_stddivs()));
  if (block.has_bn_gammas()) w.Bytes(5, Encode(block.bn_gammas()));
  if (block.has_bn_betas()) w.Bytes(6, Encode(block.bn_betas()));
  return std::move(w.out());
}

std::string Encode(const Weights::SEunit& se) {
  WireWriter w;
  if (se.has_w1()) w.Bytes(1, Encode(se.w1()));
  if (se.has_b1()) w.Bytes(2, Encode(se.b1()));
  if (se.has_w2()) w.Bytes(3, Encode(se.w2()));
  if (se.has_b2()) w.Bytes(4, Encode(se.b2()));
  return std::move(w.out());
}

std::string Encode(const Weights::Residual& residual) {
  WireWriter w;
  if (residual.has_conv1()) w.Bytes(1, Encode(residual.conv1()));
  if (residual.has_conv2()) w.Bytes(2, Encode(residual.conv2()));
  if (residual.has_se()) w.Bytes(3, Encode(residual.se()));
  return std::move(w.out());
}

std::string Encode(const Weights& weights) {
  WireWriter w;
  if (weights.has_input()) w.Bytes(1, Encode(weights.input()));
  for (const auto& residual : weights.residual()) w.Bytes(2, Encode(residual));
  if (weights.has_policy()) w.Bytes(3, Encode(weights.policy()));
  if (weights.has_ip_pol_w()) w.Bytes(4, Encode(weights.ip_pol_w()));
  if (weights.has_ip_pol_b()) w.Bytes(5, Encode(weights.ip_pol_b()));
  if (weights.has_value()) w.Bytes(6, Encode(weights.value()));
  if (weights.has_ip1_val_w()) w.Bytes(7, Encode(weights.ip1_val_w()));
  if (weights.has_ip1_val_b()) w.Bytes(8, Encode(weights.ip1_val_b()));
  if (weights.has_ip2_val_w()) w.Bytes(9, Encode(weights.ip2_val_w()));
  if (weights.has_ip2_val_b()) w.Bytes(10, Encode(weights.ip2_val_b()));
  if (weights.has_policy1()) w.Bytes(11, Encode(weights.policy1()));
  if (weights.has_mlh()) w.Bytes(12, Encode(weights.mlh()));
  if (weights.has_ip1_mlh_w()) w.Bytes(13, Encode(weights.ip1_mlh_w()));
  if (weights.has_ip1_mlh_b()) w.Bytes(14, Encode(weights.ip1_mlh_b()));
  if (weights.has_ip2_mlh_w()) w.Bytes(15, Encode(weights.ip2_mlh_w()));
  if (weights.has_ip2_mlh_b()) w.Bytes(16, Encode(weights.ip2_mlh_b()));
  return std::move(w.out());
}

std::string Encode(const pbvantal::EngineVersion& version) {
  WireWriter w;
  if (version.has_major()) w.Varint(1, version.major());
  if (version.has_minor()) w.Varint(2, version.minor());
  if (version.has_patch()) w.Varint(3, version.patch());
  return std::move(w.out());
}

std::string Encode(const pbvantal::NetworkFormat& format) {
  WireWriter w;
  if (format.has_input()) w.Enum(1, format.input());
  if (format.has_output()) w.Enum(2, format.output());
  if (format.has_network()) w.Enum(3, format.network());
  if (format.has_policy()) w.Enum(4, format.policy());
  if (format.has_value()) w.Enum(5, format.value());
  if (format.has_mlh_format()) w.Enum(6, format.mlh_format());
  return std::move(w.out());
}

std::string Encode(const pbvantal::Format& format) {
  WireWriter w;
  if (format.has_weights_encoding()) w.Enum(1, format.weights_encoding());
  if (format.has_network_format()) w.Bytes(2, Encode(format.network_format()));
  return std::move(w.out());
}

std::string Encode(const pbvantal::TrainingParams& params) {
  WireWriter w;
  if (params.has_training_steps()) w.Varint(1, params.training_steps());
  if (params.has_learning_rate()) w.Float(2, params.learning_rate());
  if (params.has_mse_loss()) w.Float(3, params.mse_loss());
  if (params.has_policy_loss()) w.Float(4, params.policy_loss());
  if (params.has_accuracy()) w.Float(5, params.accuracy());
  if (params.has_zq4_params()) w.Bytes(6, params.zq4_params());
  return std::move(w.out());
}

// SplitMix64: a small generator whose stream is the same on every platform.
class SeededRandom {
 public:
  explicit SeededRandom(uint64_t seed) : state_(seed) {}
  // Uniform in [lo, hi).
  float Uniform(float lo, float hi) {
    state_ += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    const float unit = static_cast<float>(z >> 40) * (1.0f / 16777216.0f);
    return lo + (hi - lo) * unit;
  }

 private:
  uint64_t state_;
};

class RandomLayers {
 public:
  explicit RandomLayers(uint64_t seed) : random_(seed) {}

  Weights::Layer Uniform(size_t count, float lo, float hi) {
    std::vector<float> values(count);
    for (auto& v : values) v = random_.Uniform(lo, hi);
    return EncodeLayer(values);
  }

  // Weights of `outputs` units that each sum `fan_in` inputs.
  Weights::Layer Dense(size_t outputs, size_t fan_in) {
    const float bound = std::sqrt(3.0f / static_cast<float>(fan_in));
    return Uniform(outputs * fan_in, -bound, bound);
  }

  // A convolution of `outputs` channels over `inputs` channels and a
  // kernel of `kernel` x `kernel`, with or without batch normalisation.
  void Conv(Weights::ConvBlock* block, int outputs, int inputs, int kernel, bool batch_norm) {
    *block->mutable_weights() = Dense(outputs, static_cast<size_t>(inputs) * kernel * kernel);
    *block->mutable_biases() = Uniform(outputs, -0.1f, 0.1f);
    if (!batch_norm) return;
    *block->mutable_bn_means() = Uniform(outputs, -0.1f, 0.1f);
    *block->mutable_bn_stddivs() = Uniform(outputs, 0.5f, 2.0f);
    *block->mutable_bn_gammas() = Uniform(outputs, 0.5f, 1.5f);
    *block->mutable_bn_betas() = Uniform(outputs, -0.1f, 0.1f);
  }

 private:
  SeededRandom random_;
};

}  // namespace

std::string SerializeNet(const pbvantal::Net& net) {
  WireWriter w;
  if (net.has_magic()) w.Fixed32(1, net.magic());
  if (net.has_license()) w.Bytes(2, net.license());
  if (net.has_min_version()) w.Bytes(3, Encode(net.min_version()));
  if (net.has_format()) w.Bytes(4, Encode(net.format()));
  if (net.has_training_params()) w.Bytes(5, Encode(net.training_params()));
  if (net.has_weights()) w.Bytes(10, Encode(net.weights()));
  return std::move(w.out());
}

pbvantal::Weights::Layer EncodeLayer(const std::vector<float>& values) {
  Weights::Layer layer;
  float lo = 0.0f;
  float hi = 0.0f;
  if (!values.empty()) {
    const auto [min_it, max_it] = std::minmax_element(values.begin(), values.end());
    lo = *min_it;
    hi = *max_it;
  }
  layer.set_min_val(lo);
  layer.set_max_val(hi);
  std::string* params = layer.mutable_params();
  params->reserve(values.size() * 2);
  const float range = hi - lo;
  for (float v : values) {
    const float step = range > 0.0f ? std::round((v - lo) / range * 65535.0f) : 0.0f;
    const auto q = static_cast<uint16_t>(std::clamp(step, 0.0f, 65535.0f));
    params->push_back(static_cast<char>(q & 0xff));
    params->push_back(static_cast<char>(q >> 8));
  }
  return layer;
}

pbvantal::Net BuildRandomNet(const NetworkShape& shape) {
  using pbvantal::NetworkFormat;
  pbvantal::Net net;
  net.set_magic(shape.magic);
  if (!shape.license.empty()) net.set_license(shape.license);
  if (shape.has_min_version) {
    auto* version = net.mutable_min_version();
    version->set_major(shape.min_version[0]);
    version->set_minor(shape.min_version[1]);
    version->set_patch(shape.min_version[2]);
  }
  auto* format = net.mutable_format();
  format->set_weights_encoding(static_cast<pbvantal::Format::Encoding>(shape.encoding));
  auto* nf = format->mutable_network_format();
  nf->set_input(static_cast<NetworkFormat::InputFormat>(shape.input_format));
  nf->set_output(shape.wdl ? NetworkFormat::OUTPUT_WDL : NetworkFormat::OUTPUT_CLASSICAL);
  nf->set_network(shape.se ? NetworkFormat::NETWORK_SE_WITH_HEADFORMAT
                           : NetworkFormat::NETWORK_CLASSICAL_WITH_HEADFORMAT);
  nf->set_policy(shape.conv_policy ? NetworkFormat::POLICY_CONVOLUTION
                                   : NetworkFormat::POLICY_CLASSICAL);
  nf->set_value(shape.wdl ? NetworkFormat::VALUE_WDL : NetworkFormat::VALUE_CLASSICAL);
  nf->set_mlh_format(shape.moves_left ? NetworkFormat::MOVES_LEFT_V1
                                      : NetworkFormat::MOVES_LEFT_NONE);
  net.mutable_training_params()->set_training_steps(0);

  RandomLayers random(shape.seed);
  const int f = shape.filters;
  auto* w = net.mutable_weights();
  random.Conv(w->mutable_input(), f, 112, 3, true);
  const int se_width = std::max(1, f / std::max(1, shape.se_ratio));
  for (int b = 0; b < shape.blocks; ++b) {
    auto* residual = w->add_residual();
    random.Conv(residual->mutable_conv1(), f, f, 3, true);
    random.Conv(residual->mutable_conv2(), f, f, 3, true);
    if (shape.se) {
      auto* se = residual->mutable_se();
      *se->mutable_w1() = random.Dense(se_width, f);
      *se->mutable_b1() = random.Uniform(se_width, -0.1f, 0.1f);
      *se->mutable_w2() = random.Dense(2 * f, se_width);
      *se->mutable_b2() = random.Uniform(2 * f, -0.1f, 0.1f);
    }
  }
  const int policy_channels =
      shape.policy_channels > 0 ? shape.policy_channels : (shape.conv_policy ? 80 : 32);
  if (shape.conv_policy) {
    random.Conv(w->mutable_policy1(), f, f, 3, true);
    random.Conv(w->mutable_policy(), policy_channels, f, 3, false);
  } else {
    random.Conv(w->mutable_policy(), policy_channels, f, 1, true);
    *w->mutable_ip_pol_w() = random.Dense(1858, policy_channels * 64);
    *w->mutable_ip_pol_b() = random.Uniform(1858, -0.1f, 0.1f);
  }
  const int value_outputs = shape.wdl ? 3 : 1;
  random.Conv(w->mutable_value(), shape.value_channels, f, 1, true);
  *w->mutable_ip1_val_w() = random.Dense(shape.value_hidden, shape.value_channels * 64);
  *w->mutable_ip1_val_b() = random.Uniform(shape.value_hidden, -0.1f, 0.1f);
  *w->mutable_ip2_val_w() = random.Dense(value_outputs, shape.value_hidden);
  *w->mutable_ip2_val_b() = random.Uniform(value_outputs, -0.1f, 0.1f);
  if (shape.moves_left) {
    random.Conv(w->mutable_mlh(), shape.mlh_channels, f, 1, true);
    *w->mutable_ip1_mlh_w() = random.Dense(shape.mlh_hidden, shape.mlh_channels * 64);
    *w->mutable_ip1_mlh_b() = random.Uniform(shape.mlh_hidden, -0.1f, 0.1f);
    *w->mutable_ip2_mlh_w() = random.Dense(1, shape.mlh_hidden);
    *w->mutable_ip2_mlh_b() = random.Uniform(1, 0.0f, 1.0f);
  }
  return net;
}

void WriteWeightsFile(const std::string& path, const std::string& content, bool gzip) {
  const std::string temporary = path + ".tmp";
  bool ok = false;
  if (gzip) {
    if (gzFile out = gzopen(temporary.c_str(), "wb6")) {
      size_t written = 0;
      ok = true;
      while (ok && written < content.size()) {
        const auto chunk = static_cast<unsigned>(std::min<size_t>(content.size() - written, 1 << 30));
        ok = gzwrite(out, content.data() + written, chunk) == static_cast<int>(chunk);
        written += chunk;
      }
      ok = (gzclose(out) == Z_OK) && ok;
    }
  } else {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    ok = static_cast<bool>(out);
  }
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    throw Exception("Cannot write weights file " + path);
  }
}

}  // namespace vantal
