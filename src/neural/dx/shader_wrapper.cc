/*
 * Builds the shared root signature and all pipelines up front, then records single dispatches on
 * lists the caller owns. Each dispatch method selects its pipeline through Use, binds buffers by
 * address and mostly again by typed view, passes sizes and flags as root constants, and derives
 * the group count from the sizes. Use comes first because root arguments are set against the
 * list's current root signature. No barriers are recorded here, so a caller whose dispatch reads
 * an earlier one's output must order the two itself.
 */
#include "neural/dx/shader_wrapper.h"

#include <vector>

#include "neural/dx/device_context.h"
#include "neural/dx/dx_error.h"
#include "neural/dx/shader_bytecode.h"
#include "utils/exception.h"

namespace vantal::dx_backend {
void ShaderWrapper::Init(DxRuntime& runtime, ID3D12Device5* device) {
  // The descriptor tables below keep pointers into this array, so it must outlive the
  // serialisation call and cannot move into the loop.
  std::array<D3D12_DESCRIPTOR_RANGE, 8> ranges{};
  std::array<D3D12_ROOT_PARAMETER, 17> parameters{};
  for (UINT i = 0; i < 8; ++i) {
    parameters[kRootUavFirst + i].ParameterType = D3D12_ROOT_PARAMETER_TYPE_UAV;
    parameters[kRootUavFirst + i].Descriptor = {i, 0};
    parameters[kRootUavFirst + i].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  }
  parameters[kRootConstants].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  // Register b0, space 0, 16 words. With 8 root UAVs at 2 words each and 8 tables at 1 word each,
  // the signature takes 16 + 16 + 8 = 40 of the 64 words Direct3D 12 allows.
  parameters[kRootConstants].Constants = {0, 0, 16};
  parameters[kRootConstants].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  for (UINT i = 0; i < 8; ++i) {
    ranges[i] = {D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 8 + i, 0, 0};
    D3D12_ROOT_PARAMETER& table = parameters[kTableFirst + i];
    table.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    table.DescriptorTable = {1, &ranges[i]};
    table.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  }
  D3D12_ROOT_SIGNATURE_DESC description{};
  description.NumParameters = static_cast<UINT>(parameters.size());
  description.pParameters = parameters.data();
  description.Flags = D3D12_ROOT_SIGNATURE_FLAG_NONE;

  DxRef<ID3DBlob> serialized;
  // The error blob is declined, so a failure carries only its HRESULT and not the serialiser's
  // message.
  DX_CHECK(runtime.SerializeRootSignature(&description, D3D_ROOT_SIGNATURE_VERSION_1,
                                          serialized.Put(), nullptr));
  DX_CHECK(device->CreateRootSignature(1, serialized->GetBufferPointer(),
                                       serialized->GetBufferSize(),
                                       IID_PPV_ARGS(root_signature_.Put())));

  // Every pipeline is created, whether or not the network will use it, so one rejected shader
  // fails the whole Init.
  for (int i = 0; i < kShaderCount; ++i) {
    const std::span<const uint8_t> bytecode = ShaderBytecode(i);
    D3D12_COMPUTE_PIPELINE_STATE_DESC state{};
    state.pRootSignature = root_signature_.get();
    state.CS = {bytecode.data(), bytecode.size()};
    state.NodeMask = 0;
    state.Flags = D3D12_PIPELINE_STATE_FLAG_NONE;
    DX_CHECK(device->CreateComputePipelineState(&state, IID_PPV_ARGS(pipelines_[i].Put())));
  }
}

// Command lists hold no references to these objects, so the GPU must have finished every list that
// uses them before this runs.
void ShaderWrapper::Destroy() {
  for (auto& pipeline : pipelines_) pipeline.Reset();
  root_signature_.Reset();
}

void ShaderWrapper::Use(ID3D12GraphicsCommandList4* list, int index) const {
  list->SetComputeRootSignature(root_signature_.get());
  list->SetPipelineState(pipelines_.at(index).get());
}

// Words after the last one passed are not written, and the root signature has room for 16. Callers
// cast their ints because braces reject a narrowing conversion; bools become 0 or 1 unaided.
void ShaderWrapper::SetConstants(ID3D12GraphicsCommandList4* list,
                                 std::initializer_list<uint32_t> words) {
  list->SetComputeRoot32BitConstants(kRootConstants, static_cast<UINT>(words.size()), words.begin(),
                                     0);
}

// Picks the smallest variant whose thread count is at least the channel count: 192 channels give
// variant 1 (256 threads), 320 give variant 2. The result is an offset to add to kSeFirst or
// kOutputTransformSeFirst.
int ShaderWrapper::SeVariant(int channels) {
  for (int v = 0; v < static_cast<int>(kSeVariantThreads.size()); ++v) {
    if (channels <= kSeVariantThreads[v]) return v;
  }
  throw Exception("Unsupported channel count for SE");
}

void ShaderWrapper::DispatchSE(ID3D12GraphicsCommandList4* list, const DxBuffer& output,
                               const DxBuffer& input, const DxBuffer& skip, const DxBuffer& w1,
                               const DxBuffer& b1, const DxBuffer& w2, const DxBuffer& b2, int N,
                               int C, bool relu, bool skip_add, int se_K) const {
  // Looked up before anything is recorded, so an unsupported width throws with the list untouched.
  const int variant = SeVariant(C);
  Use(list, kSeFirst + variant);
  list->SetComputeRootUnorderedAccessView(kRootUavFirst + 0, input.gpu_address);
  list->SetComputeRootUnorderedAccessView(kRootUavFirst + 1, output.gpu_address);
  // Without skip_add neither skip binding is made, and the flag in the constants tells the shader
  // so; `skip` is then not read here. Slot 2, the bias slot of the output transform, stays
  // unbound.
  if (skip_add) list->SetComputeRootUnorderedAccessView(kRootUavFirst + 3, skip.gpu_address);
  BindSeWeights(list, w1, b1, w2, b2);
  // useBias is always 0: the bias was added before the unit.
  SetConstants(list, {static_cast<uint32_t>(N), static_cast<uint32_t>(C), relu, 0u, skip_add,
                      static_cast<uint32_t>(se_K)});
  list->SetComputeRootDescriptorTable(kTableFirst + 0, input.vector_view);
  list->SetComputeRootDescriptorTable(kTableFirst + 1, output.vector_view);
  if (skip_add) list->SetComputeRootDescriptorTable(kTableFirst + 3, skip.vector_view);
  list->Dispatch(N, 1, 1);
}

void ShaderWrapper::BindSeWeights(ID3D12GraphicsCommandList4* list, const DxBuffer& w1,
                                  const DxBuffer& b1, const DxBuffer& w2, const DxBuffer& b2) {
  // The array order fixes the slots both shader families share: w2 (i = 2) lands at u6 by address
  // and, through parameter 15, at u14 by view.
  const DxBuffer* weights[] = {&w1, &b1, &w2, &b2};
  for (UINT i = 0; i < 4; ++i) {
    list->SetComputeRootUnorderedAccessView(kRootUavFirst + 4 + i, weights[i]->gpu_address);
    list->SetComputeRootDescriptorTable(kTableFirst + 4 + i, weights[i]->scalar_view);
  }
}

void ShaderWrapper::DispatchMatrixMul(ID3D12GraphicsCommandList4* list, const DxBuffer& C,
                                      const DxBuffer& A, const DxBuffer& B, int M, int N, int K,
                                      int batch) const {
  Use(list, kMatrixMul);
  list->SetComputeRootUnorderedAccessView(kRootUavFirst + 0, A.gpu_address);
  list->SetComputeRootUnorderedAccessView(kRootUavFirst + 1, B.gpu_address);
  list->SetComputeRootUnorderedAccessView(kRootUavFirst + 2, C.gpu_address);
  SetConstants(list, {static_cast<uint32_t>(M), static_cast<uint32_t>(N), static_cast<uint32_t>(K),
                      static_cast<uint32_t>(batch)});
  list->SetComputeRootDescriptorTable(kTableFirst + 0, A.vector_view);
  list->SetComputeRootDescriptorTable(kTableFirst + 1, B.vector_view);
  list->SetComputeRootDescriptorTable(kTableFirst + 2, C.vector_view);
  // x counts columns (N) and y counts rows (M), both in blocks of 128, with one z layer per
  // matrix: M = 300, N = 64 gives 1 x 3 groups per batch entry.
  list->Dispatch(DivUp(N, 128), DivUp(M, 128), batch);
}

void ShaderWrapper::DispatchOutputTransform(ID3D12GraphicsCommandList4* list,
                                            const DxBuffer& output, const DxBuffer& transformed,
                                            const DxBuffer& skip, const DxBuffer& bias,
                                            const DxBuffer& w1, const DxBuffer& b1,
                                            const DxBuffer& w2, const DxBuffer& b2, int N, int C,
                                            bool relu, bool use_bias, bool skip_add, bool fused_se,
                                            int se_K) const {
  // The width limit applies only to the fused shader; without fused_se the variant is unused and
  // any C is accepted.
  const int variant = fused_se ? SeVariant(C) : 0;
  Use(list, fused_se ? kOutputTransformSeFirst + variant : kOutputTransform);
  list->SetComputeRootUnorderedAccessView(kRootUavFirst + 0, transformed.gpu_address);
  list->SetComputeRootUnorderedAccessView(kRootUavFirst + 1, output.gpu_address);
  if (use_bias) list->SetComputeRootUnorderedAccessView(kRootUavFirst + 2, bias.gpu_address);
  if (skip_add) list->SetComputeRootUnorderedAccessView(kRootUavFirst + 3, skip.gpu_address);
  SetConstants(list, {static_cast<uint32_t>(N), static_cast<uint32_t>(C), relu, use_bias, skip_add,
                      fused_se, static_cast<uint32_t>(se_K)});
  // The Winograd-domain input is bound through its scalar view, while output and skip use the
  // vector view.
  list->SetComputeRootDescriptorTable(kTableFirst + 0, transformed.scalar_view);
  list->SetComputeRootDescriptorTable(kTableFirst + 1, output.vector_view);
  if (use_bias) list->SetComputeRootDescriptorTable(kTableFirst + 2, bias.scalar_view);
  if (skip_add) list->SetComputeRootDescriptorTable(kTableFirst + 3, skip.vector_view);
  if (fused_se) {
    BindSeWeights(list, w1, b1, w2, b2);
    list->Dispatch(N, 1, 1);
  } else {
    // One thread per sample and channel, 64 to a group: N = 3, C = 100 gives 300 pairs and 5
    // groups. The product is formed in 64 bits so that it cannot overflow int.
    list->Dispatch(DivUp(static_cast<uint64_t>(N) * C, 64), 1, 1);
  }
}

void ShaderWrapper::DispatchAddVectors(ID3D12GraphicsCommandList4* list, const DxBuffer& C,
                                       const DxBuffer& A, const DxBuffer& B, int c_size, int a_size,
                                       int b_size, bool relu, bool tanh, bool fp16) const {
  // Two halves share a 32-bit word, so sizes become pair counts. They must be even, since the
  // division drops an odd last element. For c_size = 5000 this leaves 2500 pairs, hence 5 groups
  // of 512.
  if (fp16) {
    c_size /= 2;
    a_size /= 2;
    b_size /= 2;
  }
  Use(list, kAddVectors);
  // Only addresses are bound, with no typed views, so the buffers need no descriptors for this
  // dispatch.
  list->SetComputeRootUnorderedAccessView(kRootUavFirst + 0, A.gpu_address);
  list->SetComputeRootUnorderedAccessView(kRootUavFirst + 1, B.gpu_address);
  list->SetComputeRootUnorderedAccessView(kRootUavFirst + 2, C.gpu_address);
  SetConstants(list, {static_cast<uint32_t>(a_size), static_cast<uint32_t>(b_size),
                      static_cast<uint32_t>(c_size), relu, tanh, fp16});
  list->Dispatch(DivUp(c_size, 512), 1, 1);
}

}  // namespace vantal::dx_backend
