/*
 * Connects the CPU forward pass to the network and computation interfaces. CreateBlasNetwork
 * checks that a network is present and its formats fit, then the BlasNetwork constructor copies
 * the weights, checks, prepares and views them. A BlasComputation collects positions with
 * PushInput, runs them together in Evaluate and answers its value getters from the result vectors,
 * so Evaluate has to come before those getters. Computations share the network's products, layers
 * and settings.
 */
#include "neural/blas/network_blas.h"

#include "neural/convolution_policy_map.h"
#include "neural/net_message.h"
#include "neural/network.h"
#include "neural/shared/batch_limit.h"
#include "neural/shared/layer_views.h"
#include "neural/shared/outputs.h"
#include "neural/shared/planes.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/optionsdict.h"

namespace vantal::blas {
namespace {

constexpr int kMaxBatchSize = 2048;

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
  // A form without a moves-left head reports 0 here, whatever the network's format says.
  capabilities_.mlh_format = form.moves_left_head ? format.moves_left : 0;
  weights_ = network.weights();
  max_batch_size_ = ReadBatchLimit(options, {.name = "batch_size",
                                             .default_value = 256,
                                             .largest = kMaxBatchSize,
                                             .above = BatchLimitOption::Above::kLowered,
                                             .refusal = [&](int) {
                                               return "The " + form.name +
                                                      " backend needs a batch_size of at least 1.";
                                             }});
  wdl_ = format.value == NetworkFormat::VALUE_WDL;
  // The mlh option is read only when both the form and the format provide this head; otherwise
  // moves_left_ stays false.
  if (form.moves_left_head && format.moves_left == NetworkFormat::MOVES_LEFT_V1) {
    moves_left_ = options.GetBoolOr("mlh", true);
  }
  conv_policy_ = format.policy == NetworkFormat::POLICY_CONVOLUTION;

  config_.wdl = wdl_;
  config_.moves_left = moves_left_;
  config_.conv_policy = conv_policy_;
  config_.max_batch_size = max_batch_size_;
  config_.policy_map = ConvolutionPolicyMap;
  // Every layer the network runs must fit the format before anything reads it.
  network.RequireLayers(moves_left_);
  // Rewrites weights_ in place, so it must run exactly once: a second run would transform filters
  // that are already tiles.
  PrepareForwardWeights(weights_, conv_policy_);
  // Taken after preparation because these are views into weights_; storage replaced later would
  // leave them dangling.
  layers_ = LayersOf(weights_);

  // An unset setup_library is skipped, since calling an empty std::function throws.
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

// The pass fetches each position by index through the lambda and appends to the three vectors.
// Call it once per batch: planes_ is kept, so a second run would add another set of results behind
// the first.
void BlasComputation::Evaluate() {
  ForwardPass(*network_.gemm_, network_.layers_, network_.config_, planes_.size(),
              [this](size_t i, float* out) { ExpandPlanesToFloats(planes_[i], out); },
              {&policies_, &q_values_, &m_values_});
}

// Pairs the result vectors with the flags that tell how to read them: with wdl_ sample 2 has its
// values at q_values_[6] to q_values_[8], otherwise at q_values_[2] alone.
BatchOutputs BlasComputation::Outputs() const {
  return {q_values_, policies_, m_values_, network_.wdl_, network_.moves_left_};
}

float BlasComputation::QValue(int sample) const { return Outputs().Q(sample); }
float BlasComputation::DValue(int sample) const { return Outputs().D(sample); }
float BlasComputation::PValue(int sample, int move_index) const {
  return Outputs().P(sample, move_index);
}
float BlasComputation::MValue(int sample) const { return Outputs().M(sample); }

}  // namespace vantal::blas
