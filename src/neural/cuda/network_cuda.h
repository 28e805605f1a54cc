#pragma once

// The CUDA network without cuDNN (backends cuda, cuda-fp16, cuda-auto): 3x3
// convolutions as Winograd layers, 1x1 convolutions as Conv1Layer, dense
// layers and the policy map, on cuBLAS and the backend's own kernels.
//
// Built once on one device from the weights and the backend options; then
// read-only apart from its pool of buffer sets. Any thread may create
// computations; forward passes run one at a time (forward lock), each on the
// network's device whatever the calling thread's current device. All device
// memory is allocated at construction; a pass synchronises once.
//
// Backend options: gpu (0), max_batch (1024, 1 to kMaxBatchLimit),
// res_block_fusing (float false, half true up to 384 filters), mlh (true;
// read only for weights with a moves-left head).

#include <memory>
#include <vector>

#include "neural/cuda/gpu_factory.h"
#include "neural/cuda/gpu_network.h"

namespace vantal {

class OptionsDict;

namespace cudnn_backend {

template <class T>
class CudaNetwork final : public GpuNetwork<T> {
 public:
  // Throws Exception for weights whose layers do not fit, a bad option, no
  // usable device, a device without fp16 for __half, and every CUDA or cuBLAS
  // failure; nothing it allocated survives the throw. The formats are the
  // factory's to check.
  CudaNetwork(const NetworkDescription& network, const OptionsDict& options);

  bool res_block_fusing() const { return use_res_block_fusing_; }

 private:
  void RunForward(InputsOutputs& buffers, int batch) override;
  void BuildLayers(const FloatWeights& weights, bool extended_gemm, int policy_channels);
  // A 1x1 convolution (ReLU) and two dense layers (ReLU, then `last`),
  // appended to `head`.
  void AddVectorHead(BaseLayer<T>* tower_last, const FloatWeights::ConvBlock& conv,
                     const std::vector<float>& w1, const std::vector<float>& b1,
                     const std::vector<float>& w2, const std::vector<float>& b2,
                     HeadActivation last, bool extended_gemm, std::vector<BaseLayer<T>*>& head);

  using Base = GpuNetwork<T>;
  using Base::Add, Base::conv_policy_, Base::cublas_, Base::gpu_id_, Base::has_moves_left_,
      Base::has_wdl_, Base::input_conv_, Base::max_batch_, Base::moves_left_head_,
      Base::policy_head_, Base::scratch_, Base::value_head_;

  bool use_res_block_fusing_ = false;
  int num_blocks_ = 0;
  std::vector<BaseLayer<T>*> tower_;  // one layer per block when fusing, else two
};

// The factories behind the registry entries. Each throws Exception "The
// cuda[-fp16] backend requires a network file." without weights and, from
// RequireFormats, "<Field> format N is not supported by the CUDA backend." for
// a format it does not run. The auto factory picks the precision from the
// device's compute capability and says which it chose.
std::unique_ptr<Network> CreateCudaBackend(const NetworkPointer& network,
                                           const OptionsDict& options);
std::unique_ptr<Network> CreateCudaFp16Backend(const NetworkPointer& network,
                                               const OptionsDict& options);
std::unique_ptr<Network> CreateCudaAutoBackend(const NetworkPointer& network,
                                               const OptionsDict& options);

// The host normalisation of raw WDL outputs (3 per position, in place):
// win and loss are softmax probabilities (largest logit subtracted first),
// draw is 1 - win - loss.
void NormalizeWdl(float* values, int positions);

}  // namespace cudnn_backend
}  // namespace vantal
