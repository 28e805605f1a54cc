// Registers `dx12` on the CPU device, for the test build of zq4-dx12. The
// environment sets the device up: ZQ4_CPU_DEVICE_ADAPTERS (a count, 1) and
// ZQ4_CPU_DEVICE_METACOMMANDS (1: offer the meta-commands) and
// ZQ4_CPU_DEVICE_SHADERS (vulkan: run the HLSL shaders on the Vulkan
// executor; otherwise their C++ forms). At exit every
// fault the device saw is written to standard error as
// "CPU device fault: ...", for the black-box tests to find.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cpu_device/cpu_device.h"
#include "neural/dx/network_dx.h"
#include "neural/factory.h"

namespace vantal::dx_cpu {
namespace {

CpuDeviceConfig ConfigFromEnvironment() {
  CpuDeviceConfig config;
  if (const char* adapters = std::getenv("ZQ4_CPU_DEVICE_ADAPTERS")) {
    config.adapters = std::atoi(adapters);
  }
  if (const char* meta = std::getenv("ZQ4_CPU_DEVICE_METACOMMANDS")) {
    config.meta_commands = std::string(meta) == "1";
  }
  if (const char* shaders = std::getenv("ZQ4_CPU_DEVICE_SHADERS")) {
    if (std::string(shaders) == "vulkan") config.shaders = CpuDeviceConfig::Shaders::kVulkan;
  }
  return config;
}

class FaultReport {
 public:
  ~FaultReport() {
    if (!runtime) return;
    for (const std::string& fault : runtime->journal().Faults()) {
      std::fprintf(stderr, "CPU device fault: %s\n", fault.c_str());
    }
  }
  std::shared_ptr<CpuDxRuntime> runtime;
};

FaultReport report;

std::shared_ptr<dx_backend::DxRuntime> Runtime() {
  if (!report.runtime) report.runtime = std::make_shared<CpuDxRuntime>(ConfigFromEnvironment());
  return report.runtime;
}

const BackendRegistration kRegistration(
    "dx12",
    [](const std::shared_ptr<const NetworkDescription>& network, const OptionsDict& options) {
      return dx_backend::CreateDx12Backend(Runtime, network, options);
    },
    120);

}  // namespace
}  // namespace vantal::dx_cpu
