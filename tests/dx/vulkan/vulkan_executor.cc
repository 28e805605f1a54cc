/*
 * Runs single compute dispatches on a Vulkan device, directly on host memory that was imported as
 * buffers. Instance chooses and sets up a device once per process, Import wraps host pages as a
 * buffer, and Run picks the SPIR-V module for the pipeline and precision, binds the request's
 * memory, submits and waits. One descriptor set, command buffer, fence and constants buffer serve
 * every dispatch, so Import, Release and Run of the executor take one mutex and dispatches never
 * overlap. Failing Vulkan calls travel inside as VulkanError and reach the caller as a reason
 * string.
 */
#include "vulkan/vulkan_executor.h"

#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "vulkan/spirv_modules.h"

namespace vantal::dx_vulkan {
namespace {

// Base offsets in device memory are kept at this alignment, above every
// offset alignment lavapipe or a discrete device asks for.
constexpr uint64_t kAlign = 256;
// A dispatch that has not finished by then is taken as hung.
constexpr uint64_t kTimeoutNs = 120ull * 1000 * 1000 * 1000;

// A type of its own, so that the handlers below catch only Vulkan trouble and let other
// exceptions, such as std::bad_alloc, pass through.
class VulkanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws on everything but VK_SUCCESS, including positive codes such as VK_TIMEOUT that Vulkan
// does not class as errors. A caller that wants to treat such a code differently has to test for
// it first.
void Check(VkResult result, const char* what) {
  if (result != VK_SUCCESS) {
    throw VulkanError(std::string(what) + " failed (VkResult " + std::to_string(result) + ")");
  }
}

// Used both when a device is judged and when views are made, so the formats checked are the
// formats bound. Any count other than 4 is taken as one component.
VkFormat TexelFormat(int components, bool half) {
  if (components == 4) return half ? VK_FORMAT_R16G16B16A16_SFLOAT : VK_FORMAT_R32G32B32A32_SFLOAT;
  return half ? VK_FORMAT_R16_SFLOAT : VK_FORMAT_R32_SFLOAT;
}

}  // namespace

// Owns all Vulkan objects except the imported buffers, which belong to their DeviceMemory. Every
// handle starts null, so the destructor can clean up after a Create that stopped at any step.
struct VulkanExecutor::State {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  // Filled in by Unusable for the device that is accepted, as is max_storage_range.
  uint32_t queue_family = 0;
  VkPhysicalDeviceMemoryProperties memory_properties{};
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  // An extension function, so its address has to be fetched from the device once that exists.
  PFN_vkGetMemoryHostPointerPropertiesEXT host_pointer_properties = nullptr;
  uint64_t max_storage_range = 0;
  // The root constants and a zeroed stand-in for what a dispatch leaves
  // unbound.
  VkBuffer constants = VK_NULL_HANDLE;
  VkDeviceMemory constants_memory = VK_NULL_HANDLE;
  // Stays mapped as long as the buffer lives; the memory is host-coherent, so writes through this
  // pointer need no flush.
  uint8_t* constants_mapped = nullptr;
  // (pipeline index, half) -> pipeline, made on first use.
  std::map<std::pair<int, bool>, VkPipeline> pipelines;
  std::map<std::pair<int, bool>, VkShaderModule> shader_modules;
  std::string name;
  // Set when a dispatch times out. The device may still be using the shared command buffer and
  // descriptor set, so Run refuses everything from then on.
  bool hung = false;
  // Locked by the executor's public methods, not by those of State. It is not recursive, so code
  // that already holds it must not call back into them.
  std::mutex mutex;

  // Waits for the device to go idle, then releases objects before what they were made from: buffer
  // before its memory, everything before the device, the device before the instance. The
  // descriptor set and command buffer go with their pools. Under Instance this runs only after a
  // failed Create.
  ~State() {
    if (device) {
      vkDeviceWaitIdle(device);
      for (auto& [key, pipeline] : pipelines) vkDestroyPipeline(device, pipeline, nullptr);
      for (auto& [key, module] : shader_modules) vkDestroyShaderModule(device, module, nullptr);
      if (constants) vkDestroyBuffer(device, constants, nullptr);
      if (constants_memory) vkFreeMemory(device, constants_memory, nullptr);
      if (fence) vkDestroyFence(device, fence, nullptr);
      if (command_pool) vkDestroyCommandPool(device, command_pool, nullptr);
      if (descriptor_pool) vkDestroyDescriptorPool(device, descriptor_pool, nullptr);
      if (pipeline_layout) vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
      if (set_layout) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
      vkDestroyDevice(device, nullptr);
    }
    if (instance) vkDestroyInstance(instance, nullptr);
  }

  // The first device with what the shaders use: 64-bit integers, robust
  // buffer access (an access outside a typed view reads 0 and writes
  // nothing, as on Direct3D 12) and the four typed-view formats as storage
  // texel buffers. Throws the reason when there is none.
  void Create() {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "zq4 dx12 shader tests";
    // Version 1.1 has external memory and vkGetPhysicalDeviceProperties2 in its core, which is why
    // the host-pointer extension is the only one enabled below.
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo instance_info{};
    instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instance_info.pApplicationInfo = &app;
    const VkResult created = vkCreateInstance(&instance_info, nullptr, &instance);
    // Handled apart from other failures because it usually means that no driver is installed,
    // which the user can put right.
    if (created == VK_ERROR_INCOMPATIBLE_DRIVER) {
      throw VulkanError(
          "the Vulkan loader found no driver (Debian's mesa-vulkan-drivers brings lavapipe)");
    }
    Check(created, "vkCreateInstance");
    uint32_t count = 0;
    // The usual pair of calls: the first gets the count, the second fills an array of that size.
    Check(vkEnumeratePhysicalDevices(instance, &count, nullptr), "vkEnumeratePhysicalDevices");
    if (count == 0) throw VulkanError("the Vulkan loader found no device");
    std::vector<VkPhysicalDevice> devices(count);
    Check(vkEnumeratePhysicalDevices(instance, &count, devices.data()),
          "vkEnumeratePhysicalDevices");
    // Collects one reason per rejected device, joined by "; ", so the final error explains every
    // refusal.
    std::string refused;
    for (VkPhysicalDevice candidate : devices) {
      VkPhysicalDeviceProperties properties;
      vkGetPhysicalDeviceProperties(candidate, &properties);
      const std::string why = Unusable(candidate, properties);
      if (!why.empty()) {
        refused += std::string(refused.empty() ? "" : "; ") + properties.deviceName + ": " + why;
        continue;
      }
      // The search must stop at the first accepted device: Unusable stores the queue family and
      // storage range in this object, and checking another candidate would overwrite them.
      physical = candidate;
      name = properties.deviceName;
      break;
    }
    if (!physical) throw VulkanError("no Vulkan device can run the shaders (" + refused + ")");
    vkGetPhysicalDeviceMemoryProperties(physical, &memory_properties);

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.queueFamilyIndex = queue_family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    // Vulkan leaves features off unless they are asked for here; Unusable has already made sure
    // that the device has both.
    VkPhysicalDeviceFeatures features{};
    features.shaderInt64 = VK_TRUE;
    features.robustBufferAccess = VK_TRUE;
    const char* extensions[] = {VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME};
    VkDeviceCreateInfo device_info{};
    device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    device_info.enabledExtensionCount = 1;
    device_info.ppEnabledExtensionNames = extensions;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.pEnabledFeatures = &features;
    Check(vkCreateDevice(physical, &device_info, nullptr, &device), "vkCreateDevice");
    vkGetDeviceQueue(device, queue_family, 0, &queue);
    host_pointer_properties = reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
        vkGetDeviceProcAddr(device, "vkGetMemoryHostPointerPropertiesEXT"));
    if (!host_pointer_properties) throw VulkanError("no vkGetMemoryHostPointerPropertiesEXT");

    // One layout serves all pipelines: 0-7 are storage buffers, 8-15 storage texel buffers and 16
    // the uniform buffer. A module may declare fewer; bindings it does not use are simply left
    // unwritten.
    VkDescriptorSetLayoutBinding bindings[kBindings];
    for (int b = 0; b < kBindings; ++b) {
      bindings[b] = {};
      bindings[b].binding = b;
      bindings[b].descriptorType = b < 8                  ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                                   : b < kConstantBinding ? VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER
                                                          : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      bindings[b].descriptorCount = 1;
      bindings[b].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_info.bindingCount = kBindings;
    set_info.pBindings = bindings;
    Check(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout),
          "vkCreateDescriptorSetLayout");
    VkPipelineLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    Check(vkCreatePipelineLayout(device, &layout_info, nullptr, &pipeline_layout),
          "vkCreatePipelineLayout");
    // Room for exactly one set of the layout above (8 + 8 + 1 = 17 descriptors), which is why Run
    // resets the pool before each allocation.
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 8},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 8},
                                          {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1}};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 3;
    pool_info.pPoolSizes = sizes;
    Check(vkCreateDescriptorPool(device, &pool_info, nullptr, &descriptor_pool),
          "vkCreateDescriptorPool");
    VkCommandPoolCreateInfo command_pool_info{};
    command_pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Without this flag the single command buffer could not be reset on its own, as Run does
    // before each recording.
    command_pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    command_pool_info.queueFamilyIndex = queue_family;
    Check(vkCreateCommandPool(device, &command_pool_info, nullptr, &command_pool),
          "vkCreateCommandPool");
    VkCommandBufferAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate.commandPool = command_pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    Check(vkAllocateCommandBuffers(device, &allocate, &commands), "vkAllocateCommandBuffers");
    // Created unsignaled; Run resets it before each submission, so it can be reused.
    VkFenceCreateInfo fence_info{};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    Check(vkCreateFence(device, &fence_info, nullptr, &fence), "vkCreateFence");
    MakeConstants();
  }

  // Makes one buffer of 512 bytes: the first 256 hold the root constants, the other 256 are the
  // zeros bound in place of missing memory. It carries all three usages because it can stand
  // behind any kind of binding.
  void MakeConstants() {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 2 * kAlign;
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT |
                 VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    Check(vkCreateBuffer(device, &info, nullptr, &constants), "vkCreateBuffer");
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(device, constants, &requirements);
    const VkMemoryPropertyFlags wanted =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // UINT32_MAX means that no type was found yet.
    uint32_t type = UINT32_MAX;
    for (uint32_t i = 0; i < memory_properties.memoryTypeCount; ++i) {
      // Bit i of memoryTypeBits says whether type i may back the buffer: with bits 0101 only types
      // 0 and 2 are looked at. The first of those that is both visible and coherent wins.
      if ((requirements.memoryTypeBits & (1u << i)) &&
          (memory_properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
        type = i;
        break;
      }
    }
    if (type == UINT32_MAX) throw VulkanError("no host-visible coherent memory");
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = type;
    Check(vkAllocateMemory(device, &allocate, nullptr, &constants_memory), "vkAllocateMemory");
    Check(vkBindBufferMemory(device, constants, constants_memory, 0), "vkBindBufferMemory");
    void* mapped = nullptr;
    Check(vkMapMemory(device, constants_memory, 0, VK_WHOLE_SIZE, 0, &mapped), "vkMapMemory");
    constants_mapped = static_cast<uint8_t*>(mapped);
    std::memset(constants_mapped, 0, 2 * kAlign);
  }

  // Host memory as a buffer of every usage the shaders bind.
  std::pair<VkBuffer, VkDeviceMemory> Import(uint8_t* data, uint64_t bytes) {
    VkMemoryHostPointerPropertiesEXT pointer{};
    pointer.sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT;
    // Asks which memory types can import this very pointer; the answer is combined with the
    // buffer's own needs below.
    Check(host_pointer_properties(device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT,
                                  data, &pointer),
          "vkGetMemoryHostPointerPropertiesEXT");
    // A buffer that will be bound to imported memory has to announce the handle type when it is
    // created.
    VkExternalMemoryBufferCreateInfo external{};
    external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO;
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.pNext = &external;
    info.size = bytes;
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    Check(vkCreateBuffer(device, &info, nullptr, &buffer), "vkCreateBuffer");
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(device, buffer, &requirements);
    // The type must suit both the buffer and the pointer: 0110 and 0011 leave only type 1. The
    // scan after it ends at 32 when nothing is left.
    const uint32_t types = requirements.memoryTypeBits & pointer.memoryTypeBits;
    uint32_t type = 0;
    while (type < 32 && !(types & (1u << type))) ++type;
    // Also refuses a buffer that needs more room than the caller gave, since imported memory
    // cannot grow past those bytes. Nothing else owns the buffer yet, so it is destroyed before
    // the throw.
    if (type == 32 || requirements.size > bytes) {
      vkDestroyBuffer(device, buffer, nullptr);
      throw VulkanError("host memory of " + std::to_string(bytes) + " bytes cannot back a buffer");
    }
    VkImportMemoryHostPointerInfoEXT import{};
    import.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT;
    import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    import.pHostPointer = data;
    // The import structure is chained in, so this call allocates nothing new: the device memory is
    // the caller's own pages. They stay the caller's property and must remain valid until the
    // device memory is freed.
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.pNext = &import;
    allocate.allocationSize = bytes;
    allocate.memoryTypeIndex = type;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    const VkResult allocated = vkAllocateMemory(device, &allocate, nullptr, &memory);
    // The buffer is released first because Check is certain to throw here.
    if (allocated != VK_SUCCESS) {
      vkDestroyBuffer(device, buffer, nullptr);
      Check(allocated, "vkAllocateMemory (host pointer import)");
    }
    // Same pattern as above, now with two objects to release before the error is thrown.
    const VkResult bound = vkBindBufferMemory(device, buffer, memory, 0);
    if (bound != VK_SUCCESS) {
      vkDestroyBuffer(device, buffer, nullptr);
      vkFreeMemory(device, memory, nullptr);
      Check(bound, "vkBindBufferMemory");
    }
    // Both handles pass to the caller, which has to destroy the buffer and free the memory.
    return {buffer, memory};
  }

  // "" when the device has everything; sets queue_family.
  std::string Unusable(VkPhysicalDevice candidate, const VkPhysicalDeviceProperties& properties) {
    // Feature support is reported here but enabled only when the device is created.
    VkPhysicalDeviceFeatures features;
    vkGetPhysicalDeviceFeatures(candidate, &features);
    if (!features.shaderInt64) return "no shaderInt64";
    if (!features.robustBufferAccess) return "no robustBufferAccess";
    if (properties.limits.maxComputeSharedMemorySize < 32768) return "less than 32 KiB shared";
    if (properties.limits.maxComputeWorkGroupInvocations < 1024) return "fewer than 1024 threads";
    // Goes through all four formats that TexelFormat can return, since a module of either
    // precision may declare views of one or four components.
    for (int components : {1, 4}) {
      for (bool half : {false, true}) {
        VkFormatProperties format;
        vkGetPhysicalDeviceFormatProperties(candidate, TexelFormat(components, half), &format);
        if (!(format.bufferFeatures & VK_FORMAT_FEATURE_STORAGE_TEXEL_BUFFER_BIT)) {
          return "format " + std::to_string(TexelFormat(components, half)) +
                 " is no storage texel buffer";
        }
      }
    }
    uint32_t extension_count = 0;
    vkEnumerateDeviceExtensionProperties(candidate, nullptr, &extension_count, nullptr);
    std::vector<VkExtensionProperties> extensions(extension_count);
    vkEnumerateDeviceExtensionProperties(candidate, nullptr, &extension_count, extensions.data());
    bool host_memory = false;
    for (const VkExtensionProperties& e : extensions) {
      // Extensions come in no set order, so the whole list is scanned for the name.
      host_memory |= std::strcmp(e.extensionName, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME) == 0;
    }
    if (!host_memory) return "no VK_EXT_external_memory_host";
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT host{};
    host.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT;
    VkPhysicalDeviceProperties2 properties2{};
    properties2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    properties2.pNext = &host;
    vkGetPhysicalDeviceProperties2(candidate, &properties2);
    // Import promises the device only kImportAlignment, so a device that demands a coarser
    // alignment could not take its pointers.
    if (host.minImportedHostPointerAlignment > VulkanExecutor::kImportAlignment) {
      return "host pointers must be aligned to " +
             std::to_string(host.minImportedHostPointerAlignment);
    }
    max_storage_range = properties.limits.maxStorageBufferRange;
    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(candidate, &families, nullptr);
    std::vector<VkQueueFamilyProperties> family(families);
    vkGetPhysicalDeviceQueueFamilyProperties(candidate, &families, family.data());
    // Takes the first family that can compute, whatever else it supports, and records it for the
    // queue and the command pool.
    for (uint32_t i = 0; i < families; ++i) {
      if (family[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
        queue_family = i;
        return "";
      }
    }
    return "no compute queue";
  }

  // Finds the module by pipeline index and precision together, as the same index can occur once
  // for each precision. Throws if there is none.
  const SpirvModule& Module(int index, bool half) {
    for (const SpirvModule& module : SpirvModules()) {
      if (module.index == index && module.half == half) return module;
    }
    throw VulkanError("no SPIR-V module for pipeline " + std::to_string(index));
  }

  // Returns the cached pipeline for this index and precision, or compiles it on first use. The
  // cached pipelines live until the State is destroyed.
  VkPipeline Pipeline(const SpirvModule& module) {
    const auto key = std::make_pair(module.index, module.half);
    if (auto found = pipelines.find(key); found != pipelines.end()) return found->second;
    VkShaderModuleCreateInfo module_info{};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants the code size in bytes, while the span counts 32-bit words.
    module_info.codeSize = module.code.size() * sizeof(uint32_t);
    module_info.pCode = module.code.data();
    VkShaderModule shader = VK_NULL_HANDLE;
    Check(vkCreateShaderModule(device, &module_info, nullptr, &shader), "vkCreateShaderModule");
    shader_modules[key] = shader;
    VkComputePipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = shader;
    info.stage.pName = module.entry;
    info.layout = pipeline_layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // The entry point is put into the message so that a shader the driver rejects can be
    // identified.
    Check(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
          std::string("vkCreateComputePipelines (" + std::string(module.entry) + ")").c_str());
    pipelines[key] = pipeline;
    return pipeline;
  }

  std::string Run(const DispatchRequest& request);
};

// Returns an empty string on success and a reason when the request cannot be run; a failing Vulkan
// call throws instead. The caller must hold the mutex, as everything below reuses shared objects.
std::string VulkanExecutor::State::Run(const DispatchRequest& request) {
  if (hung) return "the Vulkan device hung on an earlier dispatch";
  // The precision of the module: that of the typed views (Direct3D 12 takes
  // it from each view; a dispatch that mixes them has no module here).
  int halves = 0, floats = 0;
  // Only views that have memory count. Two half views and an empty slot give halves = 2 and floats
  // = 0, hence the half module; a dispatch with no typed views at all gets the float one.
  for (const TypedBinding& t : request.typed) {
    if (t.memory) (t.half ? halves : floats)++;
  }
  if (halves && floats) return "the dispatch mixes half and float typed views";
  const SpirvModule& module = Module(request.pipeline, halves > 0);
  const VkPipeline pipeline = Pipeline(module);

  // Constants at byte 0 and the zeros at byte 256 of the same buffer.
  const uint64_t constants_at = 0, dummy_at = kAlign, dummy_bytes = kAlign;
  // Overwriting is fine at this point because the previous dispatch was waited for. 64 bytes is
  // also the range bound for the constant block.
  std::memcpy(constants_mapped + constants_at, request.constants.data(), 64);

  std::vector<VkBufferView> views;
  // Destroys the views when Run is left, including by the early returns and exceptions in the loop
  // below. It refers to the vector rather than copying it, so it sees views added later.
  struct ViewGuard {
    VkDevice device;
    std::vector<VkBufferView>& views;
    ~ViewGuard() {
      for (VkBufferView view : views) vkDestroyBufferView(device, view, nullptr);
    }
  } guard{device, views};
  // The descriptor writes keep pointers into these two arrays until vkUpdateDescriptorSets reads
  // them. Fixed arrays indexed by binding never move, as a growing vector might.
  VkDescriptorBufferInfo buffer_infos[kBindings] = {};
  VkBufferView texel_views[kBindings] = {};
  VkWriteDescriptorSet writes[kBindings] = {};
  uint32_t write_count = 0;
  // Gives back the previous dispatch's set, which would otherwise fill the pool.
  Check(vkResetDescriptorPool(device, descriptor_pool, 0), "vkResetDescriptorPool");
  VkDescriptorSetAllocateInfo set_allocate{};
  set_allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  set_allocate.descriptorPool = descriptor_pool;
  set_allocate.descriptorSetCount = 1;
  set_allocate.pSetLayouts = &set_layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  Check(vkAllocateDescriptorSets(device, &set_allocate, &set), "vkAllocateDescriptorSets");

  // Follows what the module declares, not what the request supplies. Writes are packed while their
  // binding numbers are not: a module that declares 0, 8 and 16 produces three writes.
  for (int b = 0; b < kBindings; ++b) {
    const char kind = module.bindings[b];
    if (kind == '.') continue;
    VkWriteDescriptorSet& write = writes[write_count++];
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.dstBinding = b;
    write.descriptorCount = 1;
    std::string reg = "u";
    reg += std::to_string(b);
    if (kind == 'C') {
      write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      buffer_infos[b] = {constants, constants_at, 64};
      write.pBufferInfo = &buffer_infos[b];
    } else if (kind == 'S') {
      write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      const RawBinding& raw = request.raw[b];
      // Starts out with the zeros, which stay bound when the request has no memory for this
      // register.
      buffer_infos[b] = {constants, dummy_at, dummy_bytes};
      if (raw.memory && raw.offset < raw.memory->bytes()) {
        if (raw.offset % 16) {
          return reg + " starts at byte " + std::to_string(raw.offset) +
                 " of its buffer; Vulkan binds storage buffers at multiples of 16";
        }
        // Direct3D 12 bounds no root descriptor; the range here is all the
        // device allows.
        buffer_infos[b] = {reinterpret_cast<VkBuffer>(raw.memory->buffer_), raw.offset,
                           std::min(raw.memory->bytes() - raw.offset, max_storage_range)};
      }
      write.pBufferInfo = &buffer_infos[b];
    } else {
      write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
      const int components = kind == '4' ? 4 : 1;
      // The typed registers begin at u8, so binding 8 reads typed[0] and binding 15 reads
      // typed[7].
      const TypedBinding& typed = request.typed[b - 8];
      VkBufferViewCreateInfo view_info{};
      view_info.sType = VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO;
      // As for raw buffers, the view covers the zeros unless the request provides something.
      view_info.buffer = constants;
      view_info.format = TexelFormat(components, module.half);
      view_info.offset = dummy_at;
      view_info.range = dummy_bytes;
      // A view without elements counts as unbound, because Vulkan does not allow a buffer view of
      // zero bytes.
      if (typed.memory && typed.elements > 0) {
        // The format comes from the shader's declaration, so a view with another component count
        // would be read with the wrong element size; it is reported instead.
        if (typed.components != components) {
          return reg + " is a view of " + std::to_string(typed.components) +
                 " components; the shader declares " + std::to_string(components);
        }
        if (typed.offset % 16) {
          return reg + " starts at byte " + std::to_string(typed.offset) +
                 " of its buffer; Vulkan binds texel buffers at multiples of 16";
        }
        view_info.buffer = reinterpret_cast<VkBuffer>(typed.memory->buffer_);
        view_info.offset = typed.offset;
        // Elements turned into bytes: 10 elements of 4 half components make 10 * 4 * 2 = 80.
        // Robust access works from this range, so it has to match the view's size exactly.
        view_info.range = typed.elements * components * (module.half ? 2 : 4);
      }
      Check(vkCreateBufferView(device, &view_info, nullptr, &texel_views[b]), "vkCreateBufferView");
      // Added only once creation has succeeded, so the guard never sees a view that was not made.
      views.push_back(texel_views[b]);
      write.pTexelBufferView = &texel_views[b];
    }
  }
  vkUpdateDescriptorSets(device, write_count, writes, 0, nullptr);

  Check(vkResetCommandBuffer(commands, 0), "vkResetCommandBuffer");
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  Check(vkBeginCommandBuffer(commands, &begin), "vkBeginCommandBuffer");
  vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set, 0,
                          nullptr);
  // These are counts of groups; the number of threads in each group is fixed in the module.
  vkCmdDispatch(commands, request.groups[0], request.groups[1], request.groups[2]);
  // The results become visible to the host after the fence.
  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                       0, 1, &barrier, 0, nullptr, 0, nullptr);
  Check(vkEndCommandBuffer(commands), "vkEndCommandBuffer");
  // The fence is still signaled from the previous dispatch, and a submission needs it unsignaled.
  Check(vkResetFences(device, 1, &fence), "vkResetFences");
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commands;
  // Submitting makes host writes done before it, such as the constants, available to the device,
  // so the only barrier recorded is the one for the results.
  Check(vkQueueSubmit(queue, 1, &submit, fence), "vkQueueSubmit");
  const VkResult waited = vkWaitForFences(device, 1, &fence, VK_TRUE, kTimeoutNs);
  // Tested before Check, which would turn the timeout into an ordinary error and leave hung unset.
  if (waited == VK_TIMEOUT) {
    hung = true;
    return std::string("the dispatch of ") + module.entry + " did not finish in 120 s";
  }
  // Other results, for example a lost device, are thrown as errors.
  Check(waited, "vkWaitForFences");
  return "";
}

// Makes a single attempt per process, on the first call; C++ runs a static's initializer once even
// when threads race. After a failure every call returns null and gives the same stored reason.
VulkanExecutor* VulkanExecutor::Instance(std::string* why) {
  static std::string reason;
  // Never destroyed: devices made by static objects may release their
  // memory at exit after any static executor would be gone, and the driver
  // stays loaded, so that a sanitizer's report can name its frames.
  static VulkanExecutor* const instance = []() -> VulkanExecutor* {
    // The driver's shader cache stays in the build tree, never in $HOME
    // (a setting the caller made wins).
    setenv("MESA_SHADER_CACHE_DIR", ZQ4_MESA_SHADER_CACHE_DIR, 0);
    // Still owned here while Create runs, so a failure destroys the State and with it whatever had
    // been made.
    auto state = std::make_unique<State>();
    try {
      state->Create();
    } catch (const VulkanError& e) {
      reason = e.what();
      return nullptr;
    }
    return new VulkanExecutor(std::move(state));
  }();
  if (!instance && why) *why = reason;
  return instance;
}

// Tells whether a pipeline's code reads and writes a register, with 'b' counting as both. The
// first module with this index answers, whatever its precision. The constant block, registers out
// of range and unknown pipelines get the default value.
BindingUse VulkanExecutor::Use(int pipeline, int binding) {
  for (const SpirvModule& module : SpirvModules()) {
    if (module.index == pipeline && binding >= 0 && binding < kConstantBinding) {
      return {module.uses[binding] == 'r' || module.uses[binding] == 'b',
              module.uses[binding] == 'w' || module.uses[binding] == 'b'};
    }
  }
  return {};
}

VulkanExecutor::VulkanExecutor(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the unique_ptr needs the full definition of State, which exists
// only in this file.
VulkanExecutor::~VulkanExecutor() = default;

std::unique_ptr<DeviceMemory> VulkanExecutor::Import(uint8_t* data, uint64_t bytes,
                                                     std::string* why) {
  // Zero bytes has to be refused by name, since 0 passes the remainder test. No shared state is
  // touched, so this comes before the lock.
  if (reinterpret_cast<uint64_t>(data) % kImportAlignment || bytes % kImportAlignment || !bytes) {
    if (why) *why = "host memory to import must be whole aligned pages";
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  try {
    const auto [buffer, memory] = state_->Import(data, bytes);
    // The handles are stored as 64-bit integers and cast back wherever they are used. The object
    // also keeps the executor's address, which its destructor needs.
    return std::unique_ptr<DeviceMemory>(new DeviceMemory(
        this, reinterpret_cast<uint64_t>(buffer), reinterpret_cast<uint64_t>(memory), bytes));
  } catch (const VulkanError& e) {
    if (why) *why = e.what();
    return nullptr;
  }
}

// Waits on the mutex for a dispatch in progress, so a buffer is not destroyed while Run is using
// it.
void VulkanExecutor::Release(const DeviceMemory& memory) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  vkDestroyBuffer(state_->device, reinterpret_cast<VkBuffer>(memory.buffer_), nullptr);
  vkFreeMemory(state_->device, reinterpret_cast<VkDeviceMemory>(memory.memory_), nullptr);
}

// The executor has to outlive every DeviceMemory; the one from Instance does, as it is never
// destroyed.
DeviceMemory::~DeviceMemory() { owner_->Release(*this); }

// Turns a thrown VulkanError into the returned reason, so an empty string is the only sign of
// success.
std::string VulkanExecutor::Run(const DispatchRequest& request) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  try {
    return state_->Run(request);
  } catch (const VulkanError& e) {
    return e.what();
  }
}

// Needs no lock: the name is set during Create, before the executor exists, and does not change
// later.
const std::string& VulkanExecutor::device_name() const { return state_->name; }

}  // namespace vantal::dx_vulkan
