#include "neural/cuda/network_cuda.h"

#include <algorithm>
#include <type_traits>

#include "neural/convolution_policy_map.h"
#include "neural/cuda/gpu_info.h"
#include "neural/cuda/head_runner.h"
#include "neural/cuda/kernels.h"
#include "neural/cuda/weights_check.h"
#include "neural/shared/wdl_softmax.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/optionsdict.h"

namespace vantal::cudnn_backend {
namespace {

constexpr size_t kMinScratchBytes = 128 << 20;
constexpr int kPolicyOutputs = 1858;

template <class T>
const char* BackendName() {
  return std::is_same_v<T, float> ? "cuda" : "cuda-fp16";
}

}  // namespace

void NormalizeWdl(float* values, int positions) {
  for (int i = 0; i < positions; ++i) {
    float* v = values + 3 * i;
    WdlSoftmax(v, v);
    v[1] = 1.0f - v[0] - v[2];
  }
}

template <class T>
template <class L>
L* CudaNetwork<T>::Add(std::unique_ptr<L> layer) {
  L* raw = layer.get();
  layers_.push_back(std::move(layer));
  return raw;
}

template <class T>
CudaNetwork<T>::CudaNetwork(const NetworkDescription& network, const OptionsDict& options) {
  const NetworkFormatFlags& format = network.format();
  capabilities_.input_format = format.input;
  capabilities_.mlh_format = format.moves_left;
  conv_policy_ = format.policy == 2;
  has_wdl_ = format.value == 2;
  gpu_id_ = options.GetIntOr("gpu", 0);
  max_batch_ = ReadMaxBatch(options, BackendName<T>());
  has_moves_left_ = format.moves_left == 1 && options.GetBoolOr("mlh", true);
  network.RequireLayers(has_moves_left_);
  RequireCudaShapes(network.dims(), "CUDA");
  const FloatWeights& weights = network.weights();
  const int filters = static_cast<int>(weights.input.biases.size());
  num_blocks_ = static_cast<int>(weights.residual.size());
  const int policy_channels = static_cast<int>(weights.policy.biases.size());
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
  ReportCUDAErrors(cudaSetDevice(gpu_id_));
  cublas_ = std::make_unique<CublasHandle>();
  if constexpr (std::is_same_v<T, __half>) {
    if (!SupportsFp16(info.major, info.minor)) throw Exception("Your GPU doesn't support FP16");
    if (HasTensorCores(info.major, info.name)) {
      ReportCUBLASErrors(cublasSetMathMode(cublas_->get(), CUBLAS_TENSOR_OP_MATH));
    }
  }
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
  const int widest = std::max({112, filters, policy_channels});
  size_t scratch_bytes = std::max<size_t>(
      kMinScratchBytes, 3 * 9 * static_cast<size_t>(filters) * filters * sizeof(T));
  scratch_bytes = std::max(scratch_bytes,
                           2 * static_cast<size_t>(max_batch_) * widest * 64 * 9 / 4 * sizeof(T));
  scratch_bytes = std::max(scratch_bytes, ScratchForLoading<T>(filters, 112));
  scratch_bytes = std::max(scratch_bytes, ScratchForLoading<T>(filters, filters));
  scratch_bytes = std::max(scratch_bytes, ScratchForLoading<T>(policy_channels, filters));
  for (size_t dense :
       {weights.ip_pol_w.size(), weights.ip1_val_w.size(), weights.ip1_mlh_w.size()}) {
    scratch_bytes = std::max(scratch_bytes, dense * sizeof(float));
  }
  scratch_ = DeviceArray<char>(scratch_bytes);

  BuildLayers(weights, extended_gemm, policy_channels);

  size_t tensor_bytes = static_cast<size_t>(max_batch_) * kInputPlanes * 64 * sizeof(T);
  for (const auto& layer : layers_)
    tensor_bytes = std::max(tensor_bytes, layer->OutputBytes(max_batch_));
  if (use_res_block_fusing_) tensor_bytes = std::max(tensor_bytes, scratch_bytes);
  for (DeviceArray<T>& tensor : tensors_) {
    tensor = DeviceArray<T>(tensor_bytes / sizeof(T));
    ReportCUDAErrors(cudaMemset(tensor.get(), 0, tensor.bytes()));
  }
  pool_ = std::make_unique<InputsOutputsPool>(max_batch_, has_wdl_, has_moves_left_);
}

template <class T>
void CudaNetwork<T>::BuildLayers(const FloatWeights& w, bool extended_gemm, int policy_channels) {
  const int filters = static_cast<int>(w.input.biases.size());
  void* scratch = scratch_.get();
  {
    auto input = std::make_unique<FusedWinogradConvSELayer<T>>(
        nullptr, filters, 8, 8, kInputPlanes, true, true, false, false, 0, extended_gemm);
    input->LoadWeights(w.input.weights.data(), w.input.biases.data(), scratch);
    input_conv_ = Add(std::move(input));
  }
  BaseLayer<T>* last = input_conv_;
  for (int i = 0; i < num_blocks_; ++i) {
    const FloatWeights::Residual& res = w.residual[i];
    const int se_k = res.has_se ? static_cast<int>(res.se.b1.size()) : 0;
    if (use_res_block_fusing_) {
      auto block = std::make_unique<ResidualBlock<T>>(last, filters, res.has_se, se_k,
                                                      extended_gemm, i == 0, i == num_blocks_ - 1);
      block->LoadWeights0(res.conv1.weights.data(), res.conv1.biases.data(), scratch);
      block->LoadWeights1(res.conv2.weights.data(), res.conv2.biases.data(), scratch);
      if (res.has_se) {
        block->LoadSEWeights(res.se.w1.data(), res.se.b1.data(), res.se.w2.data(), res.se.b2.data(),
                             scratch);
      }
      last = Add(std::move(block));
      tower_.push_back(last);
    } else {
      auto conv1 = std::make_unique<FusedWinogradConvSELayer<T>>(
          last, filters, 8, 8, filters, true, true, false, false, 0, extended_gemm);
      conv1->LoadWeights(res.conv1.weights.data(), res.conv1.biases.data(), scratch);
      last = Add(std::move(conv1));
      tower_.push_back(last);
      auto conv2 = std::make_unique<FusedWinogradConvSELayer<T>>(
          last, filters, 8, 8, filters, true, true, true, res.has_se, se_k, extended_gemm);
      conv2->LoadWeights(res.conv2.weights.data(), res.conv2.biases.data(), scratch);
      if (res.has_se) {
        conv2->LoadSEWeights(res.se.w1.data(), res.se.b1.data(), res.se.w2.data(), res.se.b2.data(),
                             scratch);
      }
      last = Add(std::move(conv2));
      tower_.push_back(last);
    }
  }
  BaseLayer<T>* const tower_last = last;

  if (conv_policy_) {
    auto policy1 = std::make_unique<FusedWinogradConvSELayer<T>>(
        tower_last, filters, 8, 8, filters, true, true, false, false, 0, extended_gemm);
    policy1->LoadWeights(w.policy1.weights.data(), w.policy1.biases.data(), scratch);
    policy_head_.push_back(Add(std::move(policy1)));
    auto policy = std::make_unique<FusedWinogradConvSELayer<T>>(
        policy_head_.back(), policy_channels, 8, 8, filters, false, true, false, false, 0,
        extended_gemm);
    policy->LoadWeights(w.policy.weights.data(), w.policy.biases.data(), scratch);
    policy_head_.push_back(Add(std::move(policy)));
    auto map =
        std::make_unique<PolicyMapLayer<T>>(policy_head_.back(), kPolicyOutputs, 1, 1, 73 * 64);
    map->LoadWeights(ConvolutionPolicyMap.data());
    policy_head_.push_back(Add(std::move(map)));
  } else {
    auto conv = std::make_unique<Conv1Layer<T>>(tower_last, policy_channels, 8, 8, filters, true,
                                                true, extended_gemm);
    conv->LoadWeights(w.policy.weights.data(), w.policy.biases.data(), scratch);
    policy_head_.push_back(Add(std::move(conv)));
    auto fc =
        std::make_unique<FCLayer<T>>(policy_head_.back(), kPolicyOutputs, 1, 1, false, true, false);
    fc->LoadWeights(w.ip_pol_w.data(), w.ip_pol_b.data(), scratch);
    policy_head_.push_back(Add(std::move(fc)));
  }

  // Value head: tanh on its single output, or three raw WDL outputs.
  AddVectorHead(tower_last, w.value, w.ip1_val_w, w.ip1_val_b, w.ip2_val_w, w.ip2_val_b, false,
                !has_wdl_, extended_gemm, value_head_);
  // Moves-left head: one output, never negative.
  if (has_moves_left_) {
    AddVectorHead(tower_last, w.mlh, w.ip1_mlh_w, w.ip1_mlh_b, w.ip2_mlh_w, w.ip2_mlh_b, true,
                  false, extended_gemm, moves_left_head_);
  }
}

template <class T>
void CudaNetwork<T>::AddVectorHead(BaseLayer<T>* tower_last, const FloatWeights::ConvBlock& conv,
                                   const std::vector<float>& w1, const std::vector<float>& b1,
                                   const std::vector<float>& w2, const std::vector<float>& b2,
                                   bool relu_out, bool tanh_out, bool extended_gemm,
                                   std::vector<BaseLayer<T>*>& head) {
  void* scratch = scratch_.get();
  const int filters = tower_last->GetC();
  auto conv1 = std::make_unique<Conv1Layer<T>>(tower_last, static_cast<int>(conv.biases.size()), 8,
                                               8, filters, true, true, extended_gemm);
  conv1->LoadWeights(conv.weights.data(), conv.biases.data(), scratch);
  head.push_back(Add(std::move(conv1)));
  auto fc1 = std::make_unique<FCLayer<T>>(head.back(), static_cast<int>(b1.size()), 1, 1, true,
                                          true, false);
  fc1->LoadWeights(w1.data(), b1.data(), scratch);
  head.push_back(Add(std::move(fc1)));
  auto fc2 = std::make_unique<FCLayer<T>>(head.back(), static_cast<int>(b2.size()), 1, 1, relu_out,
                                          true, tanh_out);
  fc2->LoadWeights(w2.data(), b2.data(), scratch);
  head.push_back(Add(std::move(fc2)));
}

template <class T>
CudaNetwork<T>::~CudaNetwork() {
  // Frees go to the network's device, whichever thread drops the network.
  LogFailedRelease(cudaSetDevice(gpu_id_), "the network's device selection");
}

template <class T>
std::unique_ptr<NetworkComputation> CudaNetwork<T>::CreateComputation() {
  ReportCUDAErrors(cudaSetDevice(gpu_id_));
  ForwardRunner& runner = *this;
  return std::make_unique<GpuNetworkComputation>(runner, *pool_, has_wdl_, has_moves_left_);
}

template <class T>
void CudaNetwork<T>::RunForward(InputsOutputs& io, int batch) {
  const int N = batch;
  {
    std::lock_guard lock(forward_lock_);
    // The calling thread may have made another device current since it
    // created the computation (another network's computation, say).
    ReportCUDAErrors(cudaSetDevice(gpu_id_));
    T* t0 = tensors_[0].get();
    T* t1 = tensors_[1].get();
    T* t2 = tensors_[2].get();
    void* scratch = scratch_.get();
    const size_t scratch_size = scratch_.bytes();
    cublasHandle_t cublas = cublas_->get();
    auto eval = [&](BaseLayer<T>* layer, T* output, const T* input, const T* input2 = nullptr) {
      layer->Eval(N, output, input, input2, scratch, scratch_size, nullptr, cublas);
    };
    auto run_head = [&](const std::vector<BaseLayer<T>*>& head, float* destination, int count) {
      RunHead(head, t2, t0, t1, destination, count,
              [&](BaseLayer<T>* layer, T* output, const T* input) { eval(layer, output, input); });
    };

    if constexpr (std::is_same_v<T, float>) {
      expandPlanes_Fp32_NCHW(t0, io.input_masks.device(), io.input_values.device(),
                             N * kInputPlanes);
    } else {
      expandPlanes_Fp16_NCHW(t0, io.input_masks.device(), io.input_values.device(),
                             N * kInputPlanes);
    }
    if (use_res_block_fusing_) {
      eval(input_conv_, t1, t0);
      for (BaseLayer<T>* block : tower_) eval(block, t2, t1);
    } else {
      eval(input_conv_, t2, t0);
      for (size_t i = 0; i < tower_.size(); i += 2) {
        eval(tower_[i], t0, t2);
        eval(tower_[i + 1], t2, t0, t2);
      }
    }

    run_head(policy_head_, io.policy_dev.get(), N * kPolicyOutputs);
    ReportCUDAErrors(cudaMemcpyAsync(io.policy_host.host(), io.policy_dev.get(),
                                     static_cast<size_t>(N) * kPolicyOutputs * sizeof(float),
                                     cudaMemcpyDeviceToHost));
    run_head(value_head_, io.value.device(), N * (has_wdl_ ? 3 : 1));
    if (has_moves_left_) run_head(moves_left_head_, io.moves_left.device(), N);
    ReportCUDAErrors(cudaDeviceSynchronize());
  }
  if (has_wdl_) NormalizeWdl(io.value.host(), N);
}

template class CudaNetwork<float>;
template class CudaNetwork<__half>;

namespace {

template <class T>
std::unique_ptr<Network> CreateNetwork(const NetworkPointer& network, const OptionsDict& options) {
  RequireGpuNetwork(network, BackendName<T>(), "the CUDA");
  return std::make_unique<CudaNetwork<T>>(*network, options);
}

}  // namespace

std::unique_ptr<Network> CreateCudaBackend(const NetworkPointer& network,
                                           const OptionsDict& options) {
  return CreateNetwork<float>(network, options);
}

std::unique_ptr<Network> CreateCudaFp16Backend(const NetworkPointer& network,
                                               const OptionsDict& options) {
  return CreateNetwork<__half>(network, options);
}

std::unique_ptr<Network> CreateCudaAutoBackend(const NetworkPointer& network,
                                               const OptionsDict& options) {
  return CreateByDevicePrecision(network, options, {"cuda-fp16", CreateCudaFp16Backend},
                                 {"cuda", CreateCudaBackend});
}

}  // namespace vantal::cudnn_backend
