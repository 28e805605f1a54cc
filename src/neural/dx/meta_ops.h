#pragma once

// Meta-commands: driver-supplied GEMM and convolution operations, used in
// place of the backend's own shaders where the driver offers them.
// GemmMetaOp and ConvMetaOp hold one instance per bucket of 8 rows or
// samples, each with the persistent and temporary resources it asks for.
// A meta-op whose creation fails stays, marked not created, and its users
// compute with the shaders instead.
//
// Threads: created on the constructing thread; executed by several
// evaluations at once, each on its own list (the queue runs them in turn).

#include <array>
#include <cstdint>

#include "neural/dx/d3d12_headers.h"
#include "neural/dx/device_context.h"
#include "neural/dx/dx_ref.h"

namespace vantal::dx_backend {

inline constexpr GUID kGemmMetaCommandGuid = {
    0x1e52ebab, 0x25ba, 0x463a, {0xa2, 0x85, 0x0a, 0x78, 0x8e, 0xef, 0x5d, 0x01}};
inline constexpr GUID kConvMetaCommandGuid = {
    0x17804d6b, 0xebfe, 0x426f, {0x88, 0xfc, 0xfe, 0xa7, 0x2e, 0x3f, 0x33, 0x56}};

inline constexpr size_t kMetaTensorBytes = 160;
inline constexpr size_t kGemmDescriptionBytes = 712;
inline constexpr size_t kConvDescriptionBytes = 856;
inline constexpr size_t kMetaInitParameterBytes = 40;  // five GPU descriptor handles
inline constexpr size_t kMetaExecParameterBytes = 48;  // six GPU descriptor handles

// `batch` products C = A x B of M x K by K x N matrices, A or B stored
// transposed where set, in half precision with fp16.
struct GemmShape {
  int M = 0;
  int N = 0;
  int K = 0;
  int batch = 1;
  bool fp16 = false;
  bool transpose_a = false;
  bool transpose_b = false;
};

// A convolution of Cin x H x W inputs into Cout outputs with k x k filters
// (padding (k - 1) / 2), bias and ReLU where set, in half precision with fp16.
struct ConvShape {
  int Cin = 0;
  int Cout = 0;
  int H = 8;
  int W = 8;
  int k = 3;
  bool relu = false;
  bool bias = false;
  bool fp16 = false;
};

// The creation descriptions, byte for byte (little-endian 64-bit fields);
// the convolution's for n samples.
std::array<uint8_t, kGemmDescriptionBytes> GemmDescription(const GemmShape& shape);
std::array<uint8_t, kConvDescriptionBytes> ConvDescription(int n, const ConvShape& shape);

// Records one execution with six scalar views (A or input, B or filter, C or
// bias, output, persistent, temporary).
struct MetaExecution {
  D3D12_GPU_DESCRIPTOR_HANDLE handles[6];
};

class GemmMetaOp {
 public:
  static constexpr int kMaxVariants = 128;

  // shape.M 0: 128 variants with M = 8, 16, ..., 1024; M > 0: one variant
  // with that M. Initialisation is recorded on the context's main list.
  // Throws only when a buffer cannot be made.
  static std::unique_ptr<GemmMetaOp> Create(DxDeviceContext& context, const GemmShape& shape);

  bool created() const { return created_; }
  // 0 with fixed rows, else (M + 7) / 8 - 1.
  int VariantFor(int M) const { return fixed_rows_ ? 0 : (M + 7) / 8 - 1; }
  // C (output) = A x B for a product of M rows.
  void Execute(ID3D12GraphicsCommandList4* list, int M, const DxBuffer& A, const DxBuffer& B,
               const DxBuffer& output) const;

 private:
  std::array<DxRef<ID3D12MetaCommand>, kMaxVariants> instances_;
  std::array<DxBuffer, kMaxVariants> persistent_;
  std::array<DxBuffer, kMaxVariants> temporary_;
  bool fixed_rows_ = false;
  bool created_ = false;
};

class ConvMetaOp {
 public:
  static constexpr int kMaxVariants = 32;

  // 32 variants with n = 8, 16, ..., 256 samples.
  static std::unique_ptr<ConvMetaOp> Create(DxDeviceContext& context, const ConvShape& shape);

  bool created() const { return created_; }
  bool has_bias() const { return has_bias_; }
  int VariantFor(int n) const { return (n + 7) / 8 - 1; }
  void Execute(ID3D12GraphicsCommandList4* list, int n, const DxBuffer& input,
               const DxBuffer& filter, const DxBuffer& bias, const DxBuffer& output) const;

 private:
  std::array<DxRef<ID3D12MetaCommand>, kMaxVariants> instances_;
  std::array<DxBuffer, kMaxVariants> persistent_;
  std::array<DxBuffer, kMaxVariants> temporary_;
  bool created_ = false;
  bool has_bias_ = false;
};

}  // namespace vantal::dx_backend
