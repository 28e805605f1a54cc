/*
 * Expands quantised 16-bit layers into float vectors and folds batch normalisation into the
 * convolutions, so that a compute backend needs only weights and biases. Each layer is read
 * through a borrowed view; each convolution block is decoded first, then completed with neutral
 * defaults, checked for size and folded.
 */
#include "neural/float_weights.h"

#include <cmath>

#include "utils/exception.h"

namespace vantal {
namespace {

std::vector<float> Decode(const pbvantal::Weights::Layer& layer) {
  return Uint16LayerView(layer).ToFloatVector();
}

}  // namespace

std::vector<float> DecodeUint16Layer(const unsigned char* data, size_t count, float min,
                                     float range) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) {
    // The low byte comes first. With min -1 and range 2, bytes FF FF give 65535 and so 1.0, and 00
    // 00 gives -1.0. Reordering the arithmetic below could change the last bits of the result.
    const auto v = static_cast<uint16_t>(data[2 * i] | data[2 * i + 1] << 8);
    values[i] = static_cast<float>(v) / 65535.0f * range + min;
  }
  return values;
}

// Borrows the bytes of `layer` without copying them, so the view must not outlive the layer or a
// change to its params.
Uint16LayerView::Uint16LayerView(const pbvantal::Weights::Layer& layer)
    : data(reinterpret_cast<const unsigned char*>(layer.params().data())),
      count(layer.params().size() / 2),
      min(layer.min_val()),
      range(layer.max_val() - layer.min_val()) {}

std::vector<float> Uint16LayerView::ToFloatVector() const {
  return DecodeUint16Layer(data, count, min, range);
}

FloatWeights::ConvBlock::ConvBlock(const pbvantal::Weights::ConvBlock& block, std::string* problem)
    : weights(Decode(block.weights())),
      biases(Decode(block.biases())),
      bn_gammas(Decode(block.bn_gammas())),
      bn_betas(Decode(block.bn_betas())),
      bn_means(Decode(block.bn_means())),
      bn_stddivs(Decode(block.bn_stddivs())) {
  if (weights.empty()) return;
  // Absent betas and gammas become 0 and 1, which leave the normalised value unchanged. If gammas
  // are present without betas, this append makes them too long and the size check below rejects
  // the block.
  if (bn_betas.empty()) {
    bn_betas.insert(bn_betas.end(), bn_means.size(), 0.0f);
    bn_gammas.insert(bn_gammas.end(), bn_means.size(), 1.0f);
  }
  if (biases.empty()) biases.insert(biases.end(), bn_means.size(), 0.0f);
  if (bn_means.empty()) return;

  // Folding assumes one entry per output channel in every vector; a file
  // that breaks this would make it index outside them.
  const size_t channels = biases.size();
  // Means are non-empty here and are compared first, so `channels` is at least 1 by the time the
  // modulo is evaluated.
  if (bn_means.size() != channels || bn_gammas.size() != channels || bn_betas.size() != channels ||
      (!bn_stddivs.empty() && bn_stddivs.size() != channels) || weights.size() % channels != 0) {
    const std::string text =
        "Invalid weight file: batch normalisation does not match its convolution.";
    if (problem == nullptr) throw Exception(text);
    if (problem->empty()) *problem = text;
    return;
  }
  for (size_t i = 0; i < bn_stddivs.size(); ++i) {
    // The entries of bn_stddivs are used as variances, hence the square root; the small constant
    // keeps a zero entry from dividing by zero.
    bn_gammas[i] = (1.0f / std::sqrt(bn_stddivs[i] + 1e-5f)) * bn_gammas[i];
    bn_means[i] = bn_means[i] - biases[i];
  }
  const size_t per_channel = weights.size() / channels;
  for (size_t c = 0; c < channels; ++c) {
    for (size_t i = 0; i < per_channel; ++i) weights[c * per_channel + i] *= bn_gammas[c];
    // Ignoring the small constant, variance 4, gamma 1, beta 0.5, mean 3 and bias 1 give gamma 0.5
    // and mean 2 above; a weight of 8 becomes 4 and the bias 0.5 - 0.5 * 2 = -0.5. For input 1
    // both forms yield 3.5.
    biases[c] = bn_betas[c] - bn_gammas[c] * bn_means[c];
  }
  bn_stddivs.clear();
  bn_means.clear();
  bn_betas.clear();
  bn_gammas.clear();
}

FloatWeights::FloatWeights(const pbvantal::Weights& weights, std::string* problem)
    : input(weights.input(), problem),
      policy1(weights.policy1(), problem),
      policy(weights.policy(), problem),
      ip_pol_w(Decode(weights.ip_pol_w())),
      ip_pol_b(Decode(weights.ip_pol_b())),
      value(weights.value(), problem),
      ip1_val_w(Decode(weights.ip1_val_w())),
      ip1_val_b(Decode(weights.ip1_val_b())),
      ip2_val_w(Decode(weights.ip2_val_w())),
      ip2_val_b(Decode(weights.ip2_val_b())),
      mlh(weights.mlh(), problem),
      ip1_mlh_w(Decode(weights.ip1_mlh_w())),
      ip1_mlh_b(Decode(weights.ip1_mlh_b())),
      ip2_mlh_w(Decode(weights.ip2_mlh_w())),
      ip2_mlh_b(Decode(weights.ip2_mlh_b())) {
  // Residual blocks are converted after all the members initialised above, so a problem in a
  // head's block is reported ahead of one in the residual tower.
  residual.reserve(weights.residual().size());
  for (const auto& block : weights.residual()) {
    Residual& r = residual.emplace_back();
    r.conv1 = ConvBlock(block.conv1(), problem);
    r.conv2 = ConvBlock(block.conv2(), problem);
    r.se.w1 = Decode(block.se().w1());
    r.se.b1 = Decode(block.se().b1());
    r.se.w2 = Decode(block.se().w2());
    r.se.b2 = Decode(block.se().b2());
    r.has_se = block.has_se();
  }
}

}  // namespace vantal
