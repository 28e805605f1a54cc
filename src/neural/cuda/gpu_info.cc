/*
 * Turns raw CUDA version and device queries into log lines and yes-or-no capability rules for the
 * GPU networks. A runtime that cannot start, reported by one of three statuses, ends in an
 * Exception; the driver and device queries ignore failures and fall back on zeros. The device log
 * lines and the fp16 advice work from a GpuInfo that QueryGpuInfo has filled, so they do not ask
 * the device again.
 */
#include "neural/cuda/gpu_info.h"

#include "utils/exception.h"
#include "utils/logging.h"

namespace vantal::cudnn_backend {

std::string CudaVersionText(int version) {
  return std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10) + "." +
         std::to_string(version % 10);
}

bool SupportsFp16(int major, int minor) {
  return major >= 7 || (major == 6 && minor != 1) || (major == 5 && minor == 3);
}

bool HasTensorCores(int major, const std::string& device_name) {
  return major >= 7 && device_name.find("GTX 16") == std::string::npos;
}

int LogCudaRuntimeVersion() {
  int version = 0;
  switch (cudaRuntimeGetVersion(&version)) {
    case cudaErrorInitializationError:
      throw Exception("CUDA driver and/or runtime could not be initialized");
    case cudaErrorInsufficientDriver:
      throw Exception("No CUDA driver, or one older than the CUDA library");
    case cudaErrorNoDevice:
      throw Exception("No CUDA-capable devices detected");
    default:
      break;
  }
  CERR << "CUDA Runtime version: " << CudaVersionText(version);
  if (version != kBuiltForCudaVersion) {
    CERR << "WARNING: CUDA Runtime version mismatch, was compiled with version "
         << CudaVersionText(kBuiltForCudaVersion);
  }
  return version;
}

void LogCudaDriverVersion() {
  int driver = 0;
  cudaDriverGetVersion(&driver);
  CERR << "Latest version of CUDA supported by the driver: " << CudaVersionText(driver);
  if (driver < kBuiltForCudaVersion) {
    CERR << "WARNING: code was compiled with unsupported CUDA version.";
  }
}

GpuInfo QueryGpuInfo(int device) {
  GpuInfo info;
  cudaDeviceProp prop = {};
  if (cudaGetDeviceProperties(&prop, device) == cudaSuccess) {
    info.name = prop.name;
    info.total_memory = prop.totalGlobalMem;
    info.major = prop.major;
    info.minor = prop.minor;
  }
  // The clock rate left the property record; the attribute has it.
  if (cudaDeviceGetAttribute(&info.clock_khz, cudaDevAttrClockRate, device) != cudaSuccess) {
    // A failed query leaves a plain 0 here, which LogGpuInfo prints as 0 MHz.
    info.clock_khz = 0;
  }
  cudaGetLastError();  // the ignored statuses must not reach the next check
  return info;
}

void LogGpuInfo(const GpuInfo& info) {
  CERR << "GPU: " << info.name;
  // The cast comes before the division, so fractions survive: 1610612736 bytes print as 1.5, where
  // integer division would give 1.
  CERR << "GPU memory: " << static_cast<float>(info.total_memory) / (1 << 30) << " Gb";
  CERR << "GPU clock frequency: " << static_cast<float>(info.clock_khz) / 1000.0f << " MHz";
  CERR << "GPU compute capability: " << info.major << "." << info.minor;
}

void LogFp16Advice(const GpuInfo& info, const std::string& fp16_backend) {
  // Narrower than SupportsFp16: a 6.0 device can run half precision but gets no advice.
  if (info.major >= 7) {
    CERR << "WARNING: you will probably get better performance from the " << fp16_backend
         << " backend.";
  }
}

}  // namespace vantal::cudnn_backend
