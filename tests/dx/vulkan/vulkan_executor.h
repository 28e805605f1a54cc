#pragma once

// Runs the backend's HLSL compute shaders (compiled to SPIR-V at build time,
// spirv_modules.h) on a Vulkan device, for the tests: on this machine Mesa's
// lavapipe, a Vulkan 1.3 device on the processor. Test code only; no program
// links it.
//
// The Direct3D 12 CPU device hands over its resources' host memory, which
// the executor imports (VK_EXT_external_memory_host): the shaders read and
// write the very bytes the device and the backend see, with no copies. A
// dispatch arrives as the CPU device recorded it: the root UAVs u0-u7 (a
// buffer and a byte offset), the typed views u8-u15 (a buffer, first byte,
// element count, components, half or float), the 16 root constants and the
// group counts. It is bound as the root signature maps onto Vulkan (see
// compile_shaders.py) and runs the module of that pipeline and precision.
//
// Threads: any thread; dispatches run one at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace vantal::dx_vulkan {

class VulkanExecutor;

// Host memory imported into the Vulkan device, for as long as this lives.
class DeviceMemory {
 public:
  ~DeviceMemory();
  DeviceMemory(const DeviceMemory&) = delete;
  DeviceMemory& operator=(const DeviceMemory&) = delete;
  uint64_t bytes() const { return bytes_; }

 private:
  friend class VulkanExecutor;
  DeviceMemory(VulkanExecutor* owner, uint64_t buffer, uint64_t memory, uint64_t bytes)
      : owner_(owner), buffer_(buffer), memory_(memory), bytes_(bytes) {}
  VulkanExecutor* owner_;
  uint64_t buffer_;  // VkBuffer
  uint64_t memory_;  // VkDeviceMemory
  uint64_t bytes_;
};

struct RawBinding {
  const DeviceMemory* memory = nullptr;  // null: unbound
  uint64_t offset = 0;
};

struct TypedBinding {
  const DeviceMemory* memory = nullptr;  // null: unbound
  uint64_t offset = 0;                   // bytes
  uint64_t elements = 0;
  int components = 1;
  bool half = false;
};

struct DispatchRequest {
  int pipeline = 0;  // 0 ... 23, the backend's pipeline index
  std::array<RawBinding, 8> raw;
  std::array<TypedBinding, 8> typed;
  std::array<uint32_t, 16> constants{};
  std::array<uint32_t, 3> groups{};
};

// What a shader's code does with a binding (its static use).
struct BindingUse {
  bool read = false;
  bool written = false;
};

class VulkanExecutor {
 public:
  // Host memory passed to Import starts and ends at multiples of this.
  static constexpr uint64_t kImportAlignment = 4096;

  // The process's executor; null when no usable Vulkan device exists, with
  // the reason in `why`. The first call creates it.
  static VulkanExecutor* Instance(std::string* why);

  // What the shader of that pipeline does with binding 0-15 (u0-u15).
  static BindingUse Use(int pipeline, int binding);

  ~VulkanExecutor();
  VulkanExecutor(const VulkanExecutor&) = delete;
  VulkanExecutor& operator=(const VulkanExecutor&) = delete;

  // Imports `bytes` of host memory at `data` (both multiples of
  // kImportAlignment); null, with the reason in `why`, when the device
  // refuses.
  std::unique_ptr<DeviceMemory> Import(uint8_t* data, uint64_t bytes, std::string* why);

  // Runs the dispatch and waits for it. Returns "" or what went wrong.
  std::string Run(const DispatchRequest& request);

  const std::string& device_name() const;

 private:
  friend class DeviceMemory;
  struct State;
  explicit VulkanExecutor(std::unique_ptr<State> state);
  void Release(const DeviceMemory& memory);
  std::unique_ptr<State> state_;
};

}  // namespace vantal::dx_vulkan
