#pragma once

// What both GPU networks are made of (the one without cuDNN, network_cuda,
// and the one with it, network_cudnn): the options and weights checks every
// construction starts with, the cuBLAS handle, the scratch, the layers and
// the three heads, the three activation buffers, the pool of buffer sets and
// the forward lock; and the pieces of a forward pass that do not depend on
// the tower.
//
// Built once on one device; then read-only apart from the pool. Any thread
// may create computations; forward passes run one at a time under the
// forward lock, each on the network's device. Members are released in
// reverse order of declaration, after the network's device is made current.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "neural/cuda/inputs_outputs.h"
#include "neural/cuda/layers.h"
#include "neural/network.h"
#include "neural/network_description.h"
#include "neural/shared/outputs.h"

namespace vantal {

class OptionsDict;

namespace cudnn_backend {

template <class T>
class GpuNetwork : public Network, protected ForwardRunner {
 public:
  ~GpuNetwork() override;

  const BackendCapabilities& Capabilities() const override { return capabilities_; }
  // Makes the network's device the calling thread's current one first.
  std::unique_ptr<NetworkComputation> CreateComputation() override;

  int max_batch() const { return max_batch_; }
  size_t scratch_size() const { return scratch_.bytes(); }
  size_t activation_size() const { return tensors_[0].bytes(); }

 protected:
  // Reads "gpu", "max_batch" (1024; Exception "The <backend> backend's
  // max_batch is N; it must be 1 to 16384." outside that range) and, for weights
  // with a moves-left head, "mlh"; refuses weights whose layers do not fit
  // one another or the kernels (the message names `shapes_label`) before any
  // device work.
  GpuNetwork(const NetworkDescription& network, const OptionsDict& options,
             const std::string& backend, const std::string& shapes_label);

  template <class L>
  L* Add(std::unique_ptr<L> layer) {
    L* raw = layer.get();
    layers_.push_back(std::move(layer));
    return raw;
  }
  // One residual block after `input` on the backend's Winograd layers,
  // built, loaded and appended to `block`: one ResidualBlock when `fused`
  // (`first` and `last` say where it stands in the tower), else two
  // convolutions, the second adding the skip and the block's SE unit.
  void AddWinogradBlock(BaseLayer<T>* input, const FloatWeights::Residual& res, bool fused,
                        bool first, bool last, bool extended_gemm,
                        std::vector<BaseLayer<T>*>& block);
  // The last layer of the policy head, after the convolutions already in
  // policy_head_: the policy map for a convolutional head, else the dense
  // layer of `weights`.
  void AddPolicyOutput(const FloatWeights& weights);
  // After the head's 1x1 convolution (built, loaded and appended to
  // `head`): two dense layers, ReLU and then `last`.
  void AddDenseLayers(const std::vector<float>& w1, const std::vector<float>& b1,
                      const std::vector<float>& w2, const std::vector<float>& b2,
                      HeadActivation last, std::vector<BaseLayer<T>*>& head);
  size_t LargestLayerOutput() const;
  // The three activation buffers of `bytes` each, zeroed, and the pool.
  void AllocateActivations(size_t bytes);

  // A layer of a pass: eval(layer, output, input, input2 = null).
  class Evaluator {
   public:
    Evaluator(GpuNetwork& network, int N, cudnnContext* cudnn)
        : network_(network), N_(N), cudnn_(cudnn) {}
    void operator()(BaseLayer<T>* layer, T* output, const T* input,
                    const T* input2 = nullptr) const {
      network_.Eval(layer, N_, output, input, input2, cudnn_);
    }

   private:
    GpuNetwork& network_;
    const int N_;
    cudnnContext* const cudnn_;
  };

  // One forward pass over the first N positions of `io`, under the forward
  // lock, on the network's device: the input planes expanded into t0 (half:
  // N, H, W, C when nhwc), then tower(eval, t0, t1, t2), which leaves the
  // tower's output in t2, then the heads (the policy, its copy to the host,
  // the value and the moves left, into `io`) and one synchronisation.
  template <class Tower>
  void RunPass(InputsOutputs& io, int N, bool nhwc, cudnnContext* cudnn, Tower&& tower) {
    std::lock_guard lock(forward_lock_);
    // The calling thread may have made another device current since it
    // created the computation (another network's computation, say).
    ReportCUDAErrors(cudaSetDevice(gpu_id_));
    ExpandInputs(io, N, nhwc);
    tower(Evaluator(*this, N, cudnn), tensors_[0].get(), tensors_[1].get(), tensors_[2].get());
    RunHeads(io, N, cudnn);
    ReportCUDAErrors(cudaDeviceSynchronize());
  }

  BackendCapabilities capabilities_;
  int gpu_id_ = 0;
  int max_batch_ = 1024;
  bool has_wdl_ = false;
  bool has_moves_left_ = false;
  bool conv_policy_ = false;

  std::unique_ptr<CublasHandle> cublas_;
  DeviceArray<char> scratch_;
  std::vector<std::unique_ptr<BaseLayer<T>>> layers_;
  BaseLayer<T>* input_conv_ = nullptr;
  std::vector<BaseLayer<T>*> policy_head_, value_head_, moves_left_head_;

 private:
  void Eval(BaseLayer<T>* layer, int N, T* output, const T* input, const T* input2,
            cudnnContext* cudnn);
  void ExpandInputs(InputsOutputs& io, int N, bool nhwc);
  void RunHeads(InputsOutputs& io, int N, cudnnContext* cudnn);

  DeviceArray<T> tensors_[3];
  std::unique_ptr<InputsOutputsPool> pool_;
  std::mutex forward_lock_;
};

}  // namespace cudnn_backend
}  // namespace vantal
