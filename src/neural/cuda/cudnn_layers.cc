// Built with -Wno-deprecated-declarations: cuDNN 9 keeps the legacy
// descriptor and convolution calls used here but marks them deprecated.

#include "neural/cuda/cudnn_layers.h"

#include <type_traits>

#include "neural/cuda/cudnn_common.h"
#include "neural/cuda/kernels.h"

namespace vantal::cudnn_backend {
namespace {

// Everything but float maps to half, which holds because the layers are instantiated only for
// float and __half at the end of the file.
template <class T>
constexpr cudnnDataType_t DataType() {
  return std::is_same_v<T, float> ? CUDNN_DATA_FLOAT : CUDNN_DATA_HALF;
}

cudnnTensorFormat_t Format(bool nhwc) { return nhwc ? CUDNN_TENSOR_NHWC : CUDNN_TENSOR_NCHW; }

}  // namespace

// The overloads let CudnnDescriptor<S> pick the right cuDNN call from its struct type alone. A
// failure throws out of the holder's constructor, so no holder is left with a descriptor that was
// never created.
void CreateDescriptor(cudnnTensorStruct** descriptor) {
  ReportCUDNNErrors(cudnnCreateTensorDescriptor(descriptor));
}
void CreateDescriptor(cudnnFilterStruct** descriptor) {
  ReportCUDNNErrors(cudnnCreateFilterDescriptor(descriptor));
}
void CreateDescriptor(cudnnConvolutionStruct** descriptor) {
  ReportCUDNNErrors(cudnnCreateConvolutionDescriptor(descriptor));
}
void CreateDescriptor(cudnnActivationStruct** descriptor) {
  ReportCUDNNErrors(cudnnCreateActivationDescriptor(descriptor));
}
// Called from holder destructors, possibly while an exception unwinds, so a failure may only be
// logged.
void DestroyDescriptor(cudnnTensorStruct* descriptor) noexcept {
  LogFailedCudnnRelease(cudnnDestroyTensorDescriptor(descriptor), "a tensor descriptor");
}
void DestroyDescriptor(cudnnFilterStruct* descriptor) noexcept {
  LogFailedCudnnRelease(cudnnDestroyFilterDescriptor(descriptor), "a filter descriptor");
}
void DestroyDescriptor(cudnnConvolutionStruct* descriptor) noexcept {
  LogFailedCudnnRelease(cudnnDestroyConvolutionDescriptor(descriptor), "a convolution descriptor");
}
void DestroyDescriptor(cudnnActivationStruct* descriptor) noexcept {
  LogFailedCudnnRelease(cudnnDestroyActivationDescriptor(descriptor), "an activation descriptor");
}

// The bound is strict: in N, C, H, W a 3x3 convolution with 33 outputs takes Winograd, one with 32
// stays on GEMM. Eval relies on N, H, W, C always getting GEMM, and ConvolutionWorkspaceBytes
// repeats the choice for wide convolutions, so change them together.
int ConvolutionAlgorithm(int outputs, int filter_size, bool nhwc) {
  return outputs > 32 && !nhwc && filter_size > 1
             ? CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD_NONFUSED
             : CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM;
}

// ---------------------------------------------------------------------------

template <class T>
ConvLayer<T>::ConvLayer(BaseLayer<T>* ip, const ConvLayerSpec& spec)
    : BaseLayer<T>(spec.channels, spec.height, spec.width, ip),
      c_input_(spec.input_channels),
      filter_size_(spec.filter_size),
      relu_(spec.relu),
      bias_(spec.bias),
      biases_(spec.channels),
      weights_(static_cast<size_t>(spec.channels) * c_input_ * filter_size_ * filter_size_),
      conv_algo_(ConvolutionAlgorithm(spec.channels, filter_size_, this->nhwc_)) {
  // By now the initialisers have run in the order the class declares the members: c_input_ and
  // filter_size_ must stay declared before weights_ and conv_algo_, which are computed from them.
  // The descriptors exist too, and are released if Describe throws.
  Describe();
}

// Without an input layer there is no layout to inherit, so the base gets a null input and the
// layout directly.
template <class T>
ConvLayer<T>::ConvLayer(bool nhwc, const ConvLayerSpec& spec)
    : BaseLayer<T>(spec.channels, spec.height, spec.width, nullptr, nhwc),
      c_input_(spec.input_channels),
      filter_size_(spec.filter_size),
      relu_(spec.relu),
      bias_(spec.bias),
      biases_(spec.channels),
      weights_(static_cast<size_t>(spec.channels) * c_input_ * filter_size_ * filter_size_),
      conv_algo_(ConvolutionAlgorithm(spec.channels, filter_size_, nhwc)) {
  Describe();
}

// Fills in the descriptors that do not depend on the batch size, once per layer; Eval sets the
// input and output tensors, whose N changes from call to call.
template <class T>
void ConvLayer<T>::Describe() {
  const cudnnTensorFormat_t format = Format(this->nhwc_);
  ReportCUDNNErrors(cudnnSetFilter4dDescriptor(filter_desc_.get(), DataType<T>(), format, this->C,
                                               c_input_, filter_size_, filter_size_));
  ReportCUDNNErrors(
      cudnnSetTensor4dDescriptor(bias_desc_.get(), format, DataType<T>(), 1, this->C, 1, 1));
  // With stride and dilation 1 this keeps the board's size: 3x3 pads by 1, 1x1 by 0. Eval depends
  // on it, giving input and output the same H and W.
  const int pad = filter_size_ / 2;
  ReportCUDNNErrors(cudnnSetConvolution2dDescriptor(conv_desc_.get(), pad, pad, 1, 1, 1, 1,
                                                    CUDNN_CROSS_CORRELATION, DataType<T>()));
  if (std::is_same_v<T, __half> && this->nhwc_) {
    ReportCUDNNErrors(cudnnSetConvolutionMathType(conv_desc_.get(), CUDNN_TENSOR_OP_MATH));
  }
  // The identity activation lets the fused call add a bias or residual without clipping negative
  // values.
  ReportCUDNNErrors(cudnnSetActivationDescriptor(
      activation_desc_.get(), relu_ ? CUDNN_ACTIVATION_RELU : CUDNN_ACTIVATION_IDENTITY,
      CUDNN_NOT_PROPAGATE_NAN, 0.0));
}

// Must run before the first Eval, since the constructor allocates the weights and biases without
// filling them.
template <class T>
void ConvLayer<T>::LoadWeights(const float* filters, const float* biases, void* scratch) {
  UploadWeights(weights_.get(), filters, this->C, c_input_, filter_size_, filter_size_, this->nhwc_,
                scratch);
  // Without biases the array holds zeros: the fused call with a residual
  // adds it whatever the flags.
  if (biases) {
    UploadConverted(biases_.get(), biases, this->C, scratch);
  } else {
    // Zero bytes are 0.0 in float and in half alike, so a byte fill serves both types.
    ReportCUDAErrors(cudaMemset(biases_.get(), 0, biases_.bytes()));
  }
}

// Chooses the cheapest cuDNN call that covers the residual, bias and ReLU this layer needs. Each
// call rewrites the layer's own tensor descriptors for N, so calls on one layer must not overlap.
template <class T>
void ConvLayer<T>::Eval(int N, T* output, const T* input, const T* input2, void* scratch,
                        size_t scratch_size, cudnnContext* cudnn, cublasHandle_t) {
  const cudnnTensorFormat_t format = Format(this->nhwc_);
  ReportCUDNNErrors(cudnnSetTensor4dDescriptor(out_desc_.get(), format, DataType<T>(), N, this->C,
                                               this->H, this->W));
  ReportCUDNNErrors(cudnnSetTensor4dDescriptor(in_desc_.get(), format, DataType<T>(), N, c_input_,
                                               this->H, this->W));
  // A beta of 0 makes the plain convolution overwrite output instead of adding to its old
  // contents.
  const float alpha = 1.0f, beta = 0.0f;
  const auto algo = static_cast<cudnnConvolutionFwdAlgo_t>(conv_algo_);
  auto convolve = [&] {
    ReportCUDNNErrors(cudnnConvolutionForward(
        cudnn, &alpha, in_desc_.get(), input, filter_desc_.get(), weights_.get(), conv_desc_.get(),
        algo, scratch, scratch_size, &beta, out_desc_.get(), output));
  };
  // Computes activation(convolution + alpha2 * z + bias) in one call. z is described by out_desc_,
  // so it must have the output's shape, type and layout.
  auto fused = [&](float alpha2, const T* z) {
    ReportCUDNNErrors(cudnnConvolutionBiasActivationForward(
        cudnn, &alpha, in_desc_.get(), input, filter_desc_.get(), weights_.get(), conv_desc_.get(),
        algo, scratch, scratch_size, &alpha2, out_desc_.get(), z, bias_desc_.get(), biases_.get(),
        activation_desc_.get(), out_desc_.get(), output));
  };
  // The residual is tested first because only the fused call adds input2; the other branches would
  // drop it. The flags still matter here: relu_ chose the activation, and a missing bias was
  // loaded as zeros.
  if (input2) {
    fused(1.0f, input2);
  } else if (!relu_ && !bias_) {
    convolve();
  } else if (this->nhwc_ || relu_) {
    // There is no residual here, so a scale of 0 cancels z, and output merely fills the argument
    // with a tensor of the right shape. N, H, W, C may come here without ReLU because its
    // algorithm is always the GEMM one, which accepts the identity activation.
    fused(0.0f, output);
  } else {
    // cuDNN takes the identity activation only with the implicit
    // precomputed GEMM: a bias alone in N, C, H, W is a kernel of ours.
    convolve();
    // Reached only with a bias, no ReLU and no residual; the bias is added in place on the
    // convolution's result.
    addBias_NCHW<T>(output, output, biases_.get(), N, this->C, this->H, this->W, false);
  }
}

// ---------------------------------------------------------------------------

template <class T>
SoftMaxLayer<T>::SoftMaxLayer(BaseLayer<T>* ip)
    : BaseLayer<T>(ip->GetC(), ip->GetH(), ip->GetW(), ip) {}

template <class T>
void SoftMaxLayer<T>::Eval(int N, T* output, const T* input, const T*, void*, size_t,
                           cudnnContext* cudnn, cublasHandle_t) {
  // One descriptor serves both input and output, as softmax keeps the shape. It is set on each
  // call because N varies.
  ReportCUDNNErrors(cudnnSetTensor4dDescriptor(out_desc_.get(), Format(this->nhwc_), DataType<T>(),
                                               N, this->C, this->H, this->W));
  const float alpha = 1.0f, beta = 0.0f;
  ReportCUDNNErrors(cudnnSoftmaxForward(cudnn, CUDNN_SOFTMAX_ACCURATE, CUDNN_SOFTMAX_MODE_INSTANCE,
                                        &alpha, out_desc_.get(), input, &beta, out_desc_.get(),
                                        output));
}

// ---------------------------------------------------------------------------

size_t ConvolutionWorkspaceBytes(cudnnContext* cudnn, bool half, bool nhwc, int max_batch,
                                 int channels) {
  const cudnnDataType_t type = half ? CUDNN_DATA_HALF : CUDNN_DATA_FLOAT;
  const cudnnTensorFormat_t format = Format(nhwc);
  // Local holders, so the descriptors are released on return and also when one of the checks below
  // throws.
  FilterDescriptor filter;
  ConvolutionDescriptor conv;
  TensorDescriptor tensor;
  ReportCUDNNErrors(
      cudnnSetFilter4dDescriptor(filter.get(), type, format, channels, channels, 3, 3));
  // Also used as the output tensor below: a 3x3 convolution with padding 1 and equal channel
  // counts keeps the 8x8 shape.
  ReportCUDNNErrors(
      cudnnSetTensor4dDescriptor(tensor.get(), format, type, max_batch, channels, 8, 8));
  ReportCUDNNErrors(
      cudnnSetConvolution2dDescriptor(conv.get(), 1, 1, 1, 1, 1, 1, CUDNN_CROSS_CORRELATION, type));
  ReportCUDNNErrors(cudnnSetConvolutionMathType(conv.get(), CUDNN_TENSOR_OP_MATH));
  // Has to match what ConvolutionAlgorithm picks for the wide layers, since the workspace size
  // depends on the algorithm that will run.
  const cudnnConvolutionFwdAlgo_t algo = nhwc ? CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM
                                              : CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD_NONFUSED;
  size_t bytes = 0;
  ReportCUDNNErrors(cudnnGetConvolutionForwardWorkspaceSize(
      cudnn, tensor.get(), filter.get(), conv.get(), tensor.get(), algo, &bytes));
  return bytes;
}

// The template bodies are in this source file, so other files can link only against the types
// instantiated here.
template class ConvLayer<float>;
template class ConvLayer<__half>;
template class SoftMaxLayer<float>;
template class SoftMaxLayer<__half>;

}  // namespace vantal::cudnn_backend
