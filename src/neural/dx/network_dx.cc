/*
 * Turns a network description into D3D12 layers and evaluates batches of positions on them. The
 * DxNetwork constructor settles the options, makes the meta-commands, builds the tower and heads
 * that point to them, runs the uploads and then sizes the scratch tensors. A computation borrows a
 * DxInputsOutputs from the pool and fills its mapped inputs through PushInput; Evaluate calls
 * Forward, which records, submits, waits and converts the results. Each evaluation has its own
 * list and buffers, but the four scratch tensors are shared, so the lists must run one after
 * another on the queue.
 */
#include "neural/dx/network_dx.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "neural/convolution_policy_map.h"
#include "neural/dx/dx_error.h"
#include "neural/dx/host_routines.h"
#include "neural/dx/shader_bytecode.h"
#include "neural/net_message.h"
#include "neural/shared/batch_limit.h"
#include "neural/shared/wdl_softmax.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace vantal::dx_backend {
namespace {

constexpr int kPaddedPolicyOutputs = 1864;  // classic head: six zero rows
// Value and moves-left heads have 1 or 3 real outputs but write rows of 8. CopyOutputs steps by
// this width and drops the rest.
constexpr int kPaddedValueOutputs = 8;

// `values` followed by zeros up to `padded` values.
std::vector<float> Padded(const std::vector<float>& values, size_t padded) {
  // `padded` must be at least values.size(), because the copy below does not check for room.
  std::vector<float> out(padded, 0.0f);
  std::copy(values.begin(), values.end(), out.begin());
  return out;
}

// `weights` [rows][columns] padded with zero rows to `padded` rows.
std::vector<float> PadRows(const std::vector<float>& weights, int columns, int padded) {
  // Works because the weights are stored row by row, one row per output, so extra outputs are
  // plain zeros at the end. A 3 x 128 matrix padded to 8 rows grows from 384 to 1024 values.
  return Padded(weights, static_cast<size_t>(padded) * columns);
}

// The two overloads let CopyOutputs use the same code for both precisions: floats pass through,
// 16-bit halves are widened.
float ToFloat(float value) { return value; }
float ToFloat(uint16_t half) { return HalfToFloat(half); }

// The first `k` values of each of N rows of the mapped value (and moves-left)
// buffer and, with the classic head, the 1858 real outputs of each padded
// policy row, into io's host arrays as floats. T: the network's precision.
template <class T>
void CopyOutputs(DxInputsOutputs& io, int N, int k, bool conv_policy, bool moves_left) {
  const auto* policy = static_cast<const T*>(io.mapped_policy.data);
  const auto* value = static_cast<const T*>(io.mapped_value.data);
  const auto* mlh = static_cast<const T*>(io.mapped_mlh.data);
  for (int n = 0; n < N; ++n) {
    // Source and destination rows differ in width: the first move of sample 1 is read at 1864 and
    // written at 1858. The convolutional head needs no copy, since io.policy then points into the
    // mapped buffer itself.
    if (!conv_policy) {
      for (int i = 0; i < kPolicyOutputs; ++i) {
        io.policy[n * kPolicyOutputs + i] = ToFloat(policy[n * kPaddedPolicyOutputs + i]);
      }
    }
    // With k = 3, the values of sample 2 are read at 16 to 18 and written at 6 to 8.
    for (int j = 0; j < k; ++j) io.value[n * k + j] = ToFloat(value[n * kPaddedValueOutputs + j]);
    if (moves_left) io.moves_left[n] = ToFloat(mlh[n * kPaddedValueOutputs]);
  }
}

// The shaders read rows four values at a time: every width that is a row of
// a product must be a multiple of 4.
void RequireMultipleOf4(int value, const char* what) {
  // Zero is refused separately because it would pass the remainder test, for example when a layer
  // has no outputs.
  if (value <= 0 || value % 4 != 0) {
    throw Exception(std::string("The dx12 backend runs only networks whose ") + what +
                    " is a positive multiple of 4, not " + std::to_string(value) + ".");
  }
}

}  // namespace

DxInputsOutputs::DxInputsOutputs(int max_batch, DxDeviceContext& context, bool wdl, bool mlh,
                                 bool conv_policy, bool fp16) {
  // The fully connected layers write ceil8(N) rows.
  const int64_t rows = RoundUp(max_batch, 8);
  // Per plane, one 64-bit mask and one 32-bit value, whatever the precision. The expansion shader
  // turns them into full planes on the GPU.
  masks = context.CreateBuffer(int64_t{max_batch} * kInputPlanes * 8, HeapKind::kUpload, fp16);
  values = context.CreateBuffer(int64_t{max_batch} * kInputPlanes * 4, HeapKind::kUpload, fp16);
  // Four bytes per value are enough for both precisions. The rows are rounded up as well: a
  // max_batch of 20 needs room for 24, or the last products would write past the end.
  policy_out = context.CreateBuffer(rows * kPaddedPolicyOutputs * 4, HeapKind::kCustom, fp16);
  value_out = context.CreateBuffer(rows * kPaddedValueOutputs * 4, HeapKind::kCustom, fp16);
  if (mlh) {
    mlh_out = context.CreateBuffer(rows * kPaddedValueOutputs * 4, HeapKind::kCustom, fp16);
  }
  mapped_masks.Map(context, masks);
  mapped_values.Map(context, values);
  mapped_policy.Map(context, policy_out);
  mapped_value.Map(context, value_out);
  if (mlh) mapped_mlh.Map(context, mlh_out);
  // The policy map's output is read in place as 32-bit floats, even with fp16, so no host copy is
  // allocated. The classic head has padded rows and gets a host array for the packed ones.
  if (conv_policy) {
    policy = static_cast<float*>(mapped_policy.data);
  } else {
    owned_policy.resize(static_cast<size_t>(max_batch) * kPolicyOutputs);
    policy = owned_policy.data();
  }
  value.resize(static_cast<size_t>(max_batch) * (wdl ? 3 : 1));
  if (mlh) moves_left.resize(max_batch);
  ID3D12Device5* device = context.device();
  context.CheckRunning(
      device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(allocator.Put())),
      __FILE__, __LINE__);
  context.CheckRunning(device->CreateCommandList(1, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.get(),
                                                 nullptr, IID_PPV_ARGS(list.Put())),
                       __FILE__, __LINE__);
  needs_reset = false;  // a new list is open
}

// The buffer stays mapped after this call, so PushInput and ReadBack use `data` directly. The null
// range tells D3D12 that the CPU may read the whole resource.
void DxInputsOutputs::Mapping::Map(DxDeviceContext& context, const DxBuffer& buffer) {
  void* mapped = nullptr;
  context.CheckRunning(buffer.resource->Map(0, nullptr, &mapped), __FILE__, __LINE__);
  resource = buffer.resource.get();
  data = mapped;
}

DxNetwork::DxNetwork(std::shared_ptr<DxRuntime> runtime, const NetworkDescription& network,
                     const OptionsDict& options) {
  const NetworkFormatFlags& format = network.format();
  capabilities_.input_format = format.input;
  capabilities_.mlh_format = format.moves_left;
  context_.Initialize(std::move(runtime), options);
  conv_policy_ = format.policy == pbvantal::NetworkFormat::POLICY_CONVOLUTION;
  wdl_ = format.value == pbvantal::NetworkFormat::VALUE_WDL;

  max_batch_ = ReadBatchLimit(
      options, {.name = "max_batch", .default_value = 1024, .refusal = [](int value) {
                  return "The dx12 backend needs a max_batch of at least 1, not " +
                         std::to_string(value) + ".";
                }});
  fp16_ = options.GetBoolOr("fp16", true);
  const bool gemm_meta = options.GetBoolOr("enable-gemm-metacommand", true);
  const bool conv_meta = options.GetBoolOr("enable-conv-metacommand", true);
  // Only this format reads the "mlh" option. moves_left_ must be settled here because the layer
  // and shape checks below, the heads and the output buffers all depend on it.
  if (format.moves_left == pbvantal::NetworkFormat::MOVES_LEFT_V1) {
    moves_left_ = options.GetBoolOr("mlh", true);
  }
  network.RequireLayers(moves_left_);
  const FloatWeights& weights = network.weights();
  const NetworkDims& dims = network.dims();
  // Comes before any meta-command or layer is made, so an unsuitable network is refused early. It
  // reads conv_policy_ and moves_left_, which are set above.
  RequireShaderShapes(dims);

  // Must precede the layers: they are handed bare pointers to these operations when they are
  // constructed.
  CreateMetaOps(dims, gemm_meta, conv_meta);
  const BaseLayer* tower = BuildTower(weights);
  BuildPolicyHead(weights, dims, tower);
  value_ = BuildVectorHead(tower, weights.value, weights.ip1_val_w, weights.ip1_val_b,
                           weights.ip2_val_w, weights.ip2_val_b, ValueHeadActivation(wdl_));
  if (moves_left_) {
    mlh_ = BuildVectorHead(tower, weights.mlh, weights.ip1_mlh_w, weights.ip1_mlh_b,
                           weights.ip2_mlh_w, weights.ip2_mlh_b, HeadActivation::kRelu);
  }
  // Every weight upload and meta-command initialisation runs now.
  context_.FlushAndWait();
  // Needs the finished layer list, since it takes the maximum over all layers.
  AllocateScratch();
}

void DxNetwork::RequireShaderShapes(const NetworkDims& dims) const {
  RequireMultipleOf4(dims.channels, "filter count");
  RequireMultipleOf4(dims.value_hidden, "first value layer");
  // The classic head's channel count needs no check: its fully connected layer reads P x 64
  // inputs, a multiple of 4 for every P.
  if (conv_policy_) RequireMultipleOf4(dims.policy_channels, "policy channel count");
  // Both conditions apply: 72 passes the multiple-of-4 test but fails here, and 73 the other way
  // round, so 76 is the smallest count accepted.
  if (conv_policy_ && dims.policy_channels < 73) {
    throw Exception("The dx12 backend needs at least 73 policy channels, not " +
                    std::to_string(dims.policy_channels) + ".");
  }
  if (moves_left_) RequireMultipleOf4(dims.mlh_hidden, "first moves-left layer");
}

void DxNetwork::CreateMetaOps(const NetworkDims& dims, bool gemm_meta, bool conv_meta) {
  const int F = dims.channels;
  const int P = dims.policy_channels;
  // M is left at 0 in all three shapes, so each operation gets the full set of row variants and
  // one instance set serves every batch size.
  if (gemm_meta) {
    gemm_input_ =
        GemmMetaOp::Create(context_, {.N = F, .K = kInputPlanes, .batch = 36, .fp16 = fp16_});
    gemm_residual_ = GemmMetaOp::Create(context_, {.N = F, .K = F, .batch = 36, .fp16 = fp16_});
    if (conv_policy_) {
      gemm_policy_ = GemmMetaOp::Create(context_, {.N = P, .K = F, .batch = 36, .fp16 = fp16_});
    }
  }
  if (!conv_meta) return;
  // A convolution meta-command only where the GEMM one is not there to use.
  auto unavailable = [](const std::unique_ptr<GemmMetaOp>& op) { return !op || !op->created(); };
  if (unavailable(gemm_input_)) {
    conv_input_ = ConvMetaOp::Create(
        context_, {.Cin = kInputPlanes, .Cout = F, .relu = true, .bias = true, .fp16 = fp16_});
  }
  // Two versions are needed because the ReLU of a block's second convolution belongs after the
  // skip addition. The first version has ReLU built in; the second leaves it out for the layer to
  // apply later.
  if (unavailable(gemm_residual_)) {
    conv_residual_relu_ = ConvMetaOp::Create(
        context_, {.Cin = F, .Cout = F, .relu = true, .bias = true, .fp16 = fp16_});
    conv_residual_ =
        ConvMetaOp::Create(context_, {.Cin = F, .Cout = F, .bias = true, .fp16 = fp16_});
  }
  if (conv_policy_ && unavailable(gemm_policy_)) {
    conv_policy_op_ =
        ConvMetaOp::Create(context_, {.Cin = F, .Cout = P, .bias = true, .fp16 = fp16_});
  }
}

const BaseLayer* DxNetwork::BuildTower(const FloatWeights& weights) {
  // One bias per output channel, so the bias count gives the filter count.
  const int F = static_cast<int>(weights.input.biases.size());
  auto* input = Push(std::make_unique<ConvLayer>(
      fp16_, gemm_input_.get(), conv_input_.get(), &context_, nullptr,
      ConvLayerSpec{.C = F, .Cin = kInputPlanes, .use_bias = true, .relu = true}));
  input->LoadWeights(weights.input.weights, weights.input.biases);
  input_conv_ = input;
  const BaseLayer* tower = input;
  // Each layer is given its predecessor as input, and `tower` moves on to the block's second
  // convolution. With no blocks, the input convolution itself is the tower.
  for (const FloatWeights::Residual& block : weights.residual) {
    auto* conv1 = Push(std::make_unique<ConvLayer>(
        fp16_, gemm_residual_.get(), conv_residual_relu_.get(), &context_, tower,
        ConvLayerSpec{.C = F, .Cin = F, .use_bias = true, .relu = true}));
    conv1->LoadWeights(block.conv1.weights, block.conv1.biases);
    // Each block as it is: a network may have SE units in some blocks only.
    const bool has_se = block.has_se;
    // The size of the SE unit's hidden layer, taken from its first bias vector; 0 without SE.
    const int se_K = has_se ? static_cast<int>(block.se.b1.size()) : 0;
    auto* conv2 = Push(std::make_unique<ConvLayer>(fp16_, gemm_residual_.get(),
                                                   conv_residual_.get(), &context_, conv1,
                                                   ConvLayerSpec{.C = F,
                                                                 .Cin = F,
                                                                 .use_bias = true,
                                                                 .relu = true,
                                                                 .skip_add = true,
                                                                 .fused_se = has_se,
                                                                 .se_K = se_K}));
    conv2->LoadWeights(block.conv2.weights, block.conv2.biases);
    if (has_se) conv2->LoadSEWeights(block.se.w1, block.se.b1, block.se.w2, block.se.b2);
    // The order matters: Record walks residual_ in steps of two and takes the even entry as the
    // first convolution of a block.
    residual_.push_back(conv1);
    residual_.push_back(conv2);
    tower = conv2;
  }
  return tower;
}

void DxNetwork::BuildPolicyHead(const FloatWeights& weights, const NetworkDims& dims,
                                const BaseLayer* tower) {
  const int F = dims.channels;
  const int P = dims.policy_channels;
  if (conv_policy_) {
    // Has the same F to F shape with ReLU as a block's first convolution, so it shares those
    // meta-commands instead of having its own.
    auto* policy1 = Push(std::make_unique<ConvLayer>(
        fp16_, gemm_residual_.get(), conv_residual_relu_.get(), &context_, tower,
        ConvLayerSpec{.C = F, .Cin = F, .use_bias = true, .relu = true}));
    policy1->LoadWeights(weights.policy1.weights, weights.policy1.biases);
    auto* policy2 = Push(
        std::make_unique<ConvLayer>(fp16_, gemm_policy_.get(), conv_policy_op_.get(), &context_,
                                    policy1, ConvLayerSpec{.C = P, .Cin = F, .use_bias = true}));
    policy2->LoadWeights(weights.policy.weights, weights.policy.biases);
    auto* map = Push(
        std::make_unique<PolicyMapLayer>(fp16_, &context_, policy2, ConvolutionPolicyMap.data()));
    policy_ = {policy1, policy2, map};
    return;
  }
  // No meta-commands here: the existing ones were created for 3x3 convolutions, and this filter is
  // 1x1.
  auto* conv = Push(std::make_unique<ConvLayer>(
      fp16_, nullptr, nullptr, &context_, tower,
      ConvLayerSpec{.C = P, .filter_size = 1, .Cin = F, .use_bias = true, .relu = true}));
  conv->LoadWeights(weights.policy.weights, weights.policy.biases);
  auto* fc = Push(std::make_unique<FCLayer>(fp16_, &context_, conv,
                                            FCLayerSpec{.C = kPaddedPolicyOutputs, .bias = true}));
  // Each output has one weight per channel and square. With P = 32 a row has 2048 weights, and the
  // six added rows are 12288 zeros. Their biases are zero too, so the extra outputs come out as 0
  // and are never copied to the host.
  fc->LoadWeights(PadRows(weights.ip_pol_w, P * 64, kPaddedPolicyOutputs),
                  Padded(weights.ip_pol_b, kPaddedPolicyOutputs));
  policy_ = {conv, fc};
}

std::vector<const BaseLayer*> DxNetwork::BuildVectorHead(
    const BaseLayer* tower, const FloatWeights::ConvBlock& conv_weights,
    const std::vector<float>& w1, const std::vector<float>& b1, const std::vector<float>& w2,
    const std::vector<float>& b2, HeadActivation last) {
  // Layer widths come from the bias vectors, so the same code builds the value head and the
  // moves-left head from their own weights.
  const int channels = static_cast<int>(conv_weights.biases.size());
  const int hidden = static_cast<int>(b1.size());
  auto* conv = Push(std::make_unique<ConvLayer>(
      fp16_, nullptr, nullptr, &context_, tower,
      ConvLayerSpec{
          .C = channels, .filter_size = 1, .Cin = tower->C(), .use_bias = true, .relu = true}));
  conv->LoadWeights(conv_weights.weights, conv_weights.biases);
  auto* fc1 = Push(std::make_unique<FCLayer>(fp16_, &context_, conv,
                                             FCLayerSpec{.C = hidden, .bias = true, .relu = true}));
  fc1->LoadWeights(w1, b1);
  // `last` selects at most one activation. If it is neither ReLU nor tanh, the raw outputs leave
  // the layer, as ReadBack's softmax needs for WDL.
  auto* fc2 = Push(std::make_unique<FCLayer>(fp16_, &context_, fc1,
                                             FCLayerSpec{.C = kPaddedValueOutputs,
                                                         .bias = true,
                                                         .relu = last == HeadActivation::kRelu,
                                                         .tanh = last == HeadActivation::kTanh}));
  fc2->LoadWeights(PadRows(w2, hidden, kPaddedValueOutputs), Padded(b2, kPaddedValueOutputs));
  return {conv, fc1, fc2};
}

// Each scratch tensor holds the largest intermediate of the largest batch an
// evaluation takes: the transformed input and products of every 3x3
// convolution (ceil4 samples), and the outputs and fully connected inputs of
// every layer (ceil8 samples, as the meta-command variants and the products
// of the fully connected layers run).
void DxNetwork::AllocateScratch() {
  // Forward refuses batches above kMaxEvaluationBatch, so a larger max_batch does not need larger
  // tensors.
  const int largest = std::min(max_batch_, kMaxEvaluationBatch);
  const int rows = RoundUp(largest, 8);
  // The starting value is the expanded input: 64 squares for each plane of each sample. Record
  // writes it to the first tensor before any layer runs.
  uint64_t elements = static_cast<uint64_t>(rows) * kInputPlanes * 64;
  for (const auto& layer : layers_) {
    // OutputBytes depends on the precision, so it is divided back into elements; the final size is
    // multiplied by the same 2 or 4.
    elements = std::max<uint64_t>(elements, layer->OutputBytes(rows) / (fp16_ ? 2 : 4));
    if (const auto* conv = dynamic_cast<const ConvLayer*>(layer.get())) {
      // A convolution without an input layer is the first one and reads the input planes. Both
      // sides of the transform are measured because input and output channel counts can differ.
      const int inputs = conv->input() ? conv->input()->C() : kInputPlanes;
      elements = std::max(elements, ConvLayer::TransformedElements(largest, inputs));
      elements = std::max(elements, ConvLayer::TransformedElements(largest, conv->C()));
    }
  }
  // All tensors get the same size, which lets Record put any intermediate into any of them.
  for (DxBuffer& tensor : tensors_) {
    tensor = context_.CreateBuffer(static_cast<int64_t>(elements * (fp16_ ? 2 : 4)),
                                   HeapKind::kDefault, fp16_);
  }
}

DxNetwork::~DxNetwork() {
  try {
    // The GPU may still be using buffers and meta-commands that the members own, so it has to
    // finish before they are released. The exception is caught because it must not leave a
    // destructor.
    context_.FlushAndWait();
  } catch (const Exception&) {
    // A removed device: nothing runs any more, so releasing is safe.
  }
}

std::unique_ptr<NetworkComputation> DxNetwork::CreateComputation() {
  return std::make_unique<DxNetworkComputation>(this);
}

std::unique_ptr<DxInputsOutputs> DxNetwork::AcquireInputsOutputs() {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  // The pool grows on demand to the largest number of computations alive at once. Creation happens
  // under the lock, so other callers wait for it.
  if (pool_.empty()) {
    return std::make_unique<DxInputsOutputs>(max_batch_, context_, wdl_, moves_left_, conv_policy_,
                                             fp16_);
  }
  std::unique_ptr<DxInputsOutputs> io = std::move(pool_.front());
  pool_.pop_front();
  return io;
}

void DxNetwork::ReleaseInputsOutputs(std::unique_ptr<DxInputsOutputs> io) {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  pool_.push_back(std::move(io));
}

// Records the whole network. T2 holds the tower's output from the last block on, and no head
// writes to it, because each head starts from it again. T0 and T1 carry values between
// neighbouring layers, and T1 and T3 are also offered to every layer as working space, so nothing
// may be kept in them for longer.
void DxNetwork::Record(DxInputsOutputs& io, int N) {
  ID3D12GraphicsCommandList4* list = io.list.get();
  const ShaderWrapper& shaders = context_.shaders();
  DxBuffer& T0 = tensors_[0];
  DxBuffer& T1 = tensors_[1];
  DxBuffer& T2 = tensors_[2];
  DxBuffer& T3 = tensors_[3];
  const DxBuffer none;

  shaders.Use(list, fp16_ ? kExpandPlanesFp16 : kExpandPlanesFp32);
  list->SetComputeRootUnorderedAccessView(ShaderWrapper::kRootUavFirst + 0, T0.gpu_address);
  list->SetComputeRootUnorderedAccessView(ShaderWrapper::kRootUavFirst + 1, io.masks.gpu_address);
  list->SetComputeRootUnorderedAccessView(ShaderWrapper::kRootUavFirst + 2, io.values.gpu_address);
  ShaderWrapper::SetConstants(
      list, {static_cast<uint32_t>(N * kInputPlanes), static_cast<uint32_t>(kInputPlanes)});
  // One thread group per 256 values, that is four planes of 64 squares, rounded up so that a
  // remainder still gets a group.
  list->Dispatch(DivUp(static_cast<uint64_t>(N) * kInputPlanes * 64, 256), 1, 1);
  context_.UavBarrier(list);

  auto eval = [&](const BaseLayer* layer, const DxBuffer& out, const DxBuffer& in,
                  const DxBuffer& skip, bool barrier = true) {
    layer->Eval(N, out, in, skip, T1, T3, list);
    // Without the barrier the next dispatch could read `out` before it is fully written, or
    // overwrite a tensor that is still being read.
    if (barrier) context_.UavBarrier(list);
  };

  eval(input_conv_, T2, T0, none);
  for (size_t i = 0; i < residual_.size(); i += 2) {
    eval(residual_[i], T0, T2, none);
    // T2 is both skip input and output: the block computes T0 from T2, then replaces T2 with the
    // second convolution of T0 plus the old T2. The result is thus in T2 after every block.
    eval(residual_[i + 1], T2, T0, T2);
  }
  if (conv_policy_) {
    eval(policy_[0], T0, T2, none);
    eval(policy_[1], T1, T0, none);
    eval(policy_[2], io.policy_out, T1, none);
  } else {
    eval(policy_[0], T0, T2, none);
    eval(policy_[1], io.policy_out, T0, none);
  }
  eval(value_[0], T0, T2, none);
  eval(value_[1], T1, T0, none);
  // The barrier can be left out only if this is the last dispatch. With a moves-left head
  // following, it is needed because that head reuses T1, which this layer reads.
  eval(value_[2], io.value_out, T1, none, !moves_left_);
  if (moves_left_) {
    eval(mlh_[0], T0, T2, none);
    eval(mlh_[1], T1, T0, none);
    eval(mlh_[2], io.mlh_out, T1, none, false);
  }
}

void DxNetwork::Forward(DxInputsOutputs& io, int N) {
  // Checked before the list is touched, so a refused batch leaves its state as it was.
  if (N > kMaxEvaluationBatch) throw Exception("Unsupported batch size: " + std::to_string(N));
  // A freshly created list is already open and must not be reset; needs_reset tells the two cases
  // apart.
  context_.ResetCommandList(io.list.get(), io.allocator.get(), io.needs_reset);
  try {
    Record(io, N);
  } catch (...) {
    // Leave the list closed, so the next evaluation can reset it.
    io.list->Close();
    io.needs_reset = true;
    throw;
  }
  // Set before submission, so the next evaluation resets the list even if submitting or waiting
  // throws.
  io.needs_reset = true;
  // Blocks until the GPU is done. ReadBack reads the mapped outputs right after, and the allocator
  // may not be reset while its commands are still running.
  context_.WaitFor(context_.Submit(io.list.get()));
  ReadBack(io, N);
}

void DxNetwork::ReadBack(DxInputsOutputs& io, int N) const {
  if (fp16_) {
    CopyOutputs<uint16_t>(io, N, wdl_ ? 3 : 1, conv_policy_, moves_left_);
  } else {
    CopyOutputs<float>(io, N, wdl_ ? 3 : 1, conv_policy_, moves_left_);
  }
  if (wdl_) {
    // The largest logit is taken out before exponentiation: no overflow.
    for (int n = 0; n < N; ++n) WdlSoftmax(&io.value[3 * n], &io.value[3 * n]);
  }
}

DxNetworkComputation::DxNetworkComputation(DxNetwork* network)
    : io_(network->AcquireInputsOutputs()),
      wdl_(network->wdl()),
      moves_left_(network->moves_left()),
      network_(network) {}

// Hands the buffers back for reuse, so the network has to outlive its computations.
DxNetworkComputation::~DxNetworkComputation() { network_->ReleaseInputsOutputs(std::move(io_)); }

void DxNetworkComputation::PushInput(EncodedPlanes&& input) {
  // Comes before the writes, as the mapped buffers have room for exactly max_batch samples.
  if (count_ >= network_->max_batch()) {
    throw Exception("The dx12 backend takes at most " + std::to_string(network_->max_batch()) +
                    " positions in one batch (max_batch).");
  }
  for (int j = 0; j < kInputPlanes; ++j) {
    // Samples lie one after another, kInputPlanes entries each, so the third position (count_ = 2)
    // starts at 2 * kInputPlanes. The expansion shader relies on this layout.
    static_cast<uint64_t*>(io_->mapped_masks.data)[count_ * kInputPlanes + j] = input[j].mask;
    static_cast<float*>(io_->mapped_values.data)[count_ * kInputPlanes + j] = input[j].value;
  }
  ++count_;
}

void DxNetworkComputation::Evaluate() {
  // An empty batch records and submits nothing.
  if (count_ == 0) return;
  network_->Forward(*io_, count_);
}

BatchOutputs DxNetworkComputation::Outputs() const {
  // io_->policy is a bare pointer, so its length is passed along. It covers max_batch rows; only
  // the first count_ of them belong to this batch.
  const size_t policies = static_cast<size_t>(network_->max_batch()) * kPolicyOutputs;
  return {io_->value, {io_->policy, policies}, io_->moves_left, wdl_, moves_left_};
}

float DxNetworkComputation::QValue(int sample) const { return Outputs().Q(sample); }
float DxNetworkComputation::DValue(int sample) const { return Outputs().D(sample); }
float DxNetworkComputation::PValue(int sample, int move_index) const {
  return Outputs().P(sample, move_index);
}
float DxNetworkComputation::MValue(int sample) const { return Outputs().M(sample); }

std::unique_ptr<Network> CreateDx12Backend(const DxRuntimeLoader& loader,
                                           const std::shared_ptr<const NetworkDescription>& network,
                                           const OptionsDict& options) {
  // Both checks come before loader() is called, so a missing or unsupported network is refused
  // without loading the runtime.
  if (!network) throw Exception("The dx12 backend requires a network file.");
  RequireFormats(network->format(), kHeadFormatNetworks, "the dx12");
  return std::make_unique<DxNetwork>(loader(), *network, options);
}

}  // namespace vantal::dx_backend
