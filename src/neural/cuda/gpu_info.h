#pragma once

// Device facts and start-up lines shared by the GPU networks: version texts,
// the fp16 and tensor-core rules by compute capability, and the log lines
// about the runtime, the driver and the chosen device.

#include <cuda_runtime_api.h>

#include <string>

namespace vantal::cudnn_backend {

// The runtime version this program was built against (13000 is 13.0.0).
inline constexpr int kBuiltForCudaVersion = CUDART_VERSION;

// V / 1000 "." (V % 1000) / 10 "." V % 10: 11010 gives "11.1.0".
std::string CudaVersionText(int version);

// Half precision: compute capability 5.3, 6.x other than 6.1, or 7.0 and up.
bool SupportsFp16(int major, int minor);
// Tensor cores: 7.0 and up, except the GTX 16 series.
bool HasTensorCores(int major, const std::string& device_name);

// Logs the runtime's version (standard error and log), with a warning when
// it is not the one of this build, and returns it. Throws Exception for a
// runtime that cannot run at all ("CUDA driver and/or runtime could not be
// initialized", "No CUDA driver, or one older than the CUDA library", "No
// CUDA-capable devices detected").
int LogCudaRuntimeVersion();
// Logs the newest CUDA version the driver supports, with a warning when
// this build needs a newer one.
void LogCudaDriverVersion();

// The facts of the chosen device, read once.
struct GpuInfo {
  std::string name;
  size_t total_memory = 0;
  int clock_khz = 0;
  int major = 0;
  int minor = 0;
};

// Zeroed facts when the device cannot be asked (statuses are ignored).
GpuInfo QueryGpuInfo(int device);

// "GPU: ", "GPU memory: ", "GPU clock frequency: ", "GPU compute
// capability: " lines.
void LogGpuInfo(const GpuInfo& info);
// For a float network on 7.0 and up: the advice to use `fp16_backend`.
void LogFp16Advice(const GpuInfo& info, const std::string& fp16_backend);

}  // namespace vantal::cudnn_backend
