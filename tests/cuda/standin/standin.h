#pragma once

// A stand-in for the CUDA runtime and cuBLAS, for tests: the same entry
// points as the real libraries (built against their headers, linked in
// their place), answered on the host.
//
// - Devices come from a configurable table (name, memory, compute
//   capability, clock); the current device is per thread, and every
//   allocation is tagged with the device that was current when it was made.
// - Device and page-locked allocations are tracked: a copy, memset, kernel
//   or GEMM that touches memory outside one allocation of the current
//   device, a write past an allocation's end (guard bytes), or a free of an
//   unknown pointer is recorded as a violation, and the call (or the next
//   synchronisation) fails as a GPU would, with cudaErrorIllegalAddress.
// - Live allocations are counted, so tests find leaks.
// - Fault injection: the k-th call of a named function from now returns a
//   chosen status.
// - cuBLAS GEMMs are an exact column-major reference (double accumulation
//   for float, single for half) with the library's argument checks.
//
// Every function is thread-safe. Extension point: a cuDNN stand-in adds its
// entry points in its own file and uses the same tracking (RequireRange,
// TakeInjectedFault) through this header.

#include <cuda_runtime_api.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vantal::cuda_standin {

struct Device {
  std::string name = "Emulated GeForce RTX 2080";
  size_t total_memory = size_t{8} << 30;
  int major = 7;
  int minor = 5;
  int clock_khz = 1710000;
};

struct Config {
  std::vector<Device> devices = {Device{}};
  // What device queries return when set: e.g. cudaErrorInsufficientDriver
  // for a machine without a driver (the device table is then ignored).
  cudaError_t driver_status = cudaSuccess;
  int runtime_version = CUDART_VERSION;
  int driver_version = CUDART_VERSION;
};

// Installs a configuration and clears violations, faults, call counts and the
// sticky error. Live allocations are kept (and still counted).
void Reset(const Config& config = Config{});

// Device and page-locked allocations not yet freed.
size_t LiveAllocations();
// What went wrong since Reset, one text each; also checks every live
// allocation's guard bytes.
std::vector<std::string> Violations();

// The nth call (1 = the next one) of `function` (an entry point's name, such
// as "cudaMalloc" or "cublasSgemm_v2", or a launcher name such as
// "InputTransform") returns `status` instead of running.
void FailCall(const std::string& function, int nth, int status);
// Calls of `function` since Reset.
int CallCount(const std::string& function);

// For the stand-ins' own entry points and the emulated launchers: counts the
// call and returns an injected status, if one is due.
std::optional<int> TakeInjectedFault(const std::string& function);
// Records a violation (and the sticky error) unless [p, p + bytes) lies in
// one live allocation made on the calling thread's current device.
bool RequireRange(const void* p, size_t bytes, const char* what);
// A driver and at least one device are there.
bool DeviceAvailable();
// The device current on the calling thread.
int CurrentDevice();
void RecordViolation(const std::string& text);
// Sets the calling thread's last error (what cudaGetLastError returns).
void SetLastError(cudaError_t status);

}  // namespace vantal::cuda_standin
