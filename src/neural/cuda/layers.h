#pragma once

// The layers of the GPU networks. Each owns its weights in device memory
// (allocated by its constructor on the current device, loaded once by the
// network, released by its destructor) and queues its computation on the
// default stream in Eval, allocating nothing there. Templates over the
// element type, instantiated for float and __half.
//
// Eval(N, output, input, input2, scratch, scratch_size, cudnn, cublas):
// N positions; output and input are device tensors (input2, the residual,
// where a layer adds one, else null); scratch is working memory lent for the
// call (a layer needing two areas uses its first half and the half starting
// scratch_size / 2 bytes in); cudnn and cublas are the network's handles
// (layers here never use cudnn; it is null in the network without cuDNN).
// Layers are not safe for concurrent Eval: the network runs one forward pass
// at a time.
//
// Shapes are checked when a layer is built: a shape the kernels cannot run
// throws Exception there, never at Eval.

#include <cstdint>
#include <vector>

#include "neural/cuda/cuda_common.h"

struct cudnnContext;  // cuDNN's handle type; only the cuDNN layers use it

namespace vantal::cudnn_backend {

// A squeeze-and-excitation unit's weights on the device, transposed as the
// output-transform kernels read them: w1 C x se_k, b1 se_k, w2 se_k x 2C,
// b2 2C. Empty for a layer without SE.
template <class T>
struct SeUnitWeights {
  SeUnitWeights() = default;
  SeUnitWeights(int channels, int se_k);
  // Host arrays as decoded: w1 se_k x C, b1 se_k, w2 2C x se_k, b2 2C.
  void Load(const float* host_w1, const float* host_b1, const float* host_w2, const float* host_b2,
            void* scratch);

  int channels = 0;
  int se_k = 0;
  DeviceArray<T> w1, w2, b1, b2;
};

template <class T>
class BaseLayer {
 public:
  // nhwc is copied from the input layer; a first layer (no input) is N, C,
  // H, W unless the other constructor gives the flag.
  BaseLayer(int c, int h, int w, BaseLayer* ip);
  BaseLayer(int c, int h, int w, BaseLayer* ip, bool nhwc);
  BaseLayer(const BaseLayer&) = delete;
  BaseLayer& operator=(const BaseLayer&) = delete;
  virtual ~BaseLayer() = default;

  int GetC() const { return C; }
  int GetH() const { return H; }
  int GetW() const { return W; }
  bool isNHWC() const { return nhwc_; }
  BaseLayer* input_layer() const { return input_; }
  // Bytes of this layer's output for N positions.
  size_t OutputBytes(int N) const { return static_cast<size_t>(N) * C * H * W * sizeof(T); }

  virtual void Eval(int N, T* output, const T* input, const T* input2, void* scratch,
                    size_t scratch_size, cudnnContext* cudnn, cublasHandle_t cublas) = 0;

 protected:
  BaseLayer* const input_;
  const int C;  // output channels (outputs of a vector layer)
  const int H;
  const int W;
  const bool nhwc_;
};

// What a layer of each kind is built with besides its input layer, field by
// field in the order of the layer's parameters, so that a network names every
// flag it sets: `{.channels = filters, .input_channels = kInputPlanes,
// .relu = true, .bias = true}`. A flag left out is off.

// FusedWinogradConvSELayer: C outputs on the 8 x 8 board (no other is run)
// over Cin inputs, then bias, the skip input, an SE unit of width se_k and
// ReLU as set. use_gemm_ex: the float products by cublasGemmStridedBatchedEx.
struct FusedWinogradConvSpec {
  int channels = 0;
  int height = 8;
  int width = 8;
  int input_channels = 0;
  bool relu = false;
  bool bias = false;
  bool skip_add = false;
  bool se = false;
  int se_k = 0;
  bool use_gemm_ex = false;
};

// ResidualBlock: C channels in and out, an SE unit of width se_k when se;
// first and last say where the block stands in the tower.
struct ResidualBlockSpec {
  int channels = 0;
  bool se = false;
  int se_k = 0;
  bool use_gemm_ex = false;
  bool first = false;
  bool last = false;
};

// FCLayer: C x H x W outputs, then bias, ReLU and tanh as set.
struct FCLayerSpec {
  int channels = 0;
  int height = 1;
  int width = 1;
  bool relu = false;
  bool bias = false;
  bool tanh = false;
};

// Conv1Layer: C outputs on the H x W board over Cin inputs, then bias and
// ReLU as set.
struct Conv1LayerSpec {
  int channels = 0;
  int height = 8;
  int width = 8;
  int input_channels = 0;
  bool relu = false;
  bool bias = false;
  bool use_gemm_ex = false;
};

// One 3x3 convolution by Winograd F(4x4, 3x3) with bias, ReLU, skip and a
// squeeze-and-excitation unit fused into the output transform. Always N, C,
// H, W. Runs these flag combinations (se, relu, bias, skip): (1,1,1,1),
// (0,1,1,1), (0,1,1,0), (0,0,1,0); Eval throws Exception "unsupported network
// type!" for any other.
template <class T>
class FusedWinogradConvSELayer : public BaseLayer<T> {
 public:
  FusedWinogradConvSELayer(BaseLayer<T>* ip, const FusedWinogradConvSpec& spec);
  // filters C x Cin x 3 x 3, biases C (or null); scratch holds at least
  // ScratchForLoading(C, Cin) bytes.
  void LoadWeights(const float* filters, const float* biases, void* scratch);
  // w1 se_k x C, b1 se_k, w2 2C x se_k, b2 2C (output-major, as decoded).
  void LoadSEWeights(const float* w1, const float* b1, const float* w2, const float* b2,
                     void* scratch);
  void Eval(int N, T* output, const T* input, const T* input2, void* scratch, size_t scratch_size,
            cudnnContext* cudnn, cublasHandle_t cublas) override;

 private:
  const int c_input_;
  const bool relu_, bias_, skip_, has_se_;
  const int se_k_;
  const bool use_gemm_ex_;
  DeviceArray<T> biases_;
  DeviceArray<T> transformed_filters_;
  SeUnitWeights<T> se_;
};

// A whole residual block (two Winograd convolutions, optional SE, skip,
// ReLU) in one layer; consecutive blocks hand over their output in the
// Winograd domain. Only the first block reads ordinary input, only the last
// writes ordinary output; block k > 0 must be given, as output, the buffer
// its predecessor wrote, and its untransformed activations stay in input.
template <class T>
class ResidualBlock : public BaseLayer<T> {
 public:
  ResidualBlock(BaseLayer<T>* ip, const ResidualBlockSpec& spec);
  void LoadWeights0(const float* filters, const float* biases, void* scratch);
  void LoadWeights1(const float* filters, const float* biases, void* scratch);
  void LoadSEWeights(const float* w1, const float* b1, const float* w2, const float* b2,
                     void* scratch);
  void Eval(int N, T* output, const T* input, const T* input2, void* scratch, size_t scratch_size,
            cudnnContext* cudnn, cublasHandle_t cublas) override;

 private:
  const bool has_se_;
  const int se_k_;
  const bool use_gemm_ex_;
  const bool first_block_, last_block_;
  DeviceArray<T> biases0_, biases1_;
  DeviceArray<T> transformed_filters0_, transformed_filters1_;
  SeUnitWeights<T> se_;
};

// The squeeze-and-excitation unit after a convolution built without bias
// (the cuDNN network's tower): per position the channel means of the
// convolution's output plus that bias, two dense layers (ReLU, then 2C
// outputs: scales and biases), and output = ReLU(sigmoid(scale) x (input +
// bias) + residual + bias'). The residual arrives in `output` itself (the
// network passes the same buffer as input2). Half layers in N, H, W, C run
// the fused kernel for the (C, width) pairs it has, the four steps
// otherwise; the four steps use both halves of scratch.
template <class T>
class SELayer : public BaseLayer<T> {
 public:
  SELayer(BaseLayer<T>* ip, int se_width);
  // w1 width x C, b1 width, w2 2C x width, b2 2C (output-major, as
  // decoded); prev_biases C, the convolution's biases (null: zeros).
  void LoadWeights(const float* w1, const float* b1, const float* w2, const float* b2,
                   const float* prev_biases, void* scratch);
  void Eval(int N, T* output, const T* input, const T* input2, void* scratch, size_t scratch_size,
            cudnnContext* cudnn, cublasHandle_t cublas) override;

 private:
  const int se_width_;
  const bool fused_;
  DeviceArray<T> fc1_weights_, fc2_weights_;
  DeviceArray<T> fc1_weights_t_, fc2_weights_t_;  // transposed, for the fused kernel
  DeviceArray<T> fc1_biases_, fc2_biases_, prev_biases_;
};

// Fully connected: C x H x W outputs from the input layer's values, then
// bias and activation.
template <class T>
class FCLayer : public BaseLayer<T> {
 public:
  FCLayer(BaseLayer<T>* ip, const FCLayerSpec& spec);
  // weights outputs x inputs (the input layer's N, C, H, W order); biases
  // outputs, or null.
  void LoadWeights(const float* weights, const float* biases, void* scratch);
  void Eval(int N, T* output, const T* input, const T* input2, void* scratch, size_t scratch_size,
            cudnnContext* cudnn, cublasHandle_t cublas) override;

 private:
  const bool use_bias_, use_relu_, use_tanh_;
  DeviceArray<T> weights_;
  DeviceArray<T> biases_;
};

// 1x1 convolution as one strided batched GEMM over the positions. N, C, H, W.
template <class T>
class Conv1Layer : public BaseLayer<T> {
 public:
  Conv1Layer(BaseLayer<T>* ip, const Conv1LayerSpec& spec);
  void LoadWeights(const float* weights, const float* biases, void* scratch);
  void Eval(int N, T* output, const T* input, const T* input2, void* scratch, size_t scratch_size,
            cudnnContext* cudnn, cublasHandle_t cublas) override;

 private:
  const int c_input_;
  const bool use_relu_, use_bias_, use_gemm_ex_;
  DeviceArray<T> biases_;
  DeviceArray<T> weights_;
};

// Gathers the policy outputs of a convolutional policy head: input value i
// of a position goes to output indices[i] when that is not -1. The input
// layer needs at least used_size / 64 channels.
template <class T>
class PolicyMapLayer : public BaseLayer<T> {
 public:
  PolicyMapLayer(BaseLayer<T>* ip, int C, int H, int W, int used_size);
  // map: used_size int16 entries, plane-major (ConvolutionPolicyMap). With
  // an N, H, W, C input it is re-laid out channel-innermost.
  void LoadWeights(const int16_t* map);
  int used_size() const { return used_size_; }
  void Eval(int N, T* output, const T* input, const T* input2, void* scratch, size_t scratch_size,
            cudnnContext* cudnn, cublasHandle_t cublas) override;

 private:
  int used_size_;
  DeviceArray<int16_t> indices_;
};

// The most channels a Winograd convolution or residual block runs: one
// block per position and one thread per channel.
inline constexpr int kMaxWinogradChannels = 1024;

// The least scratch a GPU network lends its layers.
inline constexpr size_t kMinScratchBytes = size_t{128} << 20;

// Bytes of scratch that loading one Winograd convolution of C outputs and
// Cin inputs needs (staging of the filters and biases).
template <class T>
size_t ScratchForLoading(int C, int Cin) {
  return (45 * static_cast<size_t>(C) * Cin + 4 * static_cast<size_t>(C)) * sizeof(T);
}

// Host float values uploaded into a T array on the device: float is copied
// directly; half is staged in `scratch` (which must hold count floats) and
// converted there.
template <class T>
void UploadConverted(T* device, const float* host, size_t count, void* scratch);

// Host float weights of n x c x h x w (N, C, H, W) uploaded into a T array
// on the device: re-laid out as N, H, W, C for a half layer in that layout
// (staged in `scratch`, which must hold n x c x h x w floats), else as
// UploadConverted.
template <class T>
void UploadWeights(T* device, const float* host, int n, int c, int h, int w, bool nhwc,
                   void* scratch);

// dst[c * rows + r] = src[r * cols + c] for r < rows, c < cols.
std::vector<float> Transposed(const float* src, int rows, int cols);

}  // namespace vantal::cudnn_backend
