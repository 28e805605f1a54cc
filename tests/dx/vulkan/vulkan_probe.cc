// tests/zq4-vulkan-probe: says whether the tests can run the HLSL shaders on
// a Vulkan device ("Vulkan device: <name>", exit 0) or why not (exit 1), for
// the black-box tests to decide what to skip.

#include <cstdio>
#include <string>

#include "vulkan/vulkan_executor.h"

int main() {
  std::string why;
  const vantal::dx_vulkan::VulkanExecutor* executor =
      vantal::dx_vulkan::VulkanExecutor::Instance(&why);
  if (!executor) {
    std::printf("No Vulkan device: %s\n", why.c_str());
    return 1;
  }
  std::printf("Vulkan device: %s\n", executor->device_name().c_str());
  return 0;
}
