/*
 * Runs the layers of a neural network on a CUDA device by chaining the kernel launchers with
 * cuBLAS matrix products. A layer checks its shape and allocates device arrays when built,
 * receives host floats through its load methods, and computes a batch of N positions in Eval.
 * Weights stay row-major as the host gives them, or are transposed or Winograd-transformed while
 * loading, depending on the kernel that reads them. Loading and several Eval methods share one
 * caller-owned scratch buffer, whose contents last only for the call. Winograd layers and the
 * four-step SE path split it into two halves, so that a product never writes over its own input.
 * Residual blocks also pass state to each other through their input and output buffers, so their
 * order matters.
 */
#include "neural/cuda/layers.h"

#include <string>
#include <type_traits>

#include "neural/cuda/cublas_gemm.h"
#include "neural/cuda/kernels.h"
#include "utils/exception.h"

namespace vantal::cudnn_backend {
namespace {

// The Winograd output transform runs one thread per channel within a block, so the channel count
// has a hard ceiling. Testing it in the constructor gives an error that names the layer, instead
// of a failed launch during evaluation.
void RequireChannels(const char* what, int channels, int limit) {
  if (channels < 1 || channels > limit) {
    throw Exception(std::string(what) + " has " + std::to_string(channels) +
                    " channels; the CUDA backend runs 1 to " + std::to_string(limit) + ".");
  }
}

// Returns se_k.
int RequireSeWidth(int se_k, int channels) {
  // The output transform kernels accept an SE width of at most the channel count. Handing the
  // width back lets constructors run this test inside their initializer lists.
  if (se_k < 1 || se_k > channels) {
    throw Exception("SE unit of width " + std::to_string(se_k) + " over " +
                    std::to_string(channels) + " channels; the width must be 1 to " +
                    std::to_string(channels) + ".");
  }
  return se_k;
}

// What addVectors applies to each sum, in this order.
struct VectorActivations {
  bool relu = false;
  bool tanh = false;
  bool sigmoid = false;
};

// addVectors with its activations named.
template <class T>
void AddVectors(T* c, const T* a, const T* b, int size, int asize, int bsize,
                const VectorActivations& activations) {
  addVectors<T>(c, a, b, size, asize, bsize, activations.relu, activations.tanh,
                activations.sigmoid);
}

// scratch_size is in bytes while the pointer steps in elements of T, hence the division by
// sizeof(T). For half values and 4096 bytes this gives element 1024, which is byte 2048. Each half
// must hold the largest tensor put there; for a Winograd layer that is 36 * 4N * channels
// elements.
template <class T>
T* SecondHalf(void* scratch, size_t scratch_size) {
  return static_cast<T*>(scratch) + scratch_size / (2 * sizeof(T));
}

// The 36 products of one Winograd convolution: C outputs, 4N tiles, k inputs.
template <class T>
void WinogradGemm(cublasHandle_t cublas, bool use_gemm_ex, int C, int N, int k, const T* filters,
                  const T* transformed_input, T* transformed_output) {
  // An 8x8 board splits into four 4x4 output tiles, so N = 2 gives 8 columns per product.
  const int tiles = 4 * N;
  // F(4x4, 3x3) works on 6x6 tiles, and each of the 36 points is an independent product (C x k) *
  // (k x tiles). cuBLAS is column-major, so the k channel values of a tile lie side by side. The
  // strides are widened before multiplying so that large batches do not overflow int.
  GemmStridedBatched<T>(cublas, use_gemm_ex, CUBLAS_OP_N, CUBLAS_OP_N, C, tiles, k, filters, C,
                        static_cast<long long>(C) * k, transformed_input, k,
                        static_cast<long long>(tiles) * k, transformed_output, C,
                        static_cast<long long>(tiles) * C, 36);
}

// Filters (C x Cin x 9 floats) staged in scratch, converted and transformed
// into `transformed`; biases (when given) into `biases`.
template <class T>
void LoadWinogradConv(int C, int Cin, const float* filters, const float* biases, T* transformed,
                      T* bias_array, void* scratch) {
  // The staged filters must lie beyond the raw floats that UploadConverted puts at the start of
  // scratch. Those take 36 * C * Cin bytes, while this offset counts elements of T. With C = Cin =
  // 64 and half values the floats end at byte 147456 and staging starts at element 147712, byte
  // 295424. Scratch therefore needs room for offset + 9 * C * Cin elements.
  const size_t offset = 36 * static_cast<size_t>(C) * Cin + 4 * static_cast<size_t>(C);
  T* staged = static_cast<T*>(scratch) + offset;
  UploadConverted(staged, filters, static_cast<size_t>(C) * Cin * 9, scratch);
  // This reuses the start of scratch while the staged filters still wait for their transform; the
  // offset above keeps them intact.
  if (biases) UploadConverted(bias_array, biases, C, scratch);
  filterTransform(C, Cin, transformed, staged);
}

}  // namespace

// Host floats reach the device as T. The float case copies directly and ignores scratch; the half
// case needs count * 4 bytes of scratch, because the conversion runs on the device.
template <class T>
void UploadConverted(T* device, const float* host, size_t count, void* scratch) {
  // Besides saving work, this keeps an empty launch away from copyTypeConverted, which does not
  // check its own launch.
  if (count == 0) return;
  if constexpr (std::is_same_v<T, float>) {
    ReportCUDAErrors(cudaMemcpy(device, host, count * sizeof(float), cudaMemcpyHostToDevice));
  } else {
    // The copy takes its turn on the default stream after kernels already queued, so back-to-back
    // uploads can share scratch without an explicit wait. It has also finished reading the host
    // memory on return, which lets callers pass temporary vectors.
    ReportCUDAErrors(cudaMemcpy(scratch, host, count * sizeof(float), cudaMemcpyHostToDevice));
    copyTypeConverted(device, static_cast<const float*>(scratch), static_cast<int>(count));
  }
}

template void UploadConverted<float>(float*, const float*, size_t, void*);
template void UploadConverted<__half>(__half*, const float*, size_t, void*);

// The layout flag matters for half values only: a float tensor stays in N, C, H, W order even when
// nhwc is true.
template <class T>
void UploadWeights(T* device, const float* host, int n, int c, int h, int w, bool nhwc,
                   void* scratch) {
  const size_t count = static_cast<size_t>(n) * c * h * w;
  if constexpr (std::is_same_v<T, __half>) {
    if (nhwc) {
      ReportCUDAErrors(cudaMemcpy(scratch, host, count * sizeof(float), cudaMemcpyHostToDevice));
      // Input and output counts are equal, so the kernel only reorders and converts, with no zero
      // padding.
      fp32NCHWtofp16NHWC(device, static_cast<const float*>(scratch), n, c, n, c, h, w);
      return;
    }
  }
  UploadConverted(device, host, count, scratch);
}

template void UploadWeights<float>(float*, const float*, int, int, int, int, bool, void*);
template void UploadWeights<__half>(__half*, const float*, int, int, int, int, bool, void*);

// Row-major in, row-major out: the 2 x 3 matrix 1 2 3 4 5 6 becomes the 3 x 2 matrix 1 4 2 5 3 6.
std::vector<float> Transposed(const float* src, int rows, int cols) {
  std::vector<float> dst(static_cast<size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) dst[static_cast<size_t>(c) * rows + r] = src[r * cols + c];
  }
  return dst;
}

// The second matrix and its biases are sized for 2c outputs, because the unit yields both a scale
// and a bias for each channel.
template <class T>
SeUnitWeights<T>::SeUnitWeights(int c, int k)
    : channels(c),
      se_k(RequireSeWidth(k, c)),
      w1(static_cast<size_t>(c) * k),
      w2(static_cast<size_t>(k) * 2 * c),
      b1(k),
      b2(2 * static_cast<size_t>(c)) {}

// Host matrices have one row per output (se_k x channels, then 2 * channels x se_k). The kernels
// that take these weights read them with one row per input, so both are transposed on the host
// first. Biases need no reordering.
template <class T>
void SeUnitWeights<T>::Load(const float* host_w1, const float* host_b1, const float* host_w2,
                            const float* host_b2, void* scratch) {
  const std::vector<float> w1_transposed = Transposed(host_w1, se_k, channels);
  UploadConverted(w1.get(), w1_transposed.data(), w1_transposed.size(), scratch);
  const std::vector<float> w2_transposed = Transposed(host_w2, 2 * channels, se_k);
  UploadConverted(w2.get(), w2_transposed.data(), w2_transposed.size(), scratch);
  UploadConverted(b1.get(), host_b1, se_k, scratch);
  UploadConverted(b2.get(), host_b2, 2 * static_cast<size_t>(channels), scratch);
}

// A layer takes over the layout of the layer before it; without one it uses N, C, H, W. Layers
// that work in one layout only use the other constructor and pass it explicitly.
template <class T>
BaseLayer<T>::BaseLayer(int c, int h, int w, BaseLayer* ip)
    : BaseLayer(c, h, w, ip, ip ? ip->isNHWC() : false) {}

template <class T>
BaseLayer<T>::BaseLayer(int c, int h, int w, BaseLayer* ip, bool nhwc)
    : input_(ip), C(c), H(h), W(w), nhwc_(nhwc) {}

// ---------------------------------------------------------------------------

template <class T>
FusedWinogradConvSELayer<T>::FusedWinogradConvSELayer(BaseLayer<T>* ip,
                                                      const FusedWinogradConvSpec& spec)
    : BaseLayer<T>(spec.channels, spec.height, spec.width, ip, false),
      c_input_(spec.input_channels),
      relu_(spec.relu),
      bias_(spec.bias),
      skip_(spec.skip_add),
      has_se_(spec.se),
      se_k_(spec.se_k),
      use_gemm_ex_(spec.use_gemm_ex) {
  const int c = spec.channels;
  // The tile count in WinogradGemm and the launchers both assume four tiles per position, which
  // holds for this board size alone.
  if (spec.height != 8 || spec.width != 8) {
    throw Exception("Winograd convolutions run on the 8x8 board only.");
  }
  RequireChannels("A 3x3 convolution", c, kMaxWinogradChannels);
  RequireChannels("The input of a 3x3 convolution", c_input_, kMaxWinogradChannels);
  if (bias_) biases_ = DeviceArray<T>(c);
  transformed_filters_ = DeviceArray<T>(36 * static_cast<size_t>(c) * c_input_);
  if (has_se_) se_ = SeUnitWeights<T>(c, se_k_);
}

// Biases are dropped when the layer was built without them, as no device array was allocated to
// receive them.
template <class T>
void FusedWinogradConvSELayer<T>::LoadWeights(const float* filters, const float* biases,
                                              void* scratch) {
  LoadWinogradConv<T>(this->C, c_input_, filters, bias_ ? biases : nullptr,
                      transformed_filters_.get(), biases_.get(), scratch);
}

// The SE arrays get their sizes in the constructor only when the spec asks for SE, so this call
// belongs to such layers.
template <class T>
void FusedWinogradConvSELayer<T>::LoadSEWeights(const float* w1, const float* b1, const float* w2,
                                                const float* b2, void* scratch) {
  se_.Load(w1, b1, w2, b2, scratch);
}

// Data goes from input to the first half of scratch (transformed), through the 36 products into
// the second half, and from there to output as a plain board tensor. input2 is the skip tensor and
// is used only by the variants with a skip.
template <class T>
void FusedWinogradConvSELayer<T>::Eval(int N, T* output, const T* input, const T* input2,
                                       void* scratch, size_t scratch_size, cudnnContext*,
                                       cublasHandle_t cublas) {
  const int channels = this->C;
  T* transformed_input = static_cast<T*>(scratch);
  T* transformed_output = SecondHalf<T>(scratch, scratch_size);
  InputTransform<T>(N, c_input_, transformed_input, input);
  WinogradGemm<T>(cublas, use_gemm_ex_, channels, N, c_input_, transformed_filters_.get(),
                  transformed_input, transformed_output);
  const T* b = biases_.get();
  // The flags are template arguments of the kernel, so run-time values have to be matched to the
  // instances that exist. SE comes only together with ReLU, bias and skip; a combination such as
  // SE without a skip ends in the exception below.
  if (has_se_ && relu_ && bias_ && skip_) {
    OutputTransform<T, true, true, true, true>(N, channels, se_k_, output, transformed_output,
                                               input2, b, se_.w1.get(), se_.b1.get(), se_.w2.get(),
                                               se_.b2.get());
  } else if (!has_se_ && relu_ && bias_ && !skip_) {
    OutputTransform<T, false, true, true, false>(N, channels, 0, output, transformed_output,
                                                 nullptr, b, nullptr, nullptr, nullptr, nullptr);
  } else if (!has_se_ && relu_ && bias_ && skip_) {
    OutputTransform<T, false, true, true, true>(N, channels, 0, output, transformed_output, input2,
                                                b, nullptr, nullptr, nullptr, nullptr);
  } else if (!has_se_ && !relu_ && bias_ && !skip_) {
    OutputTransform<T, false, false, true, false>(N, channels, 0, output, transformed_output,
                                                  nullptr, b, nullptr, nullptr, nullptr, nullptr);
  } else {
    throw Exception("unsupported network type!");
  }
}

// ---------------------------------------------------------------------------

template <class T>
ResidualBlock<T>::ResidualBlock(BaseLayer<T>* ip, const ResidualBlockSpec& spec)
    : BaseLayer<T>(spec.channels, 8, 8, ip),
      has_se_(spec.se),
      se_k_(spec.se_k),
      use_gemm_ex_(spec.use_gemm_ex),
      first_block_(spec.first),
      last_block_(spec.last) {
  // Both convolutions map c channels to c channels, which the skip connection needs in order to
  // add the input to the result. The filter arrays therefore have equal sizes.
  const int c = spec.channels;
  RequireChannels("A residual block", c, kMaxWinogradChannels);
  biases0_ = DeviceArray<T>(c);
  biases1_ = DeviceArray<T>(c);
  transformed_filters0_ = DeviceArray<T>(36 * static_cast<size_t>(c) * c);
  transformed_filters1_ = DeviceArray<T>(36 * static_cast<size_t>(c) * c);
  if (has_se_) se_ = SeUnitWeights<T>(c, se_k_);
}

template <class T>
void ResidualBlock<T>::LoadWeights0(const float* filters, const float* biases, void* scratch) {
  LoadWinogradConv<T>(this->C, this->C, filters, biases, transformed_filters0_.get(),
                      biases0_.get(), scratch);
}

template <class T>
void ResidualBlock<T>::LoadWeights1(const float* filters, const float* biases, void* scratch) {
  LoadWinogradConv<T>(this->C, this->C, filters, biases, transformed_filters1_.get(),
                      biases1_.get(), scratch);
}

template <class T>
void ResidualBlock<T>::LoadSEWeights(const float* w1, const float* b1, const float* w2,
                                     const float* b2, void* scratch) {
  se_.Load(w1, b1, w2, b2, scratch);
}

// Blocks form a chain over the same two buffers. The first takes a plain tensor in input; each
// block but the last leaves its result transformed in output and plain in input. The next block
// must be called with both buffers unchanged, and the last one writes a plain tensor to output.
// Except in a lone block that is first and last, output must hold 144 * N * C elements, not just
// the 64 * N * C of a board tensor.
template <class T>
void ResidualBlock<T>::Eval(int N, T* output, const T* input, const T*, void* scratch,
                            size_t scratch_size, cudnnContext*, cublasHandle_t cublas) {
  const int channels = this->C;
  T* transformed_input = static_cast<T*>(scratch);
  T* transformed_output = SecondHalf<T>(scratch, scratch_size);
  // The block's untransformed activations (its skip) stay in `input`; the
  // fused kernels below read and rewrite them in place.
  T* skip = const_cast<T*>(input);
  // Only the first block has to transform its input; for later ones the previous block's fused
  // kernel has already done so.
  if (first_block_) {
    InputTransform<T>(N, channels, transformed_input, input);
    WinogradGemm<T>(cublas, use_gemm_ex_, channels, N, channels, transformed_filters0_.get(),
                    transformed_input, transformed_output);
  } else {
    // Here output is read before it is written: it carries the transformed activations of the
    // previous block.
    WinogradGemm<T>(cublas, use_gemm_ex_, channels, N, channels, transformed_filters0_.get(),
                    output, transformed_output);
  }
  // The first convolution's result goes straight into the transformed input of the second, with
  // bias and ReLU but neither skip nor SE. Overwriting the first half of scratch is fine at this
  // point, since the product that read it comes earlier in the order.
  OutputTransform_SE_relu_InputTransform<T, false, true, true, false>(
      N, channels, 0, transformed_input, transformed_output, nullptr, biases0_.get(), nullptr,
      nullptr, nullptr, nullptr);
  WinogradGemm<T>(cublas, use_gemm_ex_, channels, N, channels, transformed_filters1_.get(),
                  transformed_input, transformed_output);
  const T* b = biases1_.get();
  // No further convolution of the chain follows, so the result stays untransformed and input is
  // only read as the skip.
  if (last_block_) {
    if (has_se_) {
      OutputTransform<T, true, true, true, true>(N, channels, se_k_, output, transformed_output,
                                                 input, b, se_.w1.get(), se_.b1.get(), se_.w2.get(),
                                                 se_.b2.get());
    } else {
      OutputTransform<T, false, true, true, true>(N, channels, 0, output, transformed_output, input,
                                                  b, nullptr, nullptr, nullptr, nullptr);
    }
  } else if (has_se_) {
    // The kernel adds the old skip, stores the new activations in its place and writes their
    // transform to output, which is the state the next block expects.
    OutputTransform_SE_relu_InputTransform<T, true, true, true, true>(
        N, channels, se_k_, output, transformed_output, skip, b, se_.w1.get(), se_.b1.get(),
        se_.w2.get(), se_.b2.get());
  } else {
    OutputTransform_SE_relu_InputTransform<T, false, true, true, true>(
        N, channels, 0, output, transformed_output, skip, b, nullptr, nullptr, nullptr, nullptr);
  }
}

// ---------------------------------------------------------------------------

namespace {

// The fused N, H, W, C kernel for this pair; its launcher throws for a
// width of 16 over other than 64 channels, which the four steps run.
template <class T>
bool FusedSeRuns(bool nhwc, int C, int K) {
  if (!std::is_same_v<T, __half> || !nhwc) return false;
  // The width of 16 is settled here without asking the launcher's choice: 128 channels give false
  // and so the four steps, not an exception.
  return K == 16 ? C == 64 : FusedSeNhwcInstance(C, K);
}

}  // namespace

// The choice of kernel is made once, here, so that loading and evaluation agree on which weight
// copies exist. The base class is initialized first, which makes the inherited layout available to
// it.
template <class T>
SELayer<T>::SELayer(BaseLayer<T>* ip, int se_width)
    : BaseLayer<T>(ip->GetC(), ip->GetH(), ip->GetW(), ip),
      se_width_(RequireSeWidth(se_width, ip->GetC())),
      fused_(FusedSeRuns<T>(this->nhwc_, ip->GetC(), se_width)) {
  const size_t c = this->C;
  const size_t k = se_width_;
  fc1_weights_ = DeviceArray<T>(k * c);
  fc2_weights_ = DeviceArray<T>(2 * c * k);
  // The fused kernel reads the matrices transposed. The plain copies are kept as well, for the
  // four-step path in Eval.
  if (fused_) {
    fc1_weights_t_ = DeviceArray<T>(c * k);
    fc2_weights_t_ = DeviceArray<T>(k * 2 * c);
  }
  fc1_biases_ = DeviceArray<T>(k);
  fc2_biases_ = DeviceArray<T>(2 * c);
  prev_biases_ = DeviceArray<T>(c);
}

template <class T>
void SELayer<T>::LoadWeights(const float* w1, const float* b1, const float* w2, const float* b2,
                             const float* prev_biases, void* scratch) {
  const int c = this->C;
  const int k = se_width_;
  UploadConverted(fc1_weights_.get(), w1, fc1_weights_.size(), scratch);
  UploadConverted(fc2_weights_.get(), w2, fc2_weights_.size(), scratch);
  if (fused_) {
    const std::vector<float> w1_t = Transposed(w1, k, c);
    UploadConverted(fc1_weights_t_.get(), w1_t.data(), w1_t.size(), scratch);
    const std::vector<float> w2_t = Transposed(w2, 2 * c, k);
    UploadConverted(fc2_weights_t_.get(), w2_t.data(), w2_t.size(), scratch);
  }
  UploadConverted(fc1_biases_.get(), b1, k, scratch);
  UploadConverted(fc2_biases_.get(), b2, 2 * static_cast<size_t>(c), scratch);
  if (prev_biases) {
    UploadConverted(prev_biases_.get(), prev_biases, c, scratch);
  } else {
    // Eval passes this array to its kernels unconditionally, so missing biases must read as zeros
    // rather than as whatever the allocation held.
    ReportCUDAErrors(cudaMemset(prev_biases_.get(), 0, prev_biases_.bytes()));
  }
}

// The fused kernel takes the skip from input2, while the four-step path expects it in output on
// entry and does not look at input2. A caller that may meet either path has to provide the skip in
// both places.
template <class T>
void SELayer<T>::Eval(int N, T* output, const T* input, const T* input2, void* scratch,
                      size_t scratch_size, cudnnContext*, cublasHandle_t cublas) {
  const int c = this->C;
  const int k = se_width_;
  if constexpr (std::is_same_v<T, __half>) {
    if (fused_ &&
        Se_Fp16_NHWC(N, c, k, output, input2, input, fc1_weights_t_.get(), fc1_biases_.get(),
                     fc2_weights_t_.get(), fc2_biases_.get(), prev_biases_.get())) {
      return;
    }
  }
  // Half layers keep their layout; float layers are always N, C, H, W.
  const bool nhwc = std::is_same_v<T, __half> && this->nhwc_;
  // The halves are reused in turn: the means in pooled feed the first product into hidden, after
  // which pooled is free for the second product. It must therefore hold 2 * N * C elements; N = 2,
  // C = 64 and width 32 need 256 there and 64 in hidden.
  T* pooled = SecondHalf<T>(scratch, scratch_size);  // N x C, then N x 2C
  T* hidden = static_cast<T*>(scratch);              // N x k
  globalAvgPool<T>(N, c, pooled, input, prev_biases_.get(), nhwc);
  // The host matrix has k rows of c values, which column-major cuBLAS sees as c x k; hence the
  // transposed operand with leading dimension c. The result keeps the k values of a position
  // together.
  Gemm<T>(cublas, CUBLAS_OP_T, CUBLAS_OP_N, k, N, c, fc1_weights_.get(), c, pooled, c, hidden, k);
  // The bias array is shorter than the sum and repeats for each position: with k = 32, element 70
  // takes bias 70 % 32 = 6 of the third position.
  AddVectors<T>(hidden, fc1_biases_.get(), hidden, N * k, k, N * k, {.relu = true});
  Gemm<T>(cublas, CUBLAS_OP_T, CUBLAS_OP_N, 2 * c, N, k, fc2_weights_.get(), k, hidden, k, pooled,
          2 * c);
  // No activation here: globalScale applies the sigmoid itself, and only to the scale half of the
  // 2C values.
  AddVectors<T>(pooled, fc2_biases_.get(), pooled, 2 * c * N, 2 * c, 2 * c * N, {});
  // The previous biases are added a second time because pooling added them to the means only and
  // left input as it was.
  globalScale<T>(N, c, output, input, pooled, prev_biases_.get(), nhwc);
}

// ---------------------------------------------------------------------------

template <class T>
FCLayer<T>::FCLayer(BaseLayer<T>* ip, const FCLayerSpec& spec)
    : BaseLayer<T>(spec.channels, spec.height, spec.width, ip),
      use_bias_(spec.bias),
      use_relu_(spec.relu),
      use_tanh_(spec.tanh) {
  // The product runs over flattened tensors, so a position contributes all its C * H * W values as
  // one input vector.
  const size_t inputs = static_cast<size_t>(ip->GetC()) * ip->GetH() * ip->GetW();
  const size_t outputs = static_cast<size_t>(spec.channels) * spec.height * spec.width;
  weights_ = DeviceArray<T>(inputs * outputs);
  if (use_bias_) biases_ = DeviceArray<T>(outputs);
}

template <class T>
void FCLayer<T>::LoadWeights(const float* weights, const float* biases, void* scratch) {
  const BaseLayer<T>* ip = this->input_;
  const int outputs = this->C * this->H * this->W;
  // Each output's weights are treated as one C x H x W tensor of the input's shape. With N, H, W,
  // C activations they are reordered in the same way, so that weight i still meets input value i
  // in the flat product.
  UploadWeights(weights_.get(), weights, outputs, ip->GetC(), ip->GetH(), ip->GetW(), this->nhwc_,
                scratch);
  if (use_bias_ && biases) UploadConverted(biases_.get(), biases, outputs, scratch);
}

template <class T>
void FCLayer<T>::Eval(int N, T* output, const T* input, const T*, void*, size_t, cudnnContext*,
                      cublasHandle_t cublas) {
  const BaseLayer<T>* ip = this->input_;
  const int inputs = ip->GetC() * ip->GetH() * ip->GetW();
  const int outputs = this->C * this->H * this->W;
  // As the weights are stored row by row per output, they enter the column-major product
  // transposed. The outputs of one position end up contiguous.
  Gemm<T>(cublas, CUBLAS_OP_T, CUBLAS_OP_N, outputs, N, inputs, weights_.get(), inputs, input,
          inputs, output, outputs);
  if (use_bias_ || use_relu_ || use_tanh_) {
    // Works in place on output. Without biases the null array adds nothing and the call just
    // applies the activations.
    AddVectors<T>(output, use_bias_ ? biases_.get() : nullptr, output, N * outputs, outputs,
                  N * outputs, {.relu = use_relu_, .tanh = use_tanh_});
  }
}

// ---------------------------------------------------------------------------

template <class T>
Conv1Layer<T>::Conv1Layer(BaseLayer<T>* ip, const Conv1LayerSpec& spec)
    : BaseLayer<T>(spec.channels, spec.height, spec.width, ip, false),
      c_input_(spec.input_channels),
      use_relu_(spec.relu),
      use_bias_(spec.bias),
      use_gemm_ex_(spec.use_gemm_ex) {
  if (use_bias_) biases_ = DeviceArray<T>(spec.channels);
  weights_ = DeviceArray<T>(static_cast<size_t>(spec.channels) * c_input_);
}

template <class T>
void Conv1Layer<T>::LoadWeights(const float* weights, const float* biases, void* scratch) {
  UploadConverted(weights_.get(), weights, static_cast<size_t>(this->C) * c_input_, scratch);
  if (use_bias_ && biases) UploadConverted(biases_.get(), biases, this->C, scratch);
}

template <class T>
void Conv1Layer<T>::Eval(int N, T* output, const T* input, const T*, void*, size_t, cudnnContext*,
                         cublasHandle_t cublas) {
  const int channels = this->C;
  const int squares = this->H * this->W;
  // A 1x1 convolution is one product per position: (squares x inputs) * (inputs x channels). On an
  // 8x8 board with 128 input and 32 output channels that is 64 x 128 times 128 x 32. The weight
  // stride of 0 makes all N products share one matrix, and the result is already in N, C, H, W
  // order.
  GemmStridedBatched<T>(cublas, use_gemm_ex_, CUBLAS_OP_N, CUBLAS_OP_N, squares, channels, c_input_,
                        input, squares, static_cast<long long>(squares) * c_input_, weights_.get(),
                        c_input_, 0, output, squares, static_cast<long long>(channels) * squares,
                        N);
  // The bias kernel applies ReLU itself, so a separate pass is needed only when there is no bias.
  if (use_bias_) {
    addBias_NCHW<T>(output, output, biases_.get(), N, channels, this->H, this->W, use_relu_);
  } else if (use_relu_) {
    const int size = N * channels * squares;
    AddVectors<T>(output, output, nullptr, size, size, 0, {.relu = true});
  }
}

// ---------------------------------------------------------------------------

template <class T>
PolicyMapLayer<T>::PolicyMapLayer(BaseLayer<T>* ip, int c, int h, int w, int used_size)
    : BaseLayer<T>(c, h, w, ip), used_size_(used_size) {
  // The index array covers the whole input, not just used_size: in N, H, W, C order the used
  // channels are spread over the full tensor.
  const int input_values = ip->GetC() * ip->GetH() * ip->GetW();
  if (input_values < used_size) {
    throw Exception("The policy map needs " + std::to_string(used_size / 64) +
                    " policy channels; the network has " + std::to_string(ip->GetC()) + ".");
  }
  indices_ = DeviceArray<int16_t>(input_values);
}

template <class T>
void PolicyMapLayer<T>::LoadWeights(const int16_t* map) {
  const BaseLayer<T>* ip = this->input_;
  // In N, C, H, W order the used planes come first, so the map applies as given and planes past
  // used_size_ are never visited.
  if (!this->nhwc_) {
    ReportCUDAErrors(
        cudaMemcpy(indices_.get(), map, used_size_ * sizeof(int16_t), cudaMemcpyHostToDevice));
    return;
  }
  const int planes = used_size_ / 64;
  const int channels = ip->GetC();
  // Channels beyond the mapped planes keep -1, which PolicyMap skips.
  std::vector<int16_t> relaid(static_cast<size_t>(channels) * 64, -1);
  for (int s = 0; s < 64; ++s) {
    // The map is ordered by plane and then square, the tensor by square and then channel. With 80
    // channels, plane 2 on square 5 moves from map[133] to relaid[402].
    for (int c = 0; c < planes; ++c) relaid[s * channels + c] = map[c * 64 + s];
  }
  // The kernel must now walk every channel of every square. The plane count above is derived from
  // the old value, so this assignment has to come after it.
  used_size_ = channels * 64;
  ReportCUDAErrors(cudaMemcpy(indices_.get(), relaid.data(), relaid.size() * sizeof(int16_t),
                              cudaMemcpyHostToDevice));
}

// Relies on LoadWeights having filled the indices and settled used_size_. Outputs that no index
// points to keep what the buffer held before.
template <class T>
void PolicyMapLayer<T>::Eval(int N, T* output, const T* input, const T*, void*, size_t,
                             cudnnContext*, cublasHandle_t) {
  const BaseLayer<T>* ip = this->input_;
  PolicyMap<T>(N, output, input, indices_.get(), ip->GetC() * ip->GetH() * ip->GetW(), used_size_,
               this->C * this->H * this->W);
}

// The member functions are defined in this source only, so these lines are what makes the float
// and half versions available to other code. Another element type would need its own set, along
// with matching kernel instances.
template struct SeUnitWeights<float>;
template struct SeUnitWeights<__half>;
template class BaseLayer<float>;
template class BaseLayer<__half>;
template class FusedWinogradConvSELayer<float>;
template class FusedWinogradConvSELayer<__half>;
template class ResidualBlock<float>;
template class ResidualBlock<__half>;
template class SELayer<float>;
template class SELayer<__half>;
template class FCLayer<float>;
template class FCLayer<__half>;
template class Conv1Layer<float>;
template class Conv1Layer<__half>;
template class PolicyMapLayer<float>;
template class PolicyMapLayer<__half>;

}  // namespace vantal::cudnn_backend
