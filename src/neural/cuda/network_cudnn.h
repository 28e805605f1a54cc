#pragma once

// The CUDA network with cuDNN (backends cudnn, cudnn-fp16, cudnn-auto):
// convolutions on cuDNN, or the residual tower on the backend's own Winograd
// layers where the device and the options choose them (cudnn_setup.h), and
// the dense layers, SE units and the policy map on cuBLAS and our kernels.
//
// Built once on one device from the weights and the backend options; then
// read-only apart from its pool of buffer sets. Any thread may create
// computations; forward passes run one at a time (forward lock), each on the
// network's device. All device memory is allocated at construction; a pass
// synchronises once. A throwing constructor releases every handle, buffer
// and layer it made.
//
// Backend options: gpu (0), max_batch (1024, 1 to kMaxBatchLimit), nhwc,
// custom_winograd, res_block_fusing (cudnn_setup.h), mlh (true; read only
// for weights with a moves-left head).

#include <memory>
#include <vector>

#include "neural/cuda/cudnn_setup.h"
#include "neural/cuda/gpu_factory.h"
#include "neural/cuda/gpu_network.h"

namespace vantal {

class OptionsDict;

namespace cudnn_backend {

class CudnnHandle;

template <class T>
class CudnnNetwork final : public GpuNetwork<T> {
 public:
  // Throws Exception for weights whose layers do not fit, a bad option, no
  // usable device, a device without fp16 for __half, and every CUDA, cuDNN
  // or cuBLAS failure. The formats are the factory's to check.
  CudnnNetwork(const NetworkDescription& network, const OptionsDict& options);
  ~CudnnNetwork() override;

  const CudnnPaths& paths() const { return paths_; }

 private:
  // How the residual blocks run: one fused layer, two Winograd layers, or
  // cuDNN convolutions (two, and an SE layer when the block has one).
  enum class BlockForm { kFused, kWinograd, kCudnn };

  void RunForward(InputsOutputs& buffers, int batch) override;
  void BuildLayers(const FloatWeights& weights, bool extended_gemm);
  void AddTowerBlock(const FloatWeights::Residual& block, bool first, bool last,
                     bool extended_gemm);
  // A 1x1 convolution (ReLU) and two dense layers (ReLU, then `last`),
  // appended to `head`.
  void AddVectorHead(const FloatWeights::ConvBlock& conv, const std::vector<float>& w1,
                     const std::vector<float>& b1, const std::vector<float>& w2,
                     const std::vector<float>& b2, HeadActivation last,
                     std::vector<BaseLayer<T>*>& head);

  using Base = GpuNetwork<T>;
  using Base::Add, Base::conv_policy_, Base::cublas_, Base::gpu_id_, Base::has_moves_left_,
      Base::has_wdl_, Base::input_conv_, Base::max_batch_, Base::moves_left_head_,
      Base::policy_head_, Base::scratch_, Base::value_head_;

  CudnnPaths paths_;
  BlockForm block_form_ = BlockForm::kCudnn;
  std::unique_ptr<CudnnHandle> cudnn_;
  std::vector<std::vector<BaseLayer<T>*>> tower_;  // the layers of each block
  BaseLayer<T>* tower_last_ = nullptr;
};

// The factories behind the registry entries. Each throws Exception "The
// cudnn[-fp16] backend requires a network file." without weights and
// "<Field> format N is not supported by CuDNN backend." for a format it does
// not run. The auto factory picks the precision from the device's compute
// capability and says which it chose.
std::unique_ptr<Network> CreateCudnnBackend(const NetworkPointer& network,
                                            const OptionsDict& options);
std::unique_ptr<Network> CreateCudnnFp16Backend(const NetworkPointer& network,
                                                const OptionsDict& options);
std::unique_ptr<Network> CreateCudnnAutoBackend(const NetworkPointer& network,
                                                const OptionsDict& options);

}  // namespace cudnn_backend
}  // namespace vantal
