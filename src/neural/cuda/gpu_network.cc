/*
 * Builds the common parts of a GPU network and runs the parts of a forward pass that surround the
 * tower. The constructor settles the options and formats and checks the weights; after that,
 * layers are added and loaded through the shared scratch, and AllocateActivations makes the
 * buffers and the pool that CreateComputation needs. In a pass, ExpandInputs fills the first
 * activation buffer, the tower leaves its result in the third, and RunHeads feeds that result to
 * each head, using the first two as working space.
 */
#include "neural/cuda/gpu_network.h"

#include <algorithm>
#include <type_traits>

#include "neural/convolution_policy_map.h"
#include "neural/cuda/gpu_factory.h"
#include "neural/cuda/head_runner.h"
#include "neural/cuda/kernels.h"
#include "neural/cuda/weights_check.h"
#include "neural/shared/batch_limit.h"
#include "utils/optionsdict.h"

namespace vantal::cudnn_backend {

template <class T>
GpuNetwork<T>::GpuNetwork(const NetworkDescription& network, const OptionsDict& options,
                          const std::string& backend, const std::string& shapes_label) {
  const NetworkFormatFlags& format = network.format();
  capabilities_.input_format = format.input;
  capabilities_.mlh_format = format.moves_left;
  // These flags steer later steps: conv_policy_ picks the last policy layer, and has_wdl_ picks
  // three value outputs per position or one.
  conv_policy_ = format.policy == 2;
  has_wdl_ = format.value == 2;
  gpu_id_ = options.GetIntOr("gpu", 0);
  max_batch_ = ReadBatchLimit(options, {.name = "max_batch",
                                        .default_value = 1024,
                                        .largest = kMaxBatchLimit,
                                        .refusal = [&](int value) {
                                          return "The " + backend + " backend's max_batch is " +
                                                 std::to_string(value) + "; it must be 1 to " +
                                                 std::to_string(kMaxBatchLimit) + ".";
                                        }});
  // The head runs only if the weights have it and the option allows it. This must be settled
  // before RequireLayers, which is given the result.
  has_moves_left_ = format.moves_left == 1 && options.GetBoolOr("mlh", true);
  network.RequireLayers(has_moves_left_);
  RequireCudaShapes(network.dims(), shapes_label);
}

template <class T>
GpuNetwork<T>::~GpuNetwork() {
  // Frees go to the network's device, whichever thread drops the network.
  LogFailedRelease(cudaSetDevice(gpu_id_), "the network's device selection");
}

template <class T>
std::unique_ptr<NetworkComputation> GpuNetwork<T>::CreateComputation() {
  // The new computation takes a buffer set from the pool at once, and an empty pool allocates one
  // on the current device.
  ReportCUDAErrors(cudaSetDevice(gpu_id_));
  // ForwardRunner is a protected base, so the conversion has to happen inside this class;
  // make_unique could not do it.
  ForwardRunner& runner = *this;
  return std::make_unique<GpuNetworkComputation>(runner, *pool_, has_wdl_, has_moves_left_);
}

template <class T>
void GpuNetwork<T>::AddWinogradBlock(BaseLayer<T>* input, const FloatWeights::Residual& res,
                                     bool fused, bool first, bool last, bool extended_gemm,
                                     std::vector<BaseLayer<T>*>& block) {
  void* scratch = scratch_.get();
  const int filters = input->GetC();
  // The SE unit's inner width is the length of its first bias vector: 32 biases give an se_k of
  // 32.
  const int se_k = res.has_se ? static_cast<int>(res.se.b1.size()) : 0;
  auto load_se = [&](auto& layer) {
    if (res.has_se) {
      layer.LoadSEWeights(res.se.w1.data(), res.se.b1.data(), res.se.w2.data(), res.se.b2.data(),
                          scratch);
    }
  };
  if (fused) {
    auto layer =
        std::make_unique<ResidualBlock<T>>(input, ResidualBlockSpec{.channels = filters,
                                                                    .se = res.has_se,
                                                                    .se_k = se_k,
                                                                    .use_gemm_ex = extended_gemm,
                                                                    .first = first,
                                                                    .last = last});
    layer->LoadWeights0(res.conv1.weights.data(), res.conv1.biases.data(), scratch);
    layer->LoadWeights1(res.conv2.weights.data(), res.conv2.biases.data(), scratch);
    load_se(*layer);
    block.push_back(Add(std::move(layer)));
    return;
  }
  // This path ignores `first` and `last`. conv1 must join the block before conv2 is built, because
  // conv2 takes block.back() as its input layer.
  auto conv1 = std::make_unique<FusedWinogradConvSELayer<T>>(
      input, FusedWinogradConvSpec{.channels = filters,
                                   .input_channels = filters,
                                   .relu = true,
                                   .bias = true,
                                   .use_gemm_ex = extended_gemm});
  conv1->LoadWeights(res.conv1.weights.data(), res.conv1.biases.data(), scratch);
  block.push_back(Add(std::move(conv1)));
  auto conv2 = std::make_unique<FusedWinogradConvSELayer<T>>(
      block.back(), FusedWinogradConvSpec{.channels = filters,
                                          .input_channels = filters,
                                          .relu = true,
                                          .bias = true,
                                          .skip_add = true,
                                          .se = res.has_se,
                                          .se_k = se_k,
                                          .use_gemm_ex = extended_gemm});
  conv2->LoadWeights(res.conv2.weights.data(), res.conv2.biases.data(), scratch);
  load_se(*conv2);
  block.push_back(Add(std::move(conv2)));
}

template <class T>
void GpuNetwork<T>::AddPolicyOutput(const FloatWeights& weights) {
  if (conv_policy_) {
    // The map selects kPolicyOutputs values from 73 * 64 = 4672 inputs per position by an index
    // table, so the dense policy weights are not read.
    auto map =
        std::make_unique<PolicyMapLayer<T>>(policy_head_.back(), kPolicyOutputs, 1, 1, 73 * 64);
    map->LoadWeights(ConvolutionPolicyMap.data());
    policy_head_.push_back(Add(std::move(map)));
  } else {
    auto fc = std::make_unique<FCLayer<T>>(policy_head_.back(),
                                           FCLayerSpec{.channels = kPolicyOutputs, .bias = true});
    fc->LoadWeights(weights.ip_pol_w.data(), weights.ip_pol_b.data(), scratch_.get());
    policy_head_.push_back(Add(std::move(fc)));
  }
}

template <class T>
void GpuNetwork<T>::AddDenseLayers(const std::vector<float>& w1, const std::vector<float>& b1,
                                   const std::vector<float>& w2, const std::vector<float>& b2,
                                   HeadActivation last, std::vector<BaseLayer<T>*>& head) {
  void* scratch = scratch_.get();
  // Widths are read from the bias lengths: a b2 of 3 elements gives 3 outputs. fc2 finds fc1
  // through head.back(), so the pushes must stay in this order.
  auto fc1 = std::make_unique<FCLayer<T>>(
      head.back(),
      FCLayerSpec{.channels = static_cast<int>(b1.size()), .relu = true, .bias = true});
  fc1->LoadWeights(w1.data(), b1.data(), scratch);
  head.push_back(Add(std::move(fc1)));
  auto fc2 =
      std::make_unique<FCLayer<T>>(head.back(), FCLayerSpec{.channels = static_cast<int>(b2.size()),
                                                            .relu = last == HeadActivation::kRelu,
                                                            .bias = true,
                                                            .tanh = last == HeadActivation::kTanh});
  fc2->LoadWeights(w2.data(), b2.data(), scratch);
  head.push_back(Add(std::move(fc2)));
}

template <class T>
size_t GpuNetwork<T>::LargestLayerOutput() const {
  // Sizes are taken at max_batch_, so smaller batches fit too. Only layers added so far count;
  // with none the result is 0.
  size_t largest = 0;
  for (const auto& layer : layers_) largest = std::max(largest, layer->OutputBytes(max_batch_));
  return largest;
}

template <class T>
void GpuNetwork<T>::AllocateActivations(size_t bytes) {
  for (DeviceArray<T>& tensor : tensors_) {
    // The length is in elements: 1024 bytes hold 256 floats or 512 halves. The first buffer must
    // have room for the expanded input planes, and each one for every layer output written to it.
    tensor = DeviceArray<T>(bytes / sizeof(T));
    ReportCUDAErrors(cudaMemset(tensor.get(), 0, tensor.bytes()));
  }
  pool_ = std::make_unique<InputsOutputsPool>(max_batch_, has_wdl_, has_moves_left_);
}

template <class T>
void GpuNetwork<T>::Eval(BaseLayer<T>* layer, int N, T* output, const T* input, const T* input2,
                         cudnnContext* cudnn) {
  layer->Eval(N, output, input, input2, scratch_.get(), scratch_.bytes(), cudnn, cublas_->get());
}

template <class T>
void GpuNetwork<T>::ExpandInputs(InputsOutputs& io, int N, bool nhwc) {
  T* t0 = tensors_[0].get();
  const int planes = N * kInputPlanes;
  // The float branch has a single layout, N, C, H, W, so `nhwc` matters only for half precision.
  // Two positions make 224 planes.
  if constexpr (std::is_same_v<T, float>) {
    expandPlanes_Fp32_NCHW(t0, io.input_masks.device(), io.input_values.device(), planes);
  } else if (nhwc) {
    expandPlanes_Fp16_NHWC(t0, io.input_masks.device(), io.input_values.device(), planes);
  } else {
    expandPlanes_Fp16_NCHW(t0, io.input_masks.device(), io.input_values.device(), planes);
  }
}

template <class T>
void GpuNetwork<T>::RunHeads(InputsOutputs& io, int N, cudnnContext* cudnn) {
  // Every head starts from the tower's output in t2, so the heads may overwrite only t0 and t1. A
  // float head of three layers goes t2 to t0, t0 to t1, then t1 to the destination; a half one
  // writes its last output to t0 and converts from there.
  T* t0 = tensors_[0].get();
  T* t1 = tensors_[1].get();
  T* t2 = tensors_[2].get();
  auto run_head = [&](const std::vector<BaseLayer<T>*>& head, float* destination, int count) {
    RunHead(head, t2, t0, t1, destination, count,
            [&](BaseLayer<T>* layer, T* output, const T* input) {
              Eval(layer, N, output, input, nullptr, cudnn);
            });
  };
  run_head(policy_head_, io.policy_dev.get(), N * kPolicyOutputs);
  // The copy may still be pending when this call returns; the synchronisation at the end of
  // RunPass completes it before the host reads. Only the N positions in use are copied.
  ReportCUDAErrors(cudaMemcpyAsync(io.policy_host.host(), io.policy_dev.get(),
                                   static_cast<size_t>(N) * kPolicyOutputs * sizeof(float),
                                   cudaMemcpyDeviceToHost));
  run_head(value_head_, io.value.device(), N * (has_wdl_ ? 3 : 1));
  if (has_moves_left_) run_head(moves_left_head_, io.moves_left.device(), N);
}

// The member definitions live in this .cc, so both element types must be instantiated here for
// other sources to link.
template class GpuNetwork<float>;
template class GpuNetwork<__half>;

}  // namespace vantal::cudnn_backend
