#include "neural/blas/network_blas.h"

#include <cassert>

#include "neural/convolution_policy_map.h"
#include "neural/net_message.h"
#include "neural/network.h"
#include "neural/shared/layer_views.h"
#include "neural/shared/planes.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/optionsdict.h"

namespace vantal::blas {
namespace {

constexpr uint64_t kMaxBatchSize = 2048;

using pbvantal::NetworkFormat;

}  // namespace

std::unique_ptr<Network> CreateBlasNetwork(const BlasBackendForm& form,
                                           const std::shared_ptr<const NetworkDescription>& network,
                                           const OptionsDict& options) {
  if (!network) throw Exception("The " + form.name + " backend requires a network file.");
  RequireFormats(network->format(), kHeadFormatNetworks, "BLAS");
  return std::make_unique<BlasNetwork>(form, *network, options);
}

BlasNetwork::BlasNetwork(const BlasBackendForm& form, const NetworkDescription& network,
                         const OptionsDict& options)
    : gemm_(form.gemm) {
  const NetworkFormatFlags& format = network.format();
  capabilities_.input_format = format.input;
  capabilities_.mlh_format = form.moves_left_head ? format.moves_left : 0;
  weights_ = network.weights();
  // Read as an int and widened: a negative size becomes huge and is capped.
  max_batch_size_ =
      static_cast<uint64_t>(static_cast<int64_t>(options.GetIntOr("batch_size", 256)));
  if (max_batch_size_ == 0) {
    throw Exception("The " + form.name + " backend needs a batch_size of at least 1.");
  }
  wdl_ = format.value == NetworkFormat::VALUE_WDL;
  if (form.moves_left_head && format.moves_left == NetworkFormat::MOVES_LEFT_V1) {
    moves_left_ = options.GetBoolOr("mlh", true);
  }
  conv_policy_ = format.policy == NetworkFormat::POLICY_CONVOLUTION;
  if (max_batch_size_ > kMaxBatchSize) max_batch_size_ = kMaxBatchSize;

  config_.wdl = wdl_;
  config_.moves_left = moves_left_;
  config_.conv_policy = conv_policy_;
  config_.max_batch_size = max_batch_size_;
  config_.policy_map = ConvolutionPolicyMap;
  // Every layer the network runs must fit the format before anything reads it.
  network.RequireLayers(moves_left_);
  PrepareForwardWeights(weights_, conv_policy_);
  layers_ = LayersOf(weights_);

  const std::vector<std::string> lines =
      form.setup_library ? form.setup_library(options) : std::vector<std::string>{};
  for (const std::string& line : lines) CERR << line;
  CERR << form.batch_size_line << max_batch_size_ << ".";
}

std::unique_ptr<NetworkComputation> BlasNetwork::CreateComputation() {
  return std::make_unique<BlasComputation>(*this);
}

BlasComputation::BlasComputation(const BlasNetwork& network) : network_(network) {}

void BlasComputation::PushInput(EncodedPlanes&& input) { planes_.push_back(input); }

void BlasComputation::Evaluate() {
  ForwardPass(*network_.gemm_, network_.layers_, network_.config_, planes_.size(),
              [this](size_t i, float* out) { ExpandPlanesToFloats(planes_[i], out); },
              {&policies_, &q_values_, &m_values_});
}

float BlasComputation::QValue(int sample) const {
  if (network_.wdl_) {
    assert(static_cast<size_t>(3 * sample + 2) < q_values_.size());
    return q_values_[3 * sample] - q_values_[3 * sample + 2];
  }
  assert(static_cast<size_t>(sample) < q_values_.size());
  return q_values_[sample];
}

float BlasComputation::DValue(int sample) const {
  if (!network_.wdl_) return 0.0f;
  assert(static_cast<size_t>(3 * sample + 1) < q_values_.size());
  return q_values_[3 * sample + 1];
}

float BlasComputation::PValue(int sample, int move_index) const {
  constexpr size_t kPolicy = kPolicyOutputs;
  assert(move_index >= 0 && move_index < kPolicyOutputs &&
         static_cast<size_t>(sample) * kPolicy + kPolicy <= policies_.size());
  return policies_[static_cast<size_t>(sample) * kPolicy + static_cast<size_t>(move_index)];
}

float BlasComputation::MValue(int sample) const {
  if (!network_.moves_left_) return 0.0f;
  assert(static_cast<size_t>(sample) < m_values_.size());
  return m_values_[sample];
}

}  // namespace vantal::blas
