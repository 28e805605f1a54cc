#pragma once

// The `dx12` backend: a network evaluated on one Direct3D 12 adapter in half
// or single precision, with the backend's own compute shaders and, where the
// driver offers them, GEMM and convolution meta-commands.
//
// Ownership: DxNetwork owns its device context, layers, meta-ops, scratch
// tensors and a pool of per-computation buffer sets; a computation takes one
// set from the pool when created and gives it back when destroyed, and must
// be destroyed before its network.
//
// Threads: computations of one network may be created, filled, evaluated and
// destroyed on different threads at once. Each records on its own command
// list without a lock; only the submission (close, execute, signal) is
// serialised. The four scratch tensors are shared: the single queue runs
// each submitted list whole before the next.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "neural/dx/device_context.h"
#include "neural/dx/dx_runtime.h"
#include "neural/dx/layers.h"
#include "neural/dx/meta_ops.h"
#include "neural/network.h"
#include "neural/network_description.h"
#include "neural/shared/outputs.h"

namespace vantal {

class OptionsDict;

namespace dx_backend {

// Batches above this are refused: the meta-command variants stop there.
inline constexpr int kMaxEvaluationBatch = 256;

// The buffers of one computation: inputs written by the processor into
// mapped upload memory, outputs read by it from mapped custom-heap memory,
// the host copies of the results, and the computation's own command list.
struct DxInputsOutputs {
  DxInputsOutputs(int max_batch, DxDeviceContext& context, bool wdl, bool moves_left,
                  bool conv_policy, bool fp16);
  DxInputsOutputs(const DxInputsOutputs&) = delete;
  DxInputsOutputs& operator=(const DxInputsOutputs&) = delete;

  // A persistent mapping, undone before its buffer goes (also when the
  // constructor throws).
  struct Mapping {
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
      if (data) resource->Unmap(0, nullptr);
    }
    void Map(DxDeviceContext& context, const DxBuffer& buffer);
    ID3D12Resource* resource = nullptr;
    void* data = nullptr;
  };

  DxBuffer masks, values;                   // upload: max batch x 112 uint64 / float
  DxBuffer policy_out, value_out, mlh_out;  // custom: ceil8(max batch) rows of 1864 / 8 / 8
  Mapping mapped_masks, mapped_values, mapped_policy, mapped_value, mapped_mlh;
  float* policy = nullptr;          // max batch x 1858: the mapped buffer with conv policy
  std::vector<float> owned_policy;  // backs `policy` otherwise
  std::vector<float> value;         // 3 or 1 per position
  std::vector<float> moves_left;    // 1 per position with moves left
  DxRef<ID3D12CommandAllocator> allocator;
  DxRef<ID3D12GraphicsCommandList4> list;
  bool needs_reset = false;  // the list was closed and must be reset before recording
};

class DxNetwork : public Network {
 public:
  // Builds the network on the adapter the option "gpu" names. Throws
  // Exception: "Dx error: ..." for a failing Direct3D call, "Invalid GPU
  // Id: <n>", and for weights whose shape the shaders cannot run.
  DxNetwork(std::shared_ptr<DxRuntime> runtime, const NetworkDescription& network,
            const OptionsDict& options);
  ~DxNetwork() override;

  const BackendCapabilities& Capabilities() const override { return capabilities_; }
  std::unique_ptr<NetworkComputation> CreateComputation() override;

  // Records, submits and waits for one batch of `count` positions in `io`,
  // then reads the results back into io's host arrays. Throws Exception
  // "Unsupported batch size: <n>" above 256, "Dx error: ..." on a failing
  // call or a removed device.
  void Forward(DxInputsOutputs& io, int count);

  std::unique_ptr<DxInputsOutputs> AcquireInputsOutputs();
  void ReleaseInputsOutputs(std::unique_ptr<DxInputsOutputs> io);

  int max_batch() const { return max_batch_; }
  bool wdl() const { return wdl_; }
  bool moves_left() const { return moves_left_; }

 private:
  // The construction's steps, in order. The layers are appended to layers_
  // in evaluation order, their weights scheduled for upload.
  // Refuses the widths the shaders cannot run.
  void RequireShaderShapes(const NetworkDims& dims) const;
  // The GEMM meta-ops where allowed, then the convolution meta-ops allowed
  // for the convolutions whose GEMM meta-op is absent or was not created.
  void CreateMetaOps(const NetworkDims& dims, bool gemm_meta, bool conv_meta);
  // The input convolution and the residual blocks; returns the tower's last
  // layer.
  const BaseLayer* BuildTower(const FloatWeights& weights);
  void BuildPolicyHead(const FloatWeights& weights, const NetworkDims& dims,
                       const BaseLayer* tower);
  // A 1x1 convolution (ReLU), a dense layer (ReLU) and one of 8 outputs (the
  // head's real ones and zero rows) with `last`.
  std::vector<const BaseLayer*> BuildVectorHead(const BaseLayer* tower,
                                                const FloatWeights::ConvBlock& conv_weights,
                                                const std::vector<float>& w1,
                                                const std::vector<float>& b1,
                                                const std::vector<float>& w2,
                                                const std::vector<float>& b2, HeadActivation last);
  // The four scratch tensors, once the layers are built.
  void AllocateScratch();

  template <class L>
  L* Push(std::unique_ptr<L> layer) {
    L* raw = layer.get();
    layers_.push_back(std::move(layer));
    return raw;
  }

  void Record(DxInputsOutputs& io, int count);
  void ReadBack(DxInputsOutputs& io, int count) const;

  BackendCapabilities capabilities_;
  DxDeviceContext context_;
  int max_batch_ = 1024;
  bool wdl_ = false;
  bool conv_policy_ = false;
  bool fp16_ = true;
  bool moves_left_ = false;

  std::unique_ptr<GemmMetaOp> gemm_input_, gemm_residual_, gemm_policy_;
  std::unique_ptr<ConvMetaOp> conv_input_, conv_residual_relu_, conv_residual_, conv_policy_op_;
  std::vector<std::unique_ptr<BaseLayer>> layers_;  // in evaluation order
  // The layers by role (owned by layers_).
  const BaseLayer* input_conv_ = nullptr;
  std::vector<const BaseLayer*> residual_;  // two per block
  std::vector<const BaseLayer*> policy_;    // conv: 3x3, 3x3, map; classic: 1x1, fc
  std::vector<const BaseLayer*> value_;     // 1x1, fc, fc
  std::vector<const BaseLayer*> mlh_;       // 1x1, fc, fc (empty without moves left)
  DxBuffer tensors_[4];

  std::mutex pool_mutex_;
  std::deque<std::unique_ptr<DxInputsOutputs>> pool_;
};

class DxNetworkComputation : public NetworkComputation {
 public:
  explicit DxNetworkComputation(DxNetwork* network);
  ~DxNetworkComputation() override;

  // Throws Exception when the batch already holds max_batch positions.
  void PushInput(EncodedPlanes&& input) override;
  // Returns at once when nothing was pushed.
  void Evaluate() override;
  int InputCount() const override { return count_; }
  float QValue(int sample) const override;
  float DValue(int sample) const override;
  float PValue(int sample, int move_index) const override;
  float MValue(int sample) const override;

 private:
  BatchOutputs Outputs() const;

  std::unique_ptr<DxInputsOutputs> io_;
  int count_ = 0;
  bool wdl_, moves_left_;
  DxNetwork* network_;
};

// The registry creator: "The dx12 backend requires a network file." without
// a network, "Network format N is not supported by the dx12 backend." (and
// likewise for the policy and value formats) for what it does not run; the
// runtime comes from `loader` (which throws "Dx error: ..." when there is
// none).
std::unique_ptr<Network> CreateDx12Backend(const DxRuntimeLoader& loader,
                                           const std::shared_ptr<const NetworkDescription>& network,
                                           const OptionsDict& options);

}  // namespace dx_backend
}  // namespace vantal
