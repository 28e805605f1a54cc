/*
 * Builds the network on cuDNN convolutions, with the option of the backend's own Winograd layers
 * for the tower, and supplies its forward pass. The constructor picks the code paths from the
 * device, the runtime version, the network's size and the options, and turns them into one block
 * form for the whole tower. Scratch is allocated before BuildLayers, which loads weights through
 * it, and activations after, since their size depends on the layers. Building moves tower_last_
 * forward block by block, and the heads then attach to where it stops. RunForward tells the kinds
 * of block apart by the block form and by the number of layers in each.
 */
#include "neural/cuda/network_cudnn.h"

#include <algorithm>
#include <type_traits>

#include "neural/cuda/cudnn_common.h"
#include "neural/cuda/cudnn_layers.h"
#include "neural/cuda/gpu_info.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/optionsdict.h"

namespace vantal::cudnn_backend {
namespace {

template <class T>
const char* BackendName() {
  return std::is_same_v<T, float> ? "cudnn" : "cudnn-fp16";
}

// The most bytes one layer stages in scratch while its weights load: the
// filters of a convolution (as floats, for the half conversion), the
// Winograd layers' transform input, a dense layer's weights.
template <class T>
size_t LoadingBytes(const FloatWeights& w, bool custom_winograd) {
  const size_t filters = w.input.biases.size();
  // The last term, filters * filters * 9, is the weight count of one 3x3 tower convolution. Layers
  // load one after another through the same scratch, so the largest counts and not the sum.
  size_t floats =
      std::max({w.input.weights.size(), w.policy1.weights.size(), w.policy.weights.size(),
                w.ip_pol_w.size(), w.ip1_val_w.size(), w.ip1_mlh_w.size(), filters * filters * 9});
  size_t bytes = floats * sizeof(float);
  if (custom_winograd) {
    const int channels = static_cast<int>(filters);
    // Winograd staging can exceed the plain float copy even in half. For 256 filters it takes (45
    // * 65536 + 4 * 256) * 2 = 5,900,288 bytes, against 65536 * 9 * 4 = 2,359,296 for one tower
    // convolution's filters. The input and policy convolutions are cuDNN layers here, so the
    // tower's shape is the one that matters.
    bytes = std::max(bytes, ScratchForLoading<T>(channels, channels));
  }
  return bytes;
}

}  // namespace

template <class T>
CudnnNetwork<T>::CudnnNetwork(const NetworkDescription& network, const OptionsDict& options)
    : GpuNetwork<T>(network, options, BackendName<T>(), "cuDNN") {
  constexpr bool kHalf = std::is_same_v<T, __half>;
  const FloatWeights& weights = network.weights();
  const int filters = static_cast<int>(weights.input.biases.size());
  const int blocks = static_cast<int>(weights.residual.size());

  const int runtime_version = LogCudaRuntimeVersion();
  LogCudnnVersion();
  LogCudaDriverVersion();
  int device_count = 0;
  ReportCUDAErrors(cudaGetDeviceCount(&device_count));
  if (gpu_id_ >= device_count) throw Exception("Invalid GPU Id: " + std::to_string(gpu_id_));
  const GpuInfo info = QueryGpuInfo(gpu_id_);
  LogGpuInfo(info);
  if (CudnnTooOldForDevice(cudnnGetVersion(), info.major, info.minor)) {
    CERR << "WARNING: CUDNN version 7.3.1 or newer is better for this GPU.";
  }
  if (!kHalf) LogFp16Advice(info, "cudnn-fp16");
  ReportCUDAErrors(cudaSetDevice(gpu_id_));
  // Both handles bind to the device current on this thread, so they must follow cudaSetDevice. The
  // cuDNN handle is also needed further down to size the convolution workspace.
  cudnn_ = std::make_unique<CudnnHandle>();
  cublas_ = std::make_unique<CublasHandle>();
  if (kHalf && !SupportsFp16(info.major, info.minor)) {
    throw Exception("Your GPU doesn't support FP16");
  }
  paths_ = ChooseCudnnPaths(kHalf, info, runtime_version, filters, blocks, options);
  if (paths_.tensor_cores) {
    ReportCUBLASErrors(cublasSetMathMode(cublas_->get(), CUBLAS_TENSOR_OP_MATH));
  }
  for (const std::string& warning : paths_.warnings) CERR << warning;
  // Fusing selects a block form just when the custom Winograd layers are chosen. Without them
  // block_form_ keeps its initial value.
  if (paths_.custom_winograd) {
    block_form_ = paths_.res_block_fusing ? BlockForm::kFused : BlockForm::kWinograd;
  }
  const bool extended_gemm = info.major >= 5;

  const TowerBytes tower = TowerBytesOf(filters, blocks, sizeof(T));
  const int policy_conv = conv_policy_ ? static_cast<int>(weights.policy.biases.size()) : 0;
  // Sized for max_batch_, the largest pass, because the layers allocate nothing in Eval and must
  // find all their working memory in scratch.
  const size_t workspace = ConvolutionWorkspaceBytes(cudnn_->get(), kHalf, paths_.nhwc, max_batch_,
                                                     WorkspaceChannels(filters, policy_conv));
  const size_t transformed = TransformedTensorBytes(max_batch_, filters, sizeof(T));
  scratch_ =
      DeviceArray<char>(CudnnScratchBytes(workspace, tower, transformed, paths_.custom_winograd,
                                          LoadingBytes<T>(weights, paths_.custom_winograd)));

  BuildLayers(weights, extended_gemm);

  // LargestLayerOutput depends on the layers, so this call has to come after BuildLayers. Fusing
  // matters to the size because t1 and t2 then carry Winograd-domain tensors, which are larger
  // than any plain output of the same width.
  this->AllocateActivations(CudnnActivationBytes(max_batch_, sizeof(T), this->LargestLayerOutput(),
                                                 transformed, paths_.res_block_fusing));
}

template <class T>
void CudnnNetwork<T>::BuildLayers(const FloatWeights& w, bool extended_gemm) {
  const int filters = static_cast<int>(w.input.biases.size());
  void* scratch = scratch_.get();
  // The first layer has no input layer to copy the memory layout from, so it is given the flag
  // directly. Later layers take the layout from the layer they are built on, which keeps the
  // network consistent.
  auto input = std::make_unique<ConvLayer<T>>(
      paths_.nhwc,
      ConvLayerSpec{
          .channels = filters, .input_channels = kInputPlanes, .relu = true, .bias = true});
  input->LoadWeights(w.input.weights.data(), w.input.biases.data(), scratch);
  // Starting tower_last_ at the input convolution gives the first block its input, and lets the
  // heads read that convolution directly when there are no residual blocks.
  input_conv_ = tower_last_ = Add(std::move(input));
  for (size_t b = 0; b < w.residual.size(); ++b) {
    AddTowerBlock(w.residual[b], b == 0, b + 1 == w.residual.size(), extended_gemm);
  }

  const int policy_channels = static_cast<int>(w.policy.biases.size());
  if (conv_policy_) {
    auto policy1 = std::make_unique<ConvLayer<T>>(
        tower_last_,
        ConvLayerSpec{.channels = filters, .input_channels = filters, .relu = true, .bias = true});
    policy1->LoadWeights(w.policy1.weights.data(), w.policy1.biases.data(), scratch);
    policy_head_.push_back(Add(std::move(policy1)));
    auto policy = std::make_unique<ConvLayer<T>>(
        policy_head_.back(),
        ConvLayerSpec{.channels = policy_channels, .input_channels = filters, .bias = true});
    policy->LoadWeights(w.policy.weights.data(), w.policy.biases.data(), scratch);
    policy_head_.push_back(Add(std::move(policy)));
  } else {
    auto conv =
        std::make_unique<ConvLayer<T>>(tower_last_, ConvLayerSpec{.channels = policy_channels,
                                                                  .filter_size = 1,
                                                                  .input_channels = filters,
                                                                  .relu = true,
                                                                  .bias = true});
    conv->LoadWeights(w.policy.weights.data(), w.policy.biases.data(), scratch);
    policy_head_.push_back(Add(std::move(conv)));
  }
  this->AddPolicyOutput(w);

  // Value head: tanh on its single output, or the WDL softmax.
  AddVectorHead(w.value, w.ip1_val_w, w.ip1_val_b, w.ip2_val_w, w.ip2_val_b,
                ValueHeadActivation(has_wdl_), value_head_);
  // The softmax runs on the device as one more layer of the head, so RunForward needs no
  // normalisation on the host. It must be appended last, after the dense layers that produce the
  // raw outputs.
  if (has_wdl_) value_head_.push_back(Add(std::make_unique<SoftMaxLayer<T>>(value_head_.back())));
  // Moves-left head: one output, never negative.
  if (has_moves_left_) {
    AddVectorHead(w.mlh, w.ip1_mlh_w, w.ip1_mlh_b, w.ip2_mlh_w, w.ip2_mlh_b, HeadActivation::kRelu,
                  moves_left_head_);
  }
}

// Each block follows its own SE flag, whatever the other blocks have.
template <class T>
void CudnnNetwork<T>::AddTowerBlock(const FloatWeights::Residual& res, bool first, bool last,
                                    bool extended_gemm) {
  void* scratch = scratch_.get();
  const int filters = tower_last_->GetC();
  const int se_k = res.has_se ? static_cast<int>(res.se.b1.size()) : 0;
  // The reference stays valid through the function because nothing else is appended to tower_
  // before it returns. A fused block puts one layer in it, a Winograd block two, and a cuDNN block
  // two or three.
  std::vector<BaseLayer<T>*>& layers = tower_.emplace_back();
  switch (block_form_) {
    case BlockForm::kFused:
    case BlockForm::kWinograd:
      this->AddWinogradBlock(tower_last_, res, block_form_ == BlockForm::kFused, first, last,
                             extended_gemm, layers);
      break;
    case BlockForm::kCudnn: {
      auto conv1 = std::make_unique<ConvLayer<T>>(
          tower_last_,
          ConvLayerSpec{
              .channels = filters, .input_channels = filters, .relu = true, .bias = true});
      conv1->LoadWeights(res.conv1.weights.data(), res.conv1.biases.data(), scratch);
      layers.push_back(Add(std::move(conv1)));
      // With an SE unit the convolution's bias goes into the unit.
      auto conv2 =
          std::make_unique<ConvLayer<T>>(layers.back(), ConvLayerSpec{.channels = filters,
                                                                      .input_channels = filters,
                                                                      .relu = !res.has_se,
                                                                      .bias = !res.has_se});
      // With an SE unit this convolution has neither bias nor ReLU: the unit adds the bias before
      // taking channel means, and applies ReLU after scaling and adding the residual. Passing null
      // here and the same biases to the unit below applies them once.
      conv2->LoadWeights(res.conv2.weights.data(), res.has_se ? nullptr : res.conv2.biases.data(),
                         scratch);
      layers.push_back(Add(std::move(conv2)));
      if (res.has_se) {
        auto se = std::make_unique<SELayer<T>>(layers.back(), se_k);
        se->LoadWeights(res.se.w1.data(), res.se.b1.data(), res.se.w2.data(), res.se.b2.data(),
                        res.conv2.biases.data(), scratch);
        layers.push_back(Add(std::move(se)));
      }
      break;
    }
  }
  // The next block, or the heads after the last one, builds on this layer.
  tower_last_ = layers.back();
}

// Attaches to tower_last_, so it must run after the whole tower is built. It leaves that pointer
// alone, which lets the value and moves-left heads read the same tower output. The convolution's
// width is its number of biases.
template <class T>
void CudnnNetwork<T>::AddVectorHead(const FloatWeights::ConvBlock& conv,
                                    const std::vector<float>& w1, const std::vector<float>& b1,
                                    const std::vector<float>& w2, const std::vector<float>& b2,
                                    HeadActivation last, std::vector<BaseLayer<T>*>& head) {
  auto conv1 = std::make_unique<ConvLayer<T>>(
      tower_last_, ConvLayerSpec{.channels = static_cast<int>(conv.biases.size()),
                                 .filter_size = 1,
                                 .input_channels = tower_last_->GetC(),
                                 .relu = true,
                                 .bias = true});
  conv1->LoadWeights(conv.weights.data(), conv.biases.data(), scratch_.get());
  head.push_back(Add(std::move(conv1)));
  this->AddDenseLayers(w1, b1, w2, b2, last, head);
}

// The thread destroying the network may have another device current, hence the selection here; the
// members are destroyed after this body has run. A failure is logged because an exception leaving
// a destructor would end the program.
template <class T>
CudnnNetwork<T>::~CudnnNetwork() {
  // The cuDNN handle goes before the shared members: on the network's device too.
  LogFailedRelease(cudaSetDevice(gpu_id_), "the network's device selection");
}

template <class T>
void CudnnNetwork<T>::RunForward(InputsOutputs& io, int N) {
  this->RunPass(io, N, paths_.nhwc, cudnn_->get(), [&](const auto& eval, T* t0, T* t1, T* t2) {
    if (block_form_ == BlockForm::kFused) {
      // The blocks keep the tower's activations between t1 and t2; the last
      // leaves its output in t2.
      eval(input_conv_, t1, t0);
      for (const auto& block : tower_) eval(block[0], t2, t1);
      // Leaves the lambda and not RunForward, so RunPass carries on with the rest of the pass.
      return;
    }
    eval(input_conv_, t2, t0);
    for (const auto& block : tower_) {
      eval(block[0], t0, t2);
      if (block.size() == 3) {  // cuDNN convolutions and an SE unit
        // The SE unit expects the residual in its output buffer, so the second convolution must
        // not write t2. The block runs t2 to t0, t0 to t1, then t1 to t2, where the unit combines
        // its result with the block input still held there.
        eval(block[1], t1, t0);
        eval(block[2], t2, t1, t2);
      } else {
        // Without a separate SE layer the second convolution takes the residual itself, reading it
        // from t2 and writing the block's output over it. Either way the output ends in t2, where
        // the next block looks for it.
        eval(block[1], t2, t0, t2);
      }
    }
  });
}

template class CudnnNetwork<float>;
template class CudnnNetwork<__half>;

std::unique_ptr<Network> CreateCudnnBackend(const NetworkPointer& network,
                                            const OptionsDict& options) {
  return CreateGpuNetwork<CudnnNetwork<float>>(network, options, "cudnn", "CuDNN");
}

std::unique_ptr<Network> CreateCudnnFp16Backend(const NetworkPointer& network,
                                                const OptionsDict& options) {
  return CreateGpuNetwork<CudnnNetwork<__half>>(network, options, "cudnn-fp16", "CuDNN");
}

std::unique_ptr<Network> CreateCudnnAutoBackend(const NetworkPointer& network,
                                                const OptionsDict& options) {
  return CreateByDevicePrecision(network, options, {"cudnn-fp16", CreateCudnnFp16Backend},
                                 {"cudnn", CreateCudnnBackend});
}

}  // namespace vantal::cudnn_backend
