// The shader sources' list, the pipelines the backend creates and the CPU
// device's forms name the same 24 shaders in the same order.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cpu_device/shader_context.h"
#include "neural/dx/shader_bytecode.h"

namespace vantal::dx_cpu {
namespace {

TEST(ShaderListTest, SourcesPipelinesAndCpuFormsAgree) {
  std::ifstream list(ZQ4_SOURCE_DIR "/src/neural/dx/shaders/shader_list.txt");
  ASSERT_TRUE(list) << "shader_list.txt";
  std::string line;
  int index = 0;
  while (std::getline(list, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string entry, source, define;
    fields >> entry >> source >> define;
    ASSERT_LT(index, dx_backend::kShaderCount) << line;
    const dx_backend::ShaderInfo& info = dx_backend::Shader(index);
    EXPECT_EQ(entry, info.entry) << "pipeline " << index;
    if (!define.empty()) {
      EXPECT_EQ(define, "-DSE_THREADS=" + std::to_string(info.threads));
    }
    std::ifstream file(ZQ4_SOURCE_DIR "/src/neural/dx/shaders/" + source);
    EXPECT_TRUE(file) << source;
    EXPECT_NE(FindShader(std::string(info.entry), info.threads), nullptr) << info.entry;
    ++index;
  }
  EXPECT_EQ(index, dx_backend::kShaderCount);
}

}  // namespace
}  // namespace vantal::dx_cpu
