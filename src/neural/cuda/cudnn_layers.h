#pragma once

// The layers that run on cuDNN, for the cuDNN network (zq4-cudnn): ConvLayer
// (a convolution with fused bias, ReLU and residual addition) and
// SoftMaxLayer, with the holders of cuDNN's descriptors and the workspace
// query of the network's setup. The layer contract is layers.h's.
//
// cuDNN's legacy descriptor calls live in this header's source file alone;
// the descriptor types appear here only as their structs, so includers
// need neither cudnn.h nor its deprecation warnings.

#include <cstddef>

#include "neural/cuda/layers.h"

struct cudnnTensorStruct;
struct cudnnFilterStruct;
struct cudnnConvolutionStruct;
struct cudnnActivationStruct;

namespace vantal::cudnn_backend {

// Create (checked) and destroy (a failure is logged) one descriptor.
void CreateDescriptor(cudnnTensorStruct** descriptor);
void CreateDescriptor(cudnnFilterStruct** descriptor);
void CreateDescriptor(cudnnConvolutionStruct** descriptor);
void CreateDescriptor(cudnnActivationStruct** descriptor);
void DestroyDescriptor(cudnnTensorStruct* descriptor) noexcept;
void DestroyDescriptor(cudnnFilterStruct* descriptor) noexcept;
void DestroyDescriptor(cudnnConvolutionStruct* descriptor) noexcept;
void DestroyDescriptor(cudnnActivationStruct* descriptor) noexcept;

// One cuDNN descriptor: created with the holder, destroyed with it
// (destructors never throw).
template <class S>
class CudnnDescriptor {
 public:
  CudnnDescriptor() { CreateDescriptor(&descriptor_); }
  CudnnDescriptor(const CudnnDescriptor&) = delete;
  CudnnDescriptor& operator=(const CudnnDescriptor&) = delete;
  ~CudnnDescriptor() {
    if (descriptor_) DestroyDescriptor(descriptor_);
  }

  S* get() const { return descriptor_; }

 private:
  S* descriptor_ = nullptr;
};

using TensorDescriptor = CudnnDescriptor<cudnnTensorStruct>;
using FilterDescriptor = CudnnDescriptor<cudnnFilterStruct>;
using ConvolutionDescriptor = CudnnDescriptor<cudnnConvolutionStruct>;
using ActivationDescriptor = CudnnDescriptor<cudnnActivationStruct>;

// The forward algorithm of a ConvLayer, as a cuDNN enumerator: Winograd
// non-fused (7) for a convolution wider than 1x1 with more than 32 outputs
// in N, C, H, W; implicit precomputed GEMM (1) otherwise.
int ConvolutionAlgorithm(int outputs, int filter_size, bool nhwc);

// What a ConvLayer is built with besides its input (or its layout), in the
// order of the layer's parameters (layers.h): C outputs of filter_size x
// filter_size over Cin inputs on the H x W board, bias and ReLU as set.
struct ConvLayerSpec {
  int channels = 0;
  int height = 8;
  int width = 8;
  int filter_size = 3;
  int input_channels = 0;
  bool relu = false;
  bool bias = false;
};

// C outputs of filter_size x filter_size (3 or 1, padding filter_size / 2)
// over Cin input channels on the H x W board, then bias, the residual input2
// when Eval is given one, and ReLU. Half layers in N, H, W, C use tensor-op
// math.
template <class T>
class ConvLayer : public BaseLayer<T> {
 public:
  ConvLayer(BaseLayer<T>* ip, const ConvLayerSpec& spec);
  // The network's first layer, whose layout is given.
  ConvLayer(bool nhwc, const ConvLayerSpec& spec);
  // filters C x Cin x filter_size^2 (output, input, row, column), biases C
  // or null (zeros). Half layers stage through scratch (C x Cin x
  // filter_size^2 floats).
  void LoadWeights(const float* filters, const float* biases, void* scratch);
  // The cuDNN workspace is the whole scratch.
  void Eval(int N, T* output, const T* input, const T* input2, void* scratch, size_t scratch_size,
            cudnnContext* cudnn, cublasHandle_t cublas) override;

 private:
  void Describe();

  const int c_input_;
  const int filter_size_;
  const bool relu_;
  const bool bias_;
  DeviceArray<T> biases_;
  DeviceArray<T> weights_;
  FilterDescriptor filter_desc_;
  ConvolutionDescriptor conv_desc_;
  TensorDescriptor out_desc_;
  TensorDescriptor in_desc_;
  TensorDescriptor bias_desc_;
  ActivationDescriptor activation_desc_;
  const int conv_algo_;
};

// Softmax over all C x H x W values of each position (the WDL value head).
template <class T>
class SoftMaxLayer : public BaseLayer<T> {
 public:
  explicit SoftMaxLayer(BaseLayer<T>* ip);
  void Eval(int N, T* output, const T* input, const T* input2, void* scratch, size_t scratch_size,
            cudnnContext* cudnn, cublasHandle_t cublas) override;

 private:
  TensorDescriptor out_desc_;
};

// The workspace cuDNN asks for a 3x3 convolution of `channels` inputs and
// outputs over max_batch positions, in the network's layout and precision,
// with the algorithm of that layout's wide convolutions (implicit
// precomputed GEMM in N, H, W, C, Winograd non-fused in N, C, H, W) and
// tensor-op math. Checked.
size_t ConvolutionWorkspaceBytes(cudnnContext* cudnn, bool half, bool nhwc, int max_batch,
                                 int channels);

}  // namespace vantal::cudnn_backend
