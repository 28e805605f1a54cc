/*
 * Builds the byte-exact creation descriptions of the GEMM and convolution meta-commands, creates
 * their instances and records their runs. Each Create passes one description per bucket of rows or
 * samples to CreateVariant, which makes the instance, allocates the resources it asks for and
 * records its initialisation on the context's main list. Execute picks the bucket with VariantFor
 * and records the command with six descriptor handles. The main list has to be flushed between the
 * two, since an instance must be initialised before its first execution.
 */
#include "neural/dx/meta_ops.h"

#include <cstring>
#include <memory>
#include <span>

namespace vantal::dx_backend {
namespace {

// Goes through memcpy, so `offset` need not meet the alignment of the type. The bytes land in the
// host's order.
void Put64(std::span<uint8_t> bytes, size_t offset, uint64_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

void PutFloat(std::span<uint8_t> bytes, size_t offset, float value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

// One 160-byte tensor description at `offset`.
void PutTensor(std::span<uint8_t> bytes, size_t offset, bool fp16,
               const std::array<uint64_t, 4>& sizes, const std::array<uint64_t, 4>& strides) {
  Put64(bytes, offset + 0, fp16 ? 1 : 0);  // data type
  Put64(bytes, offset + 8, 0);             // flags
  Put64(bytes, offset + 16, 4);            // dimension count
  uint64_t elements = 1;
  // Sizes, strides and alignments start at 24, 64 and 104, which leaves room for five 8-byte slots
  // each. Four are used; the fifth ones (56, 96, 136) keep the zeros of the caller's array.
  for (int i = 0; i < 4; ++i) {
    Put64(bytes, offset + 24 + 8 * i, sizes[i]);
    Put64(bytes, offset + 64 + 8 * i, strides[i]);
    Put64(bytes, offset + 104 + 8 * i, 1);  // stride alignment
    elements *= sizes[i];
  }
  Put64(bytes, offset + 144, 4096);  // base alignment in bytes
  Put64(bytes, offset + 152, elements);
}

// An empty buffer becomes the null handle, which is how an absent operand or an unrequested
// resource is passed.
D3D12_GPU_DESCRIPTOR_HANDLE ViewOf(const DxBuffer& buffer) {
  return buffer ? buffer.scalar_view : D3D12_GPU_DESCRIPTOR_HANDLE{};
}

// Makes the instance of one variant, its resources, and records its
// initialisation. False when the driver does not make the instance.
bool CreateVariant(DxDeviceContext& context, const GUID& id, std::span<const uint8_t> description,
                   bool fp16, DxRef<ID3D12MetaCommand>& instance, DxBuffer& persistent,
                   DxBuffer& temporary) {
  ID3D12Device5* device = context.device();
  if (device->CreateMetaCommand(id, 1, description.data(), description.size(),
                                IID_PPV_ARGS(instance.Put())) != S_OK) {
    return false;
  }
  // 4 and 5 are the positions of the persistent and temporary resources among the six execution
  // handles, counted from zero as in RecordExecution.
  const UINT64 persistent_bytes =
      instance->GetRequiredParameterResourceSize(D3D12_META_COMMAND_PARAMETER_STAGE_EXECUTION, 4);
  const UINT64 temporary_bytes =
      instance->GetRequiredParameterResourceSize(D3D12_META_COMMAND_PARAMETER_STAGE_EXECUTION, 5);
  if (persistent_bytes) {
    persistent =
        context.CreateBuffer(static_cast<int64_t>(persistent_bytes), HeapKind::kDefault, fp16);
  }
  if (temporary_bytes) {
    temporary =
        context.CreateBuffer(static_cast<int64_t>(temporary_bytes), HeapKind::kDefault, fp16);
  }
  // The buffers must exist by now because their views go into the recorded call. No operand is
  // bound at initialisation, hence the three null handles in front.
  D3D12_GPU_DESCRIPTOR_HANDLE init[5] = {{}, {}, {}, ViewOf(persistent), ViewOf(temporary)};
  static_assert(sizeof(init) == kMetaInitParameterBytes);
  context.main_list()->InitializeMetaCommand(instance.get(), init, sizeof(init));
  return true;
}

void RecordExecution(ID3D12GraphicsCommandList4* list, ID3D12MetaCommand* instance,
                     const DxBuffer& a, const DxBuffer& b, const DxBuffer& c,
                     const DxBuffer& output, const DxBuffer& persistent,
                     const DxBuffer& temporary) {
  D3D12_GPU_DESCRIPTOR_HANDLE parameters[6] = {
      ViewOf(a), ViewOf(b), ViewOf(c), ViewOf(output), ViewOf(persistent), ViewOf(temporary)};
  static_assert(sizeof(parameters) == kMetaExecParameterBytes);
  list->ExecuteMetaCommand(instance, parameters, sizeof(parameters));
}

}  // namespace

std::array<uint8_t, kGemmDescriptionBytes> GemmDescription(const GemmShape& shape) {
  std::array<uint8_t, kGemmDescriptionBytes> bytes{};
  const uint64_t m = shape.M, n = shape.N, k = shape.K, b = shape.batch;
  const bool fp16 = shape.fp16, transpose_a = shape.transpose_a, transpose_b = shape.transpose_b;
  if (transpose_a) {
    PutTensor(bytes, 0, fp16, {b, 1, k, m}, {m * k, m * k, k, 1});
  } else {
    PutTensor(bytes, 0, fp16, {b, 1, m, k}, {m * k, m * k, k, 1});
  }
  if (transpose_b) {
    PutTensor(bytes, 160, fp16, {b, 1, n, k}, {k * n, k * n, n, 1});
  } else {
    PutTensor(bytes, 160, fp16, {b, 1, k, n}, {k * n, k * n, n, 1});
  }
  // 320: the C tensor, all zero.
  Put64(bytes, 480, 1);  // C absent
  // Strides count elements, not bytes. With b = 36, m = 16 and n = 64 the sizes are {36, 1, 16,
  // 64}, the strides {1024, 1024, 64, 1} and the element count 36864.
  PutTensor(bytes, 488, fp16, {b, 1, m, n}, {m * n, m * n, n, 1});
  Put64(bytes, 648, fp16 ? 1 : 0);  // precision
  Put64(bytes, 656, transpose_a);
  Put64(bytes, 664, transpose_b);
  PutFloat(bytes, 672, 1.0f);  // alpha
  PutFloat(bytes, 676, 0.0f);  // beta
  Put64(bytes, 680, 0);        // activation function
  Put64(bytes, 688, 0);        // activation parameters
  Put64(bytes, 696, 1);        // activation absent
  Put64(bytes, 704, 0);        // bind flags
  return bytes;
}

std::array<uint8_t, kConvDescriptionBytes> ConvDescription(int n, const ConvShape& shape) {
  std::array<uint8_t, kConvDescriptionBytes> bytes{};
  const uint64_t N = n, ci = shape.Cin, co = shape.Cout, h = shape.H, w = shape.W, kk = shape.k;
  const bool relu = shape.relu, bias = shape.bias, fp16 = shape.fp16;
  PutTensor(bytes, 0, fp16, {N, ci, h, w}, {ci * h * w, h * w, w, 1});
  PutTensor(bytes, 160, fp16, {co, ci, kk, kk}, {ci * kk * kk, kk * kk, kk, 1});
  PutTensor(bytes, 320, fp16, {co, 1, 1, 1}, {1, 1, 1, 1});
  Put64(bytes, 480, bias ? 0 : 1);  // bias absent
  PutTensor(bytes, 488, fp16, {N, co, h, w}, {co * h * w, h * w, w, 1});
  Put64(bytes, 648, 1);
  Put64(bytes, 656, 0);
  Put64(bytes, 664, fp16 ? 1 : 0);  // precision
  // Keeps the output as large as the input at stride 1: k = 3 pads by 1 on each side, k = 1 by 0.
  const uint64_t pad = (kk - 1) / 2;
  // Each group is 24 bytes wide, three slots, of which the two spatial dimensions fill the first
  // two. The third stays zero.
  for (int i = 0; i < 2; ++i) {
    Put64(bytes, 672 + 8 * i, 1);    // strides
    Put64(bytes, 696 + 8 * i, 1);    // dilations
    Put64(bytes, 720 + 8 * i, pad);  // start padding
    Put64(bytes, 744 + 8 * i, pad);  // end padding
  }
  Put64(bytes, 768, 2);  // spatial dimensions
  // 776..815: five zero fields.
  Put64(bytes, 816, 1);
  Put64(bytes, 824, relu ? 9 : 0);  // activation function (9: ReLU)
  Put64(bytes, 832, 0);
  Put64(bytes, 840, relu ? 0 : 1);  // activation absent
  Put64(bytes, 848, 0);             // bind flags
  return bytes;
}

std::unique_ptr<GemmMetaOp> GemmMetaOp::Create(DxDeviceContext& context, const GemmShape& shape) {
  auto op = std::make_unique<GemmMetaOp>();
  op->fixed_rows_ = shape.M > 0;
  const int variants = op->fixed_rows_ ? 1 : kMaxVariants;
  for (int v = 0; v < variants; ++v) {
    GemmShape variant = shape;
    // v = 0 gives M = 8 and v = 127 gives M = 1024, the inverse of VariantFor.
    if (!op->fixed_rows_) variant.M = 8 * (v + 1);
    const auto description = GemmDescription(variant);
    if (!CreateVariant(context, kGemmMetaCommandGuid, description, shape.fp16, op->instances_[v],
                       op->persistent_[v], op->temporary_[v])) {
      // Variants made so far stay in `op`, but created_ is still false, so a single refusal rules
      // out the whole set.
      return op;
    }
  }
  op->created_ = true;
  return op;
}

void GemmMetaOp::Execute(ID3D12GraphicsCommandList4* list, int M, const DxBuffer& A,
                         const DxBuffer& B, const DxBuffer& output) const {
  // M is rounded up to its bucket: M = 20 gives (20 + 7) / 8 - 1 = 2, the variant of 24 rows. The
  // buffers must therefore hold the rounded number of rows, not just M.
  const int v = VariantFor(M);
  // The empty third operand matches the "C absent" field of the description.
  RecordExecution(list, instances_.at(v).get(), A, B, DxBuffer(), output, persistent_[v],
                  temporary_[v]);
}

std::unique_ptr<ConvMetaOp> ConvMetaOp::Create(DxDeviceContext& context, const ConvShape& shape) {
  auto op = std::make_unique<ConvMetaOp>();
  for (int v = 0; v < kMaxVariants; ++v) {
    const auto description = ConvDescription(8 * (v + 1), shape);
    if (!CreateVariant(context, kConvMetaCommandGuid, description, shape.fp16, op->instances_[v],
                       op->persistent_[v], op->temporary_[v])) {
      return op;
    }
  }
  op->created_ = true;
  op->has_bias_ = shape.bias;
  return op;
}

void ConvMetaOp::Execute(ID3D12GraphicsCommandList4* list, int n, const DxBuffer& input,
                         const DxBuffer& filter, const DxBuffer& bias,
                         const DxBuffer& output) const {
  const int v = VariantFor(n);
  const DxBuffer no_bias;
  // A caller's bias is dropped when the description was built without one, so the bound handles
  // agree with the "bias absent" field.
  RecordExecution(list, instances_.at(v).get(), input, filter, has_bias_ ? bias : no_bias, output,
                  persistent_[v], temporary_[v]);
}

}  // namespace vantal::dx_backend
