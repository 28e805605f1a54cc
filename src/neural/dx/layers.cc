/*
 * Records convolutions, fully connected layers and the policy gather on command lists, and fills
 * their GPU buffers from decoded weights. Each constructor settles what buffers a layer needs;
 * weights are loaded next, and Eval then only reads the members. Within an Eval, a barrier stands
 * between a dispatch that writes a buffer and the next one that reads it. Meta-commands do the
 * heavy products where they were created, and shaders do them otherwise.
 */
#include "neural/dx/layers.h"

#include "neural/dx/host_routines.h"
#include "neural/dx/meta_ops.h"
#include "neural/dx/shader_bytecode.h"
#include "neural/dx/shader_wrapper.h"
#include "neural/network.h"
#include "utils/exception.h"

namespace vantal::dx_backend {
namespace {

constexpr UINT kUav = ShaderWrapper::kRootUavFirst;
constexpr UINT kTable = ShaderWrapper::kTableFirst;

}  // namespace

void BaseLayer::Upload(const DxBuffer& destination, const std::vector<float>& values) const {
  if (values.empty()) return;
  if (fp16_) {
    // The halves die at the end of this block, so ScheduleUpload must be done with the pointer
    // when it returns.
    const std::vector<uint16_t> halves = ConvertFp32ToFp16(values);
    context_->ScheduleUpload(destination, halves.data(), halves.size() * sizeof(uint16_t));
  } else {
    context_->ScheduleUpload(destination, values.data(), values.size() * sizeof(float));
  }
}

// For a 3x3 filter a created GEMM meta-command wins over a created convolution one, and with
// neither the Winograd path runs on the MatrixMul shader. So conv_ is used only when it exists and
// was created, which is why Eval calls it without a test. Both pointers are borrowed and must
// outlive the layer.
ConvLayer::ConvLayer(bool fp16, const GemmMetaOp* gemm, const ConvMetaOp* conv,
                     DxDeviceContext* context, const BaseLayer* input, const ConvLayerSpec& spec)
    : BaseLayer(fp16, context, input, spec.C, spec.H, spec.W),
      Cin_(spec.Cin),
      filter_size_(spec.filter_size),
      relu_(spec.relu),
      use_bias_(spec.use_bias),
      skip_add_(spec.skip_add),
      fused_se_(spec.fused_se),
      se_K_(spec.se_K),
      gemm_(gemm),
      conv_(conv),
      winograd_(filter_size_ == 3 && ((gemm && gemm->created()) || !conv || !conv->created())) {
  const int C = C_, Cin = Cin_, filter_size = filter_size_, se_K = se_K_;
  const int64_t e = ElementBytes();
  const int64_t weight_bytes = int64_t{C} * Cin * filter_size * filter_size * e;
  // Each path reads one form of the filters: Winograd the transformed one,
  // the convolution meta-command and the 1x1 shader the filters as decoded.
  if (winograd_) {
    // A filter grows from 9 values to 36, hence the factor 4: with C = Cin = 256 and halves,
    // 1179648 bytes become 4718592.
    transformed_weights_ = context->CreateBuffer(4 * weight_bytes, HeapKind::kDefault, fp16);
  } else {
    weights_ = context->CreateBuffer(weight_bytes, HeapKind::kDefault, fp16);
  }
  if (use_bias_) bias_ = context->CreateBuffer(C * e, HeapKind::kDefault, fp16);
  if (fused_se_) {
    se_w1_ = context->CreateBuffer(int64_t{C} * se_K * e, HeapKind::kDefault, fp16);
    se_w2_ = context->CreateBuffer(2 * int64_t{C} * se_K * e, HeapKind::kDefault, fp16);
    se_b1_ = context->CreateBuffer(se_K * e, HeapKind::kDefault, fp16);
    se_b2_ = context->CreateBuffer(2 * C * e, HeapKind::kDefault, fp16);
  }
}

void ConvLayer::LoadWeights(const std::vector<float>& weights, const std::vector<float>& biases) {
  if (winograd_) {
    Upload(transformed_weights_, WinogradFilterTransformF4x4(C_, Cin_, weights));
  } else {
    Upload(weights_, weights);
  }
  if (use_bias_ && !biases.empty()) Upload(bias_, biases);
}

void ConvLayer::LoadSEWeights(const std::vector<float>& w1, const std::vector<float>& b1,
                              const std::vector<float>& w2, const std::vector<float>& b2) {
  // Decoded matrices have a row for each output; transposing gives a row for each input, so w1
  // becomes C x se_K and w2 becomes se_K x 2C.
  Upload(se_w1_, TransposeMatrix(w1, se_K_, C_));
  Upload(se_w2_, TransposeMatrix(w2, 2 * C_, se_K_));
  Upload(se_b1_, b1);
  Upload(se_b2_, b2);
}

uint64_t ConvLayer::TransformedElements(int N, int channels) {
  // An 8x8 board splits into four 4x4 tiles of 36 points each. For N = 5 and 256 channels the
  // batch rounds up to 8, giving 36 * 4 * 8 * 256 = 294912 elements. The 36ull keeps the product
  // in 64 bits.
  return 36ull * 4 * static_cast<uint64_t>(RoundUp(N, 4)) * channels;
}

void ConvLayer::Eval(int N, const DxBuffer& output, const DxBuffer& input, const DxBuffer& skip,
                     const DxBuffer& scratch1, const DxBuffer& scratch2,
                     ID3D12GraphicsCommandList4* list) const {
  const ShaderWrapper& shaders = context_->shaders();
  if (winograd_) {
    // This whole path works on the rounded batch: N = 5 gives N4 = 8 and M = 32, one product row
    // for each tile.
    const int N4 = RoundUp(N, 4);
    const int M = 4 * N4;
    shaders.Use(list, kInputTransform);
    list->SetComputeRootUnorderedAccessView(kUav + 0, input.gpu_address);
    list->SetComputeRootUnorderedAccessView(kUav + 1, scratch1.gpu_address);
    ShaderWrapper::SetConstants(list, {static_cast<uint32_t>(N4), static_cast<uint32_t>(Cin_)});
    list->SetComputeRootDescriptorTable(kTable + 0, input.vector_view);
    list->SetComputeRootDescriptorTable(kTable + 1, scratch1.scalar_view);
    // One group is dispatched for each 64 pairs of channel and sample, rounded up: Cin = 112 and
    // N4 = 8 make 14 groups.
    list->Dispatch(DivUp(static_cast<uint64_t>(Cin_) * N4, 64), 1, 1);
    // The product reads scratch1, so the input transform's writes must be finished first.
    context_->UavBarrier(list);

    if (gemm_ && gemm_->created()) {
      gemm_->Execute(list, M, scratch1, transformed_weights_, scratch2);
    } else {
      shaders.DispatchMatrixMul(list, scratch2, scratch1, transformed_weights_, M, C_, Cin_, 36);
    }
    context_->UavBarrier(list);

    // Bias, skip, SE and ReLU are folded into this last step. Buffers of unused parts were not
    // created and are passed empty, with the flags telling the shader what applies.
    shaders.DispatchOutputTransform(list, output, scratch2, skip, bias_, se_w1_, se_b1_, se_w2_,
                                    se_b2_, N4, C_, relu_, use_bias_, skip_add_, fused_se_, se_K_);
    return;
  }

  if (filter_size_ == 3) {
    // With nothing to follow, the convolution writes straight to the output. Otherwise it goes to
    // scratch1, which the SE or add step reads after a barrier. SE is tested first because its
    // dispatch takes the skip input as well.
    const DxBuffer& target = (skip_add_ || fused_se_) ? scratch1 : output;
    conv_->Execute(list, N, input, weights_, bias_, target);
    if (fused_se_) {
      context_->UavBarrier(list);
      shaders.DispatchSE(list, output, scratch1, skip, se_w1_, se_b1_, se_w2_, se_b2_, N, C_, relu_,
                         skip_add_, se_K_);
    } else if (skip_add_) {
      context_->UavBarrier(list);
      const int size = C_ * H_ * W_ * N;
      shaders.DispatchAddVectors(list, output, scratch1, skip, size, size, size, relu_, false,
                                 fp16_);
    }
    return;
  }

  // Sizes other than 1 and 3 are accepted by the constructor and rejected only here, before
  // anything is recorded.
  if (filter_size_ != 1) throw Exception("Unsupported filter shape for convolution! ");
  shaders.Use(list, kConv1x1);
  list->SetComputeRootUnorderedAccessView(kUav + 0, output.gpu_address);
  list->SetComputeRootUnorderedAccessView(kUav + 1, input.gpu_address);
  list->SetComputeRootUnorderedAccessView(kUav + 2, weights_.gpu_address);
  // Without a bias, slot 3 stays unbound and the use_bias_ constant tells the shader so; the table
  // below follows the same condition.
  if (use_bias_) list->SetComputeRootUnorderedAccessView(kUav + 3, bias_.gpu_address);
  ShaderWrapper::SetConstants(list, {static_cast<uint32_t>(N), static_cast<uint32_t>(C_),
                                     static_cast<uint32_t>(Cin_), use_bias_, relu_});
  list->SetComputeRootDescriptorTable(kTable + 0, output.scalar_view);
  list->SetComputeRootDescriptorTable(kTable + 1, input.scalar_view);
  list->SetComputeRootDescriptorTable(kTable + 2, weights_.scalar_view);
  if (use_bias_) list->SetComputeRootDescriptorTable(kTable + 3, bias_.scalar_view);
  // One group for each output channel and sample.
  list->Dispatch(C_, N, 1);
}

FCLayer::FCLayer(bool fp16, DxDeviceContext* context, const BaseLayer* input,
                 const FCLayerSpec& spec)
    : BaseLayer(fp16, context, input, spec.C, spec.H, spec.W),
      bias_(spec.bias),
      relu_(spec.relu),
      tanh_(spec.tanh) {
  const int64_t e = ElementBytes();
  weights_ = context->CreateBuffer(int64_t{inputs()} * outputs() * e, HeapKind::kDefault, fp16);
  if (bias_) bias_buffer_ = context->CreateBuffer(outputs() * e, HeapKind::kDefault, fp16);
  // Eval asks gemm_->created() without a null test, so Create has to give an object even where the
  // meta-command is not available.
  gemm_ = GemmMetaOp::Create(*context, {.N = outputs(), .K = inputs(), .batch = 1, .fp16 = fp16});
}

// Defined here because the header only forward-declares GemmMetaOp, and unique_ptr needs the full
// type to delete it.
FCLayer::~FCLayer() = default;

void FCLayer::LoadWeights(const std::vector<float>& weights, const std::vector<float>& biases) {
  // The product takes inputs() as K and outputs() as N, so the decoded [outputs][inputs] matrix is
  // turned to K x N.
  Upload(weights_, TransposeMatrix(weights, outputs(), inputs()));
  if (bias_ && !biases.empty()) Upload(bias_buffer_, biases);
}

void FCLayer::Eval(int N, const DxBuffer& output, const DxBuffer& input, const DxBuffer&,
                   const DxBuffer&, const DxBuffer&, ID3D12GraphicsCommandList4* list) const {
  const int M = RoundUp(N, 8);
  const ShaderWrapper& shaders = context_->shaders();
  if (gemm_->created()) {
    gemm_->Execute(list, M, input, weights_, output);
  } else {
    shaders.DispatchMatrixMul(list, output, input, weights_, M, outputs(), inputs(), 1);
  }
  // This step works in place on the output, so the product must finish first. It covers only real
  // samples: for N = 5 the product has 8 rows, but 5 * outputs() values are adjusted, and the one
  // row of outputs() biases serves each sample. A layer with no bias or activation skips it.
  if (bias_ || relu_ || tanh_) {
    context_->UavBarrier(list);
    shaders.DispatchAddVectors(list, output, output, bias_buffer_, N * outputs(), N * outputs(),
                               outputs(), relu_, tanh_, fp16_);
  }
}

PolicyMapLayer::PolicyMapLayer(bool fp16, DxDeviceContext* context, const BaseLayer* input,
                               const int16_t* policy_map)
    : BaseLayer(fp16, context, input, kPolicyOutputs, 1, 1) {
  indices_ = context->CreateBuffer(kUsedSize * sizeof(int32_t), HeapKind::kDefault, fp16);
  // Reads 73 * 64 = 4672 entries, so policy_map must hold that many; they are copied, and the
  // pointer is not kept. Indices are uploaded as 32-bit integers even with fp16, so Upload is not
  // used.
  std::vector<int32_t> widened(policy_map, policy_map + kUsedSize);
  context->ScheduleUpload(indices_, widened.data(), widened.size() * sizeof(int32_t));
}

void PolicyMapLayer::Eval(int N, const DxBuffer& output, const DxBuffer& input, const DxBuffer&,
                          const DxBuffer&, const DxBuffer&,
                          ID3D12GraphicsCommandList4* list) const {
  const ShaderWrapper& shaders = context_->shaders();
  shaders.Use(list, kPolicyMap);
  list->SetComputeRootUnorderedAccessView(kUav + 0, input.gpu_address);
  list->SetComputeRootUnorderedAccessView(kUav + 1, output.gpu_address);
  list->SetComputeRootUnorderedAccessView(kUav + 2, indices_.gpu_address);
  const uint32_t input_size = input_->C() * input_->H() * input_->W();
  ShaderWrapper::SetConstants(
      list, {static_cast<uint32_t>(N), input_size, static_cast<uint32_t>(kUsedSize),
             static_cast<uint32_t>(kPolicyOutputs)});
  list->SetComputeRootDescriptorTable(kTable + 0, input.scalar_view);
  // One group is dispatched for each 256 map entries over the batch, rounded up: N = 1 needs 19
  // groups and N = 8 exactly 146.
  list->Dispatch(DivUp(static_cast<uint64_t>(kUsedSize) * N, 256), 1, 1);
}

}  // namespace vantal::dx_backend
