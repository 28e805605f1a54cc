#pragma once

// The layers of the DirectX 12 network. Each owns its weights on the GPU and
// records its computation on a command list; the network strings them
// together (network_dx.h). Tensors are N x C x H x W, halves or floats as the
// network's precision says. A layer records no barrier after its last
// dispatch: the caller does.
//
// Threads: built and given their weights on the constructing thread;
// immutable afterwards, so several threads may record Eval at once on their
// own lists.

#include <cstdint>
#include <vector>

#include "neural/dx/d3d12_headers.h"
#include "neural/dx/device_context.h"

namespace vantal::dx_backend {

class GemmMetaOp;
class ConvMetaOp;

class BaseLayer {
 public:
  BaseLayer(bool fp16, DxDeviceContext* context, const BaseLayer* input, int C, int H, int W)
      : input_(input), context_(context), fp16_(fp16), C_(C), H_(H), W_(W) {}
  virtual ~BaseLayer() = default;

  // Records the layer on `list` for N samples. Buffers the layer does not
  // need may be empty.
  virtual void Eval(int N, const DxBuffer& output, const DxBuffer& input, const DxBuffer& skip,
                    const DxBuffer& scratch1, const DxBuffer& scratch2,
                    ID3D12GraphicsCommandList4* list) const = 0;

  uint64_t OutputBytes(int N) const {
    return static_cast<uint64_t>(fp16_ ? 2 : 4) * W_ * H_ * C_ * static_cast<uint64_t>(N);
  }
  int C() const { return C_; }
  int H() const { return H_; }
  int W() const { return W_; }
  const BaseLayer* input() const { return input_; }

 protected:
  int ElementBytes() const { return fp16_ ? 2 : 4; }
  // Uploads floats into `destination`, as halves with fp16.
  void Upload(const DxBuffer& destination, const std::vector<float>& values) const;

  const BaseLayer* input_;
  DxDeviceContext* context_;
  bool fp16_;
  int C_, H_, W_;
};

// The shape and the fused steps of a ConvLayer, in the order of the layer's
// parameters, so that the network names every flag it sets: C outputs of
// filter_size x filter_size over Cin inputs on the H x W board, then bias,
// the skip input, an SE unit of width se_K and ReLU as set. A flag left out
// is off.
struct ConvLayerSpec {
  int C = 0;
  int H = 8;
  int W = 8;
  int filter_size = 3;
  int Cin = 0;
  bool use_bias = false;
  bool relu = false;
  bool skip_add = false;
  bool fused_se = false;
  int se_K = 0;
};

// The same for an FCLayer: C x H x W outputs, bias, ReLU and tanh as set.
struct FCLayerSpec {
  int C = 0;
  int H = 1;
  int W = 1;
  bool bias = false;
  bool relu = false;
  bool tanh = false;
};

// A convolution: 3x3 by Winograd F(4x4, 3x3) around a batched product (the
// GEMM meta-command or the MatrixMul shader) or by the convolution
// meta-command; 1x1 by a shader. Adds bias, skip, squeeze-and-excitation and
// ReLU as configured.
class ConvLayer : public BaseLayer {
 public:
  ConvLayer(bool fp16, const GemmMetaOp* gemm, const ConvMetaOp* conv, DxDeviceContext* context,
            const BaseLayer* input, const ConvLayerSpec& spec);

  // weights [C][Cin][k][k]; biases C values (may be empty).
  void LoadWeights(const std::vector<float>& weights, const std::vector<float>& biases);
  // w1 [se_K][C], b1 [se_K], w2 [2C][se_K], b2 [2C], as decoded.
  void LoadSEWeights(const std::vector<float>& w1, const std::vector<float>& b1,
                     const std::vector<float>& w2, const std::vector<float>& b2);

  // Throws Exception "Unsupported filter shape for convolution! " for a
  // filter size other than 1 or 3 and "Unsupported channel count for SE"
  // above 1024 channels with SE.
  void Eval(int N, const DxBuffer& output, const DxBuffer& input, const DxBuffer& skip,
            const DxBuffer& scratch1, const DxBuffer& scratch2,
            ID3D12GraphicsCommandList4* list) const override;

  // Elements the Winograd path needs in each scratch tensor for N samples.
  static uint64_t TransformedElements(int N, int channels);

 private:
  int Cin_;
  int filter_size_;
  bool relu_, use_bias_, skip_add_, fused_se_;
  int se_K_;
  DxBuffer bias_, weights_, transformed_weights_;
  DxBuffer se_w1_, se_w2_, se_b1_, se_b2_;
  const GemmMetaOp* gemm_;
  const ConvMetaOp* conv_;
  // A 3x3 convolution by Winograd (no convolution meta-command, or a GEMM
  // meta-command for the product); fixed once the meta-ops are made.
  bool winograd_;
};

// A fully connected layer over the input layer's C x H x W values per sample:
// a product (its own GEMM meta-command or MatrixMul) over ceil8(N) rows, then
// bias and ReLU or tanh over the N real rows.
class FCLayer : public BaseLayer {
 public:
  FCLayer(bool fp16, DxDeviceContext* context, const BaseLayer* input, const FCLayerSpec& spec);
  ~FCLayer() override;

  // weights [outputs][inputs]; biases `outputs` values (may be empty).
  void LoadWeights(const std::vector<float>& weights, const std::vector<float>& biases);
  void Eval(int N, const DxBuffer& output, const DxBuffer& input, const DxBuffer& skip,
            const DxBuffer& scratch1, const DxBuffer& scratch2,
            ID3D12GraphicsCommandList4* list) const override;

  int inputs() const { return input_->C() * input_->H() * input_->W(); }
  int outputs() const { return C_ * H_ * W_; }

 private:
  bool bias_, relu_, tanh_;
  DxBuffer bias_buffer_, weights_;
  std::unique_ptr<GemmMetaOp> gemm_;
};

// Gathers the 1858 policy outputs (floats) from a convolutional policy
// head's 73 x 64 planes, by the convolution policy map.
class PolicyMapLayer : public BaseLayer {
 public:
  static constexpr int kUsedSize = 73 * 64;

  PolicyMapLayer(bool fp16, DxDeviceContext* context, const BaseLayer* input,
                 const int16_t* policy_map);
  void Eval(int N, const DxBuffer& output, const DxBuffer& input, const DxBuffer& skip,
            const DxBuffer& scratch1, const DxBuffer& scratch2,
            ID3D12GraphicsCommandList4* list) const override;

 private:
  DxBuffer indices_;
};

}  // namespace vantal::dx_backend
