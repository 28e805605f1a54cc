#pragma once

// ShaderWrapper: the one root signature every shader shares and the 24
// compute pipelines, with the dispatches that more than one layer records.
//
// Root signature (version 1.0), 17 parameters visible to all stages:
//   0-7   root UAV descriptors u0-u7 (structured and raw buffers, by address)
//   8     16 root 32-bit constants at b0 (each shader's constant block)
//   9-16  descriptor tables of one UAV each, u8-u15 (typed buffers, by view)
//
// Threads: built once on the constructing thread; immutable afterwards, so
// any thread may record with it on its own command list.

#include <array>
#include <cstdint>
#include <initializer_list>

#include "neural/dx/d3d12_headers.h"
#include "neural/dx/dx_ref.h"
#include "neural/dx/shader_bytecode.h"

namespace vantal::dx_backend {

class DxRuntime;
struct DxBuffer;

class ShaderWrapper {
 public:
  // Root parameter numbers.
  static constexpr UINT kRootUavFirst = 0;
  static constexpr UINT kRootConstants = 8;
  static constexpr UINT kTableFirst = 9;  // table 9 + i binds u(8 + i)

  // Throws Exception "Dx error: ..." when the root signature or a pipeline
  // cannot be created.
  void Init(DxRuntime& runtime, ID3D12Device5* device);
  void Destroy();

  // Sets the root signature and the pipeline of that index on the list.
  void Use(ID3D12GraphicsCommandList4* list, int index) const;
  // Root constants from word 0 on.
  static void SetConstants(ID3D12GraphicsCommandList4* list, std::initializer_list<uint32_t> words);

  // The SE variant (0..7) for `channels`; throws Exception "Unsupported
  // channel count for SE" above 1024.
  static int SeVariant(int channels);

  // Squeeze-and-excitation of each sample's planes (one group per sample):
  // output = relu?(sigmoid(z[c]) * input + z[C + c] + skip?).
  void DispatchSE(ID3D12GraphicsCommandList4* list, const DxBuffer& output, const DxBuffer& input,
                  const DxBuffer& skip, const DxBuffer& w1, const DxBuffer& b1, const DxBuffer& w2,
                  const DxBuffer& b2, int N, int C, bool relu, bool skip_add, int se_K) const;
  // The Winograd output transform with bias, skip, ReLU and, with fused_se,
  // the squeeze-and-excitation of DispatchSE.
  void DispatchOutputTransform(ID3D12GraphicsCommandList4* list, const DxBuffer& output,
                               const DxBuffer& transformed, const DxBuffer& skip,
                               const DxBuffer& bias, const DxBuffer& w1, const DxBuffer& b1,
                               const DxBuffer& w2, const DxBuffer& b2, int N, int C, bool relu,
                               bool use_bias, bool skip_add, bool fused_se, int se_K) const;
  // C_b = A_b x B_b (row-major, M x K times K x N) for b < batch; K and N are
  // multiples of 4.
  void DispatchMatrixMul(ID3D12GraphicsCommandList4* list, const DxBuffer& C, const DxBuffer& A,
                         const DxBuffer& B, int M, int N, int K, int batch) const;
  // C[i] = act(A[i mod a_size] + B[i mod b_size]) for i < c_size; with fp16
  // the sizes count halves and the shader works on pairs.
  void DispatchAddVectors(ID3D12GraphicsCommandList4* list, const DxBuffer& C, const DxBuffer& A,
                          const DxBuffer& B, int c_size, int a_size, int b_size, bool relu,
                          bool tanh, bool fp16) const;

 private:
  // Root UAVs 4-7 and tables 13-16: the squeeze-and-excitation weights.
  static void BindSeWeights(ID3D12GraphicsCommandList4* list, const DxBuffer& w1,
                            const DxBuffer& b1, const DxBuffer& w2, const DxBuffer& b2);

  DxRef<ID3D12RootSignature> root_signature_;
  std::array<DxRef<ID3D12PipelineState>, kShaderCount> pipelines_;
};

// ceil(x / d) in integers.
constexpr uint32_t DivUp(uint64_t x, uint64_t d) { return static_cast<uint32_t>((x + d - 1) / d); }
// `value` rounded up to a multiple of `multiple`.
constexpr int RoundUp(int value, int multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

}  // namespace vantal::dx_backend
