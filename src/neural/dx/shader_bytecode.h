#pragma once

// The 24 compute shaders the backend runs, in pipeline order, and the
// bytecode each pipeline state is created from. A Windows build compiles the
// HLSL sources of shaders/ to DXIL (cs_6_2) and carries those containers;
// this build has no DXIL compiler and carries, in their place, a tagged
// placeholder per shader ("ZQ4-SHADER" then "entry=<name>" and
// "threads=<count>", one per line). A real driver rejects a placeholder when
// the pipeline is created (a "Dx error"); a test device maps it to its own
// form of that shader.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantal::dx_backend {

struct ShaderInfo {
  std::string_view entry;  // HLSL entry point
  int threads;             // threads per group (x * y)
};

inline constexpr int kShaderCount = 24;
// Thread counts of the SE and fused output transform variants, smallest first.
inline constexpr std::array<int, 8> kSeVariantThreads = {128, 256, 320, 384, 512, 640, 768, 1024};

// Pipeline indices (0-based: index 0 is the first pipeline).
enum ShaderIndex : int {
  kExpandPlanesFp16 = 0,
  kExpandPlanesFp32 = 1,
  kInputTransform = 2,
  kOutputTransform = 3,
  kConv1x1 = 4,
  kPolicyMap = 5,
  kMatrixMul = 6,
  kAddVectors = 7,
  kSeFirst = 8,                  // 8 SE variants
  kOutputTransformSeFirst = 16,  // 8 fused variants
};

const ShaderInfo& Shader(int index);

// The bytecode the pipeline of that index is created from.
std::span<const uint8_t> ShaderBytecode(int index);

}  // namespace vantal::dx_backend
