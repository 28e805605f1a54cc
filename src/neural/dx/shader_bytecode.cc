/*
 * Pairs each pipeline index with its entry point and thread count, and hands out a byte blob made
 * from that row. Both lookups are bounds-checked and throw std::out_of_range for a bad index.
 */
#include "neural/dx/shader_bytecode.h"

#include <string>
#include <vector>

namespace vantal::dx_backend {
namespace {

// The row number is the pipeline index: SE variant v sits at 8 + v and its fused twin at 16 + v,
// so 320 threads (v = 2) are rows 10 and 18.
constexpr std::array<ShaderInfo, kShaderCount> kShaders = {{
    {"ExpandPlanes_shader_fp16", 128},
    {"ExpandPlanes_shader_fp32", 256},
    {"input_transform_shader_fp32", 64},
    {"output_transform_shader_fp32", 64},
    {"conv_1x1_shader_fp32", 64},
    {"PolicyMapShader", 256},
    {"MatrixMul", 256},
    {"add_vectors_shader", 512},
    {"SE", 128},
    {"SE", 256},
    {"SE", 320},
    {"SE", 384},
    {"SE", 512},
    {"SE", 640},
    {"SE", 768},
    {"SE", 1024},
    {"OutputTransformSE", 128},
    {"OutputTransformSE", 256},
    {"OutputTransformSE", 320},
    {"OutputTransformSE", 384},
    {"OutputTransformSE", 512},
    {"OutputTransformSE", 640},
    {"OutputTransformSE", 768},
    {"OutputTransformSE", 1024},
}};

std::vector<uint8_t> Placeholder(const ShaderInfo& info) {
  const std::string text = "ZQ4-SHADER\nentry=" + std::string(info.entry) +
                           "\nthreads=" + std::to_string(info.threads) + "\n";
  return {text.begin(), text.end()};
}

}  // namespace

const ShaderInfo& Shader(int index) { return kShaders.at(index); }

std::span<const uint8_t> ShaderBytecode(int index) {
  // Built once, on the first call, under the language's thread-safe static initialisation; the
  // returned spans stay valid until program exit.
  static const std::array<std::vector<uint8_t>, kShaderCount> blobs = [] {
    std::array<std::vector<uint8_t>, kShaderCount> made;
    for (int i = 0; i < kShaderCount; ++i) made[i] = Placeholder(kShaders[i]);
    return made;
  }();
  return blobs.at(index);
}

}  // namespace vantal::dx_backend
