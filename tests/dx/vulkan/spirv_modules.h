#pragma once

// The backend's compute shaders as SPIR-V, compiled at build time from the
// HLSL sources by compile_shaders.py (glslangValidator's HLSL front end), one
// module per entry point of shader_list.txt and per precision of the typed
// views.

#include <cstdint>
#include <span>
#include <vector>

namespace vantal::dx_vulkan {

// Bindings of set 0: 0-7 the root UAVs u0-u7, 8-15 the typed tables u8-u15,
// 16 the root constants b0.
inline constexpr int kBindings = 17;
inline constexpr int kConstantBinding = 16;

struct SpirvModule {
  int index;          // pipeline index (the line of shader_list.txt)
  const char* entry;  // HLSL entry point
  int threads;        // threads per group
  bool half;          // built for R16 / R16G16B16A16 typed views
  // What the module declares at each binding: '.' nothing, 'S' a storage
  // buffer, '1' or '4' a texel buffer of one or four components, 'C' the
  // constant block.
  const char* bindings;
  // What its code does with u0-u15: '.' nothing, 'r' reads, 'w' writes,
  // 'b' both.
  const char* uses;
  std::span<const uint32_t> code;
};

const std::vector<SpirvModule>& SpirvModules();

}  // namespace vantal::dx_vulkan
