/*
 * Builds an OpenCL network from a weight description and turns encoded positions into values and
 * policies. CreateOpenCLBackend refuses networks the kernels cannot run; the OpenCLNetwork
 * constructor then reads the options, starts the context and uploads the weights layer by layer.
 * An OpenCLComputation takes its buffers from the network's description, gathers positions through
 * PushInput and hands the buffers back when destroyed. Evaluate must run after the inputs are
 * pushed and before results are read. The device stops at the hidden value layer; the last value
 * layer is computed on the host from host_weights_.
 */
#include "neural/opencl/network_opencl.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "neural/convolution_policy_map.h"
#include "neural/net_message.h"
#include "neural/shared/batch_limit.h"
#include "neural/shared/outputs.h"
#include "neural/shared/planes.h"
#include "neural/shared/wdl_softmax.h"
#include "neural/shared/winograd_filter.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/optionsdict.h"

namespace vantal::opencl {
namespace {

using pbvantal::NetworkFormat;

constexpr int kMaxBatchSize = 32;
// The braces make the product a size_t, so buffer sizes derived from it are not computed in int.
constexpr size_t kInputFloats = size_t{kInputPlanes} * 64;

// The work-group shapes of the 1x1 convolution: 8 input channels per group,
// and min(outputs, 16) then min(outputs, 8) outputs, which must divide them.
bool Convolve1Fits(int outputs) { return outputs <= 8 || outputs % 16 == 0; }

void RequireKernelShapes(const NetworkDims& dims) {
  // convolve1 takes its group count as channels / 8, so 20 channels would count as 2 groups and
  // leave 4 channels without a partial sum of their own.
  if (dims.channels % 8 != 0) {
    throw Exception("The OpenCL backend cannot run " + std::to_string(dims.channels) +
                    " residual channels: the count must be a multiple of 8.");
  }
  if (!Convolve1Fits(dims.value_channels)) {
    throw Exception("The OpenCL backend cannot run a value head of " +
                    std::to_string(dims.value_channels) +
                    " channels: the count must be at most 8 or a multiple of 16.");
  }
  // A convolutional policy head is exempt because its last layer is uploaded as a 3x3 Winograd
  // convolution and never reaches the 1x1 kernels.
  if (!dims.conv_policy && !Convolve1Fits(dims.policy_channels)) {
    throw Exception("The OpenCL backend cannot run a policy head of " +
                    std::to_string(dims.policy_channels) +
                    " channels: the count must be at most 8 or a multiple of 16.");
  }
}

// The value head's width of outputs comes from `value`; the device results
// are read as W, D, L from `output`. A file whose two fields disagree would
// be evaluated with the wrong head, so it is refused.
void RequireAgreeingValueFormats(const NetworkFormatFlags& format) {
  const bool wdl_value = format.value == NetworkFormat::VALUE_WDL;
  const bool wdl_output = format.output == NetworkFormat::OUTPUT_WDL;
  if (wdl_value != wdl_output) {
    throw Exception("Value format " + std::to_string(format.value) + " and output format " +
                    std::to_string(format.output) +
                    " disagree on the WDL head; the OpenCL backend cannot run this network.");
  }
}

// Runs a step of the backend with every OpenCL failure as Exception.
template <class Step>
auto AsException(Step&& step) {
  // Only cl::Error is translated. An Exception thrown inside the step, such as the one for a wrong
  // SE bias size, passes through unchanged.
  try {
    return step();
  } catch (const cl::Error& e) {
    throw Exception(ClErrorText(e));
  }
}

}  // namespace

// The checks run before any OpenCL object is made, so an unsuitable network is refused with its
// own message even where no device works. The null test must come first because the others read
// the network.
std::unique_ptr<Network> CreateOpenCLBackend(
    const std::shared_ptr<const NetworkDescription>& network, const OptionsDict& options) {
  if (!network) throw Exception("The opencl backend requires a network file.");
  // The moves-left head, whatever its format, is not evaluated here.
  RequireFormats(network->format(), kHeadFormatNetworks, "OpenCL");
  RequireAgreeingValueFormats(network->format());
  network->RequireLayers(false);
  RequireKernelShapes(network->dims());
  return AsException([&] { return std::make_unique<OpenCLNetwork>(*network, options); });
}

OpenCLNetwork::OpenCLNetwork(const NetworkDescription& network, const OptionsDict& options) {
  const NetworkFormatFlags& format = network.format();
  const FloatWeights& weights = network.weights();
  capabilities_.input_format = format.input;
  capabilities_.mlh_format = 0;

  host_weights_.ip2_val_w = weights.ip2_val_w;
  host_weights_.ip2_val_b = weights.ip2_val_b;
  // The hidden layer has one bias per output, so the bias count is its width; Evaluate uses it as
  // the row length of ip2_val_w.
  host_weights_.value_width = weights.ip1_val_b.size();

  // Absent options keep OpenCLParams' defaults.
  params_.gpu = options.GetIntOr("gpu", params_.gpu);
  params_.force_tune = options.GetBoolOr("force_tune", params_.force_tune);
  params_.tune_only = options.GetBoolOr("tune_only", params_.tune_only);
  params_.tune_exhaustive = options.GetBoolOr("tune_exhaustive", params_.tune_exhaustive);
  params_.tuner_file = options.GetStringOr("tuner_file", params_.tuner_file);
  const bool wdl = format.output == NetworkFormat::OUTPUT_WDL;

  const int max_batch = ReadBatchLimit(
      options, {.name = "batch_size",
                .default_value = 16,
                .largest = kMaxBatchSize,
                .above = BatchLimitOption::Above::kLowered,
                .refusal = [](int) {
                  return std::string("The opencl backend needs a batch_size of at least 1.");
                }});
  CERR << "OpenCL, maximum batch size set to " << max_batch << ".";
  // The default is the final max_batch, so batch_size has to be read before this option.
  params_.tune_batch_size = ReadBatchLimit(
      options, {.name = "tune_batch_size", .default_value = max_batch, .refusal = [](int value) {
                  return "The opencl backend needs a tune_batch_size of at least 1, not " +
                         std::to_string(value) + ".";
                }});

  // Initialize must come before UploadLayers, which pads the filters to the tile sizes it gets
  // from context_.tiles().
  context_.Initialize(network.dims().channels, params_);
  description_ = std::make_unique<OpenCLNetDescription>(context_);
  description_->wdl = wdl;
  UploadLayers(network);
  description_->max_batch_size = max_batch;
}

OpenCLNetwork::~OpenCLNetwork() = default;

// Within a layer the order of the pushes is the only thing that tells one weight array from
// another here, so it must match the order in which the arrays are read back. A layer's weights
// are pushed before its spec fields are set.
void OpenCLNetwork::UploadLayers(const NetworkDescription& network) {
  const FloatWeights& w = network.weights();
  const NetworkDims& dims = network.dims();
  const PaddedSizes pad(context_.tiles());
  const size_t c = dims.channels;
  OpenCLNetDescription& d = *description_;

  // Filters padded to the product's tiles: outputs to m_ceil, inputs to k_ceil.
  auto push_conv3 = [&](size_t layer, const FloatWeights::ConvBlock& block, size_t outputs,
                        size_t inputs) {
    // XgemmBatched works in whole tiles, so the padded sizes must match its tiles; zeros in the
    // padding add nothing to the sums.
    const std::vector<float> u = WinogradFilterTransform(block.weights, outputs, inputs);
    d.PushWeights(layer,
                  PadWinogradFilters(u, outputs, inputs, pad.MCeil(outputs), pad.KCeil(inputs)));
    d.PushWeights(layer, block.biases);
  };

  // Indices follow evaluation order. Two residual blocks with SE units give input 0, blocks 1 and
  // 3, SE units 2 and 4, policy 5 and value 6.
  size_t layer = 0;
  push_conv3(layer, w.input, c, kInputPlanes);
  d.layers[layer].is_input_convolution = true;
  d.layers[layer].channels = kInputPlanes;
  d.layers[layer].outputs = c;
  ++layer;

  for (const FloatWeights::Residual& res : w.residual) {
    push_conv3(layer, res.conv1, c, c);
    // Both convolutions go under one index, so a residual layer holds four arrays: weights and
    // biases of the first, then of the second.
    push_conv3(layer, res.conv2, c, c);
    d.layers[layer].is_residual_block = true;
    d.layers[layer].channels = c;
    d.layers[layer].outputs = c;
    ++layer;
    if (res.has_se) {
      // apply_se reads c gammas and then c betas per position, so 64 channels need 128 biases.
      if (res.se.b2.size() != 2 * c) throw Exception("SE-unit output bias is not right size.");
      for (const std::vector<float>* v : {&res.se.w1, &res.se.b1, &res.se.w2, &res.se.b2}) {
        d.PushWeights(layer, *v);
      }
      OpenCLLayerSpec& se = d.layers[layer];
      se.is_se_unit = true;
      se.channels = c;
      se.outputs = c;
      // w1 has one weight per channel and hidden unit: 2048 weights over 64 channels give 32
      // units.
      se.se_size = res.se.w1.size() / c;
      ++layer;
    }
  }

  const size_t p = dims.policy_channels;
  if (dims.conv_policy) {
    push_conv3(layer, w.policy1, c, c);
    push_conv3(layer, w.policy, p, c);
    d.PushIndices(layer, ConvolutionPolicyMap);
    OpenCLLayerSpec& policy = d.layers[layer];
    policy.is_conv_policy = true;
    policy.channels = c;
    policy.outputs = p;
    // Fixed at 73 * 64 = 4672, whereas the fully connected branch below scales with p.
    policy.ip_in_size = 73 * 64;
    policy.ip_out_size = kPolicyOutputs;
  } else {
    for (const std::vector<float>* v :
         {&w.policy.weights, &w.policy.biases, &w.ip_pol_w, &w.ip_pol_b}) {
      d.PushWeights(layer, *v);
    }
    OpenCLLayerSpec& policy = d.layers[layer];
    policy.is_policy = true;
    policy.channels = c;
    policy.outputs = p;
    policy.ip_in_size = p * 64;
    policy.ip_out_size = kPolicyOutputs;
  }
  ++layer;

  for (const std::vector<float>* v :
       {&w.value.weights, &w.value.biases, &w.ip1_val_w, &w.ip1_val_b}) {
    d.PushWeights(layer, *v);
  }
  OpenCLLayerSpec& value = d.layers[layer];
  value.is_value = true;
  value.channels = c;
  value.outputs = dims.value_channels;
  value.ip_in_size = dims.value_channels * 64;
  value.ip_out_size = dims.value_hidden;
}

std::unique_ptr<NetworkComputation> OpenCLNetwork::CreateComputation() {
  return AsException([&] { return std::make_unique<OpenCLComputation>(*this); });
}

// Members are initialised in the order the class declares them, so description_ must be declared
// before buffers_ and wdl_, which read it.
OpenCLComputation::OpenCLComputation(OpenCLNetwork& network)
    : description_(*network.description_),
      host_weights_(network.host_weights_),
      buffers_(description_.AcquireBuffers()),
      wdl_(description_.wdl) {}

// Releasing in the destructor returns the buffers even when Forward has thrown.
OpenCLComputation::~OpenCLComputation() { description_.ReleaseBuffers(std::move(buffers_)); }

void OpenCLComputation::PushInput(EncodedPlanes&& input) { planes_.push_back(input); }

void OpenCLComputation::Evaluate() {
  const size_t count = planes_.size();
  if (count == 0) return;
  // With 40 positions and a limit of 16, the passes start at 0, 16 and 32 and hold 16, 16 and 8.
  // The limit must be at least 1, or start would not advance.
  const size_t chunk = std::min<size_t>(count, description_.max_batch_size);
  const size_t width = host_weights_.value_width;
  std::vector<float> input(chunk * kInputFloats);
  std::vector<float> policy(chunk * host_weights_.policy_outputs);
  std::vector<float> value(chunk * width);
  for (size_t start = 0; start < count; start += chunk) {
    const size_t n = std::min(chunk, count - start);
    for (size_t i = 0; i < n; ++i)
      ExpandPlanesToFloats(planes_[start + i], &input[i * kInputFloats]);
    // The vectors are reused between passes. In a short last pass the rows from n on still hold
    // old data, so the loop below reads only n rows.
    AsException([&] { buffers_->Forward(input, policy, value, static_cast<int>(n)); });
    for (size_t j = 0; j < n; ++j) {
      const float* row = &policy[j * host_weights_.policy_outputs];
      policies_.insert(policies_.end(), row, row + host_weights_.policy_outputs);
      const float* hidden = &value[j * width];
      const std::vector<float>& w = host_weights_.ip2_val_w;
      const std::vector<float>& b = host_weights_.ip2_val_b;
      if (wdl_) {
        float x[3];
        for (size_t o = 0; o < 3; ++o) {
          float sum = b[o];
          // Weights are stored by output: with width 128, those of output 2 start at 256.
          for (size_t k = 0; k < width; ++k) sum += w[o * width + k] * hidden[k];
          x[o] = sum;
        }
        float wdl[3];
        WdlSoftmax(x, wdl);
        // Three values per position are appended here, but one in the other branch, so wdl_ must
        // accompany q_values_ wherever they are read.
        q_values_.insert(q_values_.end(), wdl, wdl + 3);
      } else {
        float sum = b[0];
        for (size_t k = 0; k < width; ++k) sum += w[k] * hidden[k];
        q_values_.push_back(std::tanh(sum));
      }
    }
  }
}

BatchOutputs OpenCLComputation::Outputs() const {
  return {.values = q_values_, .policies = policies_, .wdl = wdl_};
}

float OpenCLComputation::QValue(int sample) const { return Outputs().Q(sample); }
float OpenCLComputation::DValue(int sample) const { return Outputs().D(sample); }
float OpenCLComputation::PValue(int sample, int move_index) const {
  return Outputs().P(sample, move_index);
}

}  // namespace vantal::opencl
