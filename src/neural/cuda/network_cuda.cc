/*
 * Builds the network from Winograd, 1x1 convolution and dense layers and supplies its forward
 * pass, for float and __half. The constructor works in a fixed order: it settles the options,
 * selects the device, sizes and allocates scratch, loads the layers through that scratch, and
 * sizes the activation buffers from the layers it has built. BuildLayers chains the layers from
 * the input convolution through the tower to the heads, each built on the layer it reads.
 * RunForward walks the tower in that same order, so the two must agree on how many layers a block
 * has.
 */
#include "neural/cuda/network_cuda.h"

#include <algorithm>
#include <type_traits>

#include "neural/cuda/gpu_info.h"
#include "neural/shared/wdl_softmax.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/optionsdict.h"

namespace vantal::cudnn_backend {
namespace {

template <class T>
const char* BackendName() {
  return std::is_same_v<T, float> ? "cuda" : "cuda-fp16";
}

}  // namespace

// Win and loss come from the softmax and the draw is derived from them, so the three values sum to
// one up to rounding. Logits 0, 0, 0 give 1/3 for win and loss, and the draw becomes 1 - 1/3 - 1/3
// = 1/3. With zero positions the array is left untouched.
void NormalizeWdl(float* values, int positions) {
  for (int i = 0; i < positions; ++i) {
    float* v = values + 3 * i;
    WdlSoftmax(v, v);
    v[1] = 1.0f - v[0] - v[2];
  }
}

template <class T>
CudaNetwork<T>::CudaNetwork(const NetworkDescription& network, const OptionsDict& options)
    : GpuNetwork<T>(network, options, BackendName<T>(), "CUDA") {
  const FloatWeights& weights = network.weights();
  const int filters = static_cast<int>(weights.input.biases.size());
  num_blocks_ = static_cast<int>(weights.residual.size());
  const int policy_channels = static_cast<int>(weights.policy.biases.size());
  // This is just the default: a half network of 384 filters fuses, one of 385 does not. An option
  // set explicitly replaces it in either direction, for float as well.
  use_res_block_fusing_ = std::is_same_v<T, __half> && filters <= 384;
  if (!options.LeftAtDefault("res_block_fusing")) {
    use_res_block_fusing_ = options.ReadBool("res_block_fusing");
  }
  // Without residual blocks there is nothing to fuse, and the input
  // convolution must write where the heads read.
  if (num_blocks_ == 0) use_res_block_fusing_ = false;

  LogCudaRuntimeVersion();
  LogCudaDriverVersion();
  int device_count = 0;
  ReportCUDAErrors(cudaGetDeviceCount(&device_count));
  if (gpu_id_ >= device_count) throw Exception("Invalid GPU Id: " + std::to_string(gpu_id_));
  const GpuInfo info = QueryGpuInfo(gpu_id_);
  LogGpuInfo(info);
  if (std::is_same_v<T, float>) LogFp16Advice(info, "cuda-fp16");
  // The current device is a property of the calling thread, and device allocations and the cuBLAS
  // handle belong to the device current when they are made. The selection must therefore come
  // before the handle, the scratch and the layers.
  ReportCUDAErrors(cudaSetDevice(gpu_id_));
  cublas_ = std::make_unique<CublasHandle>();
  if constexpr (std::is_same_v<T, __half>) {
    if (!SupportsFp16(info.major, info.minor)) throw Exception("Your GPU doesn't support FP16");
    if (HasTensorCores(info.major, info.name)) {
      ReportCUBLASErrors(cublasSetMathMode(cublas_->get(), CUBLAS_TENSOR_OP_MATH));
    }
  }
  // Each 3x3 filter becomes 6 x 6 = 36 values in the Winograd domain, and a block has two
  // convolutions, hence 8 * 9 = 72 per filter pair. For 20 blocks of 256 filters in half that is
  // 20 * 72 * 65536 * 2 = 188,743,680 bytes. Computing in double keeps the product from
  // overflowing int.
  const double tower_filter_bytes =
      static_cast<double>(num_blocks_) * 8 * 9 * filters * filters * sizeof(T);
  if (tower_filter_bytes > 0.4 * static_cast<double>(info.total_memory)) {
    CERR << "WARNING: Low GPU video memory. You may run into OOM errors. Try using a smaller "
            "network.";
  }
  const bool extended_gemm = info.major >= 5;

  // Room for two Winograd-transformed tensors of the widest convolution
  // (the input convolution reads 112 channels), and for staging the largest
  // weights while loading.
  const int widest = std::max({kInputPlanes, filters, policy_channels});
  size_t scratch_bytes = std::max<size_t>(
      kMinScratchBytes, 3 * 9 * static_cast<size_t>(filters) * filters * sizeof(T));
  // The 8 x 8 board splits into four 4 x 4 tiles of 36 transformed values each, so a channel grows
  // from 64 values to 64 * 9 / 4 = 144. With max_batch_ 1024, 256 channels and half, two tensors
  // take 2 * 1024 * 256 * 144 * 2 = 150,994,944 bytes, more than the 128 MiB floor.
  scratch_bytes = std::max(scratch_bytes,
                           2 * static_cast<size_t>(max_batch_) * widest * 64 * 9 / 4 * sizeof(T));
  scratch_bytes = std::max(scratch_bytes, ScratchForLoading<T>(filters, kInputPlanes));
  scratch_bytes = std::max(scratch_bytes, ScratchForLoading<T>(filters, filters));
  scratch_bytes = std::max(scratch_bytes, ScratchForLoading<T>(policy_channels, filters));
  // Dense weights are counted as floats even for a half network, because the host values are
  // staged at full width before conversion. An empty weight vector adds nothing.
  for (size_t dense :
       {weights.ip_pol_w.size(), weights.ip1_val_w.size(), weights.ip1_mlh_w.size()}) {
    scratch_bytes = std::max(scratch_bytes, dense * sizeof(float));
  }
  scratch_ = DeviceArray<char>(scratch_bytes);

  BuildLayers(weights, extended_gemm, policy_channels);

  size_t tensor_bytes = static_cast<size_t>(max_batch_) * kInputPlanes * 64 * sizeof(T);
  tensor_bytes = std::max(tensor_bytes, this->LargestLayerOutput());
  // Fused blocks hand over activations in the Winograd domain, 144 values per channel instead of
  // 64, which OutputBytes does not count. The scratch size already covers two such tensors, so it
  // is enough for one activation buffer.
  if (use_res_block_fusing_) tensor_bytes = std::max(tensor_bytes, scratch_bytes);
  this->AllocateActivations(tensor_bytes);
}

template <class T>
void CudaNetwork<T>::BuildLayers(const FloatWeights& w, bool extended_gemm, int policy_channels) {
  const int filters = static_cast<int>(w.input.biases.size());
  void* scratch = scratch_.get();
  {
    auto input = std::make_unique<FusedWinogradConvSELayer<T>>(
        nullptr, FusedWinogradConvSpec{.channels = filters,
                                       .input_channels = kInputPlanes,
                                       .relu = true,
                                       .bias = true,
                                       .use_gemm_ex = extended_gemm});
    input->LoadWeights(w.input.weights.data(), w.input.biases.data(), scratch);
    input_conv_ = Add(std::move(input));
  }
  BaseLayer<T>* last = input_conv_;
  for (int i = 0; i < num_blocks_; ++i) {
    // A tower of one block gets both the first and the last flag, so that block reads and writes
    // ordinary activations. The flags depend on position alone, which is why blocks must be added
    // in the order they run.
    this->AddWinogradBlock(last, w.residual[i], use_res_block_fusing_, i == 0, i == num_blocks_ - 1,
                           extended_gemm, tower_);
    last = tower_.back();
  }
  BaseLayer<T>* const tower_last = last;

  if (conv_policy_) {
    auto policy1 = std::make_unique<FusedWinogradConvSELayer<T>>(
        tower_last, FusedWinogradConvSpec{.channels = filters,
                                          .input_channels = filters,
                                          .relu = true,
                                          .bias = true,
                                          .use_gemm_ex = extended_gemm});
    policy1->LoadWeights(w.policy1.weights.data(), w.policy1.biases.data(), scratch);
    policy_head_.push_back(Add(std::move(policy1)));
    // Neither ReLU nor a skip input is set here, so policy values can be negative. This is the
    // (0,0,1,0) combination the Winograd layer supports.
    auto policy = std::make_unique<FusedWinogradConvSELayer<T>>(
        policy_head_.back(), FusedWinogradConvSpec{.channels = policy_channels,
                                                   .input_channels = filters,
                                                   .bias = true,
                                                   .use_gemm_ex = extended_gemm});
    policy->LoadWeights(w.policy.weights.data(), w.policy.biases.data(), scratch);
    policy_head_.push_back(Add(std::move(policy)));
  } else {
    auto conv =
        std::make_unique<Conv1Layer<T>>(tower_last, Conv1LayerSpec{.channels = policy_channels,
                                                                   .input_channels = filters,
                                                                   .relu = true,
                                                                   .bias = true,
                                                                   .use_gemm_ex = extended_gemm});
    conv->LoadWeights(w.policy.weights.data(), w.policy.biases.data(), scratch);
    policy_head_.push_back(Add(std::move(conv)));
  }
  this->AddPolicyOutput(w);

  // Value head: tanh on its single output, or three raw WDL outputs.
  AddVectorHead(tower_last, w.value, w.ip1_val_w, w.ip1_val_b, w.ip2_val_w, w.ip2_val_b,
                ValueHeadActivation(has_wdl_), extended_gemm, value_head_);
  // Moves-left head: one output, never negative.
  if (has_moves_left_) {
    AddVectorHead(tower_last, w.mlh, w.ip1_mlh_w, w.ip1_mlh_b, w.ip2_mlh_w, w.ip2_mlh_b,
                  HeadActivation::kRelu, extended_gemm, moves_left_head_);
  }
}

template <class T>
void CudaNetwork<T>::AddVectorHead(BaseLayer<T>* tower_last, const FloatWeights::ConvBlock& conv,
                                   const std::vector<float>& w1, const std::vector<float>& b1,
                                   const std::vector<float>& w2, const std::vector<float>& b2,
                                   HeadActivation last, bool extended_gemm,
                                   std::vector<BaseLayer<T>*>& head) {
  auto conv1 = std::make_unique<Conv1Layer<T>>(
      tower_last, Conv1LayerSpec{.channels = static_cast<int>(conv.biases.size()),
                                 .input_channels = tower_last->GetC(),
                                 .relu = true,
                                 .bias = true,
                                 .use_gemm_ex = extended_gemm});
  conv1->LoadWeights(conv.weights.data(), conv.biases.data(), scratch_.get());
  head.push_back(this->Add(std::move(conv1)));
  this->AddDenseLayers(w1, b1, w2, b2, last, head);
}

template <class T>
void CudaNetwork<T>::RunForward(InputsOutputs& io, int N) {
  this->RunPass(io, N, false, nullptr, [&](const auto& eval, T* t0, T* t1, T* t2) {
    if (use_res_block_fusing_) {
      eval(input_conv_, t1, t0);
      // Every block gets the same pair of buffers because a fused block finds its predecessor's
      // transformed output in its own output buffer, t2, and the untransformed activations in t1.
      // Alternating the buffers would break both. The last block leaves ordinary output in t2.
      for (BaseLayer<T>* block : tower_) eval(block, t2, t1);
    } else {
      eval(input_conv_, t2, t0);
      for (size_t i = 0; i < tower_.size(); i += 2) {
        // The first convolution reads t2 and writes t0, so the block's input survives in t2; the
        // second adds it as the residual and overwrites it with the block's output. The input
        // planes in t0 are gone after the first block, which is fine as the input convolution has
        // already read them. Stepping by two relies on each unfused block having added exactly two
        // layers.
        eval(tower_[i], t0, t2);
        eval(tower_[i + 1], t2, t0, t2);
      }
    }
  });
  // After the lock: these buffers are the calling computation's alone.
  if (has_wdl_) NormalizeWdl(io.value.host(), N);
}

// The member templates are defined in this source file, so these instantiations are what other
// translation units link against. Another element type would need its own line here.
template class CudaNetwork<float>;
template class CudaNetwork<__half>;

std::unique_ptr<Network> CreateCudaBackend(const NetworkPointer& network,
                                           const OptionsDict& options) {
  return CreateGpuNetwork<CudaNetwork<float>>(network, options, "cuda", "the CUDA");
}

std::unique_ptr<Network> CreateCudaFp16Backend(const NetworkPointer& network,
                                               const OptionsDict& options) {
  return CreateGpuNetwork<CudaNetwork<__half>>(network, options, "cuda-fp16", "the CUDA");
}

std::unique_ptr<Network> CreateCudaAutoBackend(const NetworkPointer& network,
                                               const OptionsDict& options) {
  return CreateByDevicePrecision(network, options, {"cuda-fp16", CreateCudaFp16Backend},
                                 {"cuda", CreateCudaBackend});
}

}  // namespace vantal::cudnn_backend
