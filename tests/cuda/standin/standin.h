#pragma once

// A stand-in for the CUDA runtime, cuBLAS and cuDNN, for tests: the same
// entry points as the real libraries (built against their headers, linked in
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
// - Live allocations are counted, and so are the libraries' handles and
//   descriptors (library objects), so tests find leaks; using or destroying
//   an object that is not live is a violation.
// - Fault injection: the k-th call of a named function from now returns a
//   chosen status.
// - cuBLAS GEMMs are an exact column-major reference (double accumulation
//   for float, single for half) with the library's argument checks.
//
// - cuDNN (cudnn.cc, linked only where a test asks for it): descriptors as
//   plain records, direct convolutions and an accurate softmax, with the
//   library's argument checks.
//
// Every function is thread-safe. Each library's entry points live in their
// own file and use the same tracking (RequireRange, TakeInjectedFault,
// TrackObject) through this header.

#include <cuda_runtime_api.h>
#include <cudnn_version.h>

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
  // What cudnnGetVersion returns.
  size_t cudnn_version = CUDNN_VERSION;
};

// Installs a configuration and clears violations, faults, call counts and the
// sticky error. Live allocations are kept (and still counted).
void Reset(const Config& config = Config{});

// Device and page-locked allocations not yet freed, and library objects
// not yet destroyed.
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
// The configured cuDNN version.
size_t CudnnVersion();
// Library objects: `kind` names the sort ("cublasHandle", "cudnnFilter",
// ...). Track when made; Untrack when destroyed, false (and a violation)
// when the object is no live one of that kind; IsLive checks a use.
void TrackObject(const void* object, const char* kind);
bool UntrackObject(const void* object, const char* kind);
bool IsLive(const void* object, const char* kind);
// The device current on the calling thread.
int CurrentDevice();
void RecordViolation(const std::string& text);
// Sets the calling thread's last error (what cudaGetLastError returns).
void SetLastError(cudaError_t status);

}  // namespace vantal::cuda_standin
