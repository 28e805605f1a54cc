// The executor of a build without Vulkan (no loader and headers, or no
// glslangValidator, when it was configured): there is never a device.

#include "vulkan/vulkan_executor.h"

namespace vantal::dx_vulkan {

struct VulkanExecutor::State {
  std::string name;
};

VulkanExecutor* VulkanExecutor::Instance(std::string* why) {
  if (why) {
    *why =
        "this build has no Vulkan executor (configured without the Vulkan loader and headers, "
        "libvulkan-dev, or without glslangValidator)";
  }
  return nullptr;
}

BindingUse VulkanExecutor::Use(int, int) { return {}; }

VulkanExecutor::VulkanExecutor(std::unique_ptr<State> state) : state_(std::move(state)) {}
VulkanExecutor::~VulkanExecutor() = default;

std::unique_ptr<DeviceMemory> VulkanExecutor::Import(uint8_t*, uint64_t, std::string* why) {
  if (why) *why = "no Vulkan executor";
  return nullptr;
}

void VulkanExecutor::Release(const DeviceMemory&) {}

DeviceMemory::~DeviceMemory() { owner_->Release(*this); }

std::string VulkanExecutor::Run(const DispatchRequest&) { return "no Vulkan executor"; }

const std::string& VulkanExecutor::device_name() const { return state_->name; }

}  // namespace vantal::dx_vulkan
