// The CUDA runtime entry points the backends call, answered on the host
// (standin.h). Error texts are the runtime's own for the statuses used.

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "standin.h"

namespace vantal::cuda_standin {
namespace {

// Each block gets this many extra bytes behind the size the caller asked for. A write that
// overruns by up to 64 bytes lands in memory malloc really gave us, so it can be found later
// instead of damaging the heap.
constexpr size_t kGuardBytes = 64;
constexpr unsigned char kGuardByte = 0xA5;
// Fresh device memory reads as NaN in float and half (up to this size: the
// large scratch areas are always written before they are read).
constexpr unsigned char kFreshByte = 0xFF;
// The limit is inclusive: a device block of exactly 16 MiB (16777216 bytes) is still filled, and
// one byte more leaves the contents as malloc returned them.
constexpr size_t kFreshFillLimit = size_t{16} << 20;

// Both pinned kinds are page-locked host memory, but only kPinnedMapped is also accepted where
// device memory is expected. Only kDevice counts against a device's total memory.
enum class Kind { kDevice, kPinned, kPinnedMapped };

// The size is the caller's, without the guard, so base + bytes is where the guard starts. For
// pinned memory the device is the one that was current on the allocating thread.
struct Allocation {
  size_t bytes;
  int device;
  Kind kind;
};

// Shared by all threads and guarded by the mutex. The mutex is not recursive: Find and
// ViolationLocked run with it held, while functions that lock for themselves must be called
// without it or they would deadlock.
struct State {
  std::mutex mutex;
  Config config;
  std::map<uintptr_t, Allocation> allocations;  // by start address
  std::map<int, size_t> device_bytes;           // live device memory per device
  std::map<const void*, std::string> objects;   // live library objects and their kinds
  std::vector<std::string> violations;
  std::map<std::string, int> calls;
  std::map<std::string, std::vector<std::pair<int, int>>> faults;  // call number, status
  // Once set, this status is what Precheck returns for later calls, whichever thread makes them,
  // until Reset clears it.
  cudaError_t sticky = cudaSuccess;
};

State& S() {
  static State* state = new State();  // outlives static destructors of the tests
  return *state;
}

// The current device and the last error belong to the thread, so they need no lock, and a new
// thread starts on device 0 with no error.
thread_local int current_device = 0;
thread_local cudaError_t last_error = cudaSuccess;

// The allocation holding [p, p + bytes), or null. Caller holds the mutex.
const Allocation* Find(uintptr_t p, size_t bytes, uintptr_t* base) {
  State& s = S();
  // upper_bound yields the first block that starts after p, so the one before it is the only block
  // that can hold p. With a block of 100 bytes at 1000, p = 1040 fits 60 bytes (1100 is the end)
  // but not 61.
  auto it = s.allocations.upper_bound(p);
  if (it == s.allocations.begin()) return nullptr;
  --it;
  if (p + bytes > it->first + it->second.bytes) return nullptr;
  *base = it->first;
  return &it->second;
}

// Reads the guard through the block's recorded size, so the block must still be allocated. An
// overrun that happens to write the guard value itself goes unnoticed.
bool GuardIntact(uintptr_t base, const Allocation& a) {
  const auto* guard = reinterpret_cast<const unsigned char*>(base + a.bytes);
  return std::all_of(guard, guard + kGuardBytes, [](unsigned char b) { return b == kGuardByte; });
}

// Makes the violation sticky as well as recording it, so the code under test sees an illegal
// address from its next checked call on. Caller holds the mutex.
void ViolationLocked(const std::string& text) {
  State& s = S();
  s.violations.push_back(text);
  s.sticky = cudaErrorIllegalAddress;
}

// Every status passes through unchanged, but a success does not wipe an earlier error: that stays
// until cudaGetLastError collects it. It touches only thread-local data, so it may run with or
// without the mutex.
cudaError_t Finish(cudaError_t status) {
  if (status != cudaSuccess) last_error = status;
  return status;
}

// Injected fault, sticky error or missing driver, in that order.
std::optional<cudaError_t> Precheck(const char* function, bool needs_device) {
  // This comes before the lock because TakeInjectedFault takes the mutex itself. It also counts
  // the call, so calls refused by a sticky error are counted too.
  if (auto fault = TakeInjectedFault(function)) return static_cast<cudaError_t>(*fault);
  std::lock_guard lock(S().mutex);
  if (S().sticky != cudaSuccess) return S().sticky;
  if (needs_device && S().config.driver_status != cudaSuccess) return S().config.driver_status;
  return std::nullopt;
}

// Writes *p only on success. Device blocks are charged to the thread's current device with the
// caller's size; the guard is not charged.
cudaError_t Allocate(void** p, size_t bytes, Kind kind) {
  std::lock_guard lock(S().mutex);
  State& s = S();
  const int device = current_device;
  if (kind == Kind::kDevice) {
    const size_t total = s.config.devices[device].total_memory;
    // Comparing with total - bytes avoids overflow in a sum, and the first test keeps that
    // subtraction from wrapping. With 1000 in total and 700 live, 300 more still fits and 301 does
    // not.
    if (bytes > total || s.device_bytes[device] > total - bytes) return cudaErrorMemoryAllocation;
  }
  auto* memory = static_cast<unsigned char*>(std::malloc(bytes + kGuardBytes));
  if (!memory) return cudaErrorMemoryAllocation;
  // Pinned memory starts as zeros, so unlike fresh device memory it does not show up as NaN when
  // read too early.
  if (kind != Kind::kDevice) {
    std::memset(memory, 0, bytes);
  } else if (bytes <= kFreshFillLimit) {
    std::memset(memory, kFreshByte, bytes);
  }
  std::memset(memory + bytes, kGuardByte, kGuardBytes);
  s.allocations[reinterpret_cast<uintptr_t>(memory)] = {bytes, device, kind};
  if (kind == Kind::kDevice) s.device_bytes[device] += bytes;
  *p = memory;
  return cudaSuccess;
}

// Only the exact start address of a live block of the matching kind can be freed; null is a
// successful no-op.
cudaError_t Release(void* p, bool pinned) {
  if (!p) return cudaSuccess;
  std::lock_guard lock(S().mutex);
  State& s = S();
  auto it = s.allocations.find(reinterpret_cast<uintptr_t>(p));
  if (it == s.allocations.end() || (it->second.kind != Kind::kDevice) != pinned) {
    // A bad free is recorded without becoming sticky: the caller gets an invalid value and later
    // calls still work.
    s.violations.push_back(std::string(pinned ? "cudaFreeHost" : "cudaFree") +
                           " of a pointer that is no live allocation");
    return cudaErrorInvalidValue;
  }
  // The guard must be read before the block goes away. An overrun found here is sticky, yet this
  // free completes and reports success; the error surfaces at the next checked call.
  if (!GuardIntact(it->first, it->second)) {
    ViolationLocked("write past the end of an allocation of " + std::to_string(it->second.bytes) +
                    " bytes");
  }
  if (it->second.kind == Kind::kDevice) s.device_bytes[it->second.device] -= it->second.bytes;
  s.allocations.erase(it);
  std::free(p);
  return cudaSuccess;
}

// Host memory a copy reads or writes: when it is page-locked memory we
// track, the range must fit (any device may reach it for a copy).
bool HostRangeOk(const void* p, size_t bytes, const char* what) {
  std::lock_guard lock(S().mutex);
  // Find is not used here, because its null would not tell untracked memory, which is allowed,
  // from a range that runs out of a tracked block, which is not.
  auto it = S().allocations.upper_bound(reinterpret_cast<uintptr_t>(p));
  if (it == S().allocations.begin()) return true;
  --it;
  const uintptr_t start = it->first, end = start + it->second.bytes;
  const uintptr_t q = reinterpret_cast<uintptr_t>(p);
  // An address inside the guard still belongs to the block before it. For 100 bytes at 1000, a
  // pointer to 1120 is reported as out of range, while 1164 and above is taken as untracked.
  if (q >= end + kGuardBytes) return true;  // untracked host memory
  if (it->second.kind == Kind::kDevice || q + bytes > end) {
    ViolationLocked(std::string(what) + ": " + std::to_string(bytes) +
                    " bytes outside an allocation");
    return false;
  }
  return true;
}

}  // namespace

// Live allocations, library objects and the per-device byte counts survive, since their owners may
// still release them. The current device and last error are reset for the calling thread only.
void Reset(const Config& config) {
  std::lock_guard lock(S().mutex);
  State& s = S();
  s.config = config;
  s.violations.clear();
  s.calls.clear();
  s.faults.clear();
  s.sticky = cudaSuccess;
  current_device = 0;
  last_error = cudaSuccess;
}

size_t LiveAllocations() {
  std::lock_guard lock(S().mutex);
  return S().allocations.size() + S().objects.size();
}

std::vector<std::string> Violations() {
  std::lock_guard lock(S().mutex);
  std::vector<std::string> out = S().violations;
  // Overruns of blocks still allocated are added to the returned copy only. They are not stored
  // and do not become sticky, so asking twice does not pile up entries.
  for (const auto& [base, a] : S().allocations) {
    if (!GuardIntact(base, a)) {
      out.push_back("write past the end of a live allocation of " + std::to_string(a.bytes) +
                    " bytes");
    }
  }
  return out;
}

void FailCall(const std::string& function, int nth, int status) {
  std::lock_guard lock(S().mutex);
  // nth counts from now, not from the last Reset: after 3 calls, an nth of 1 is stored as call 4
  // and hits the very next one.
  S().faults[function].push_back({S().calls[function] + nth, status});
}

int CallCount(const std::string& function) {
  std::lock_guard lock(S().mutex);
  return S().calls[function];
}

std::optional<int> TakeInjectedFault(const std::string& function) {
  std::lock_guard lock(S().mutex);
  State& s = S();
  // The counter moves before the lookup, so the first call is number 1. This function must run
  // exactly once per entry point call, or the planned faults would hit the wrong one.
  const int call = ++s.calls[function];
  auto it = s.faults.find(function);
  if (it == s.faults.end()) return std::nullopt;
  for (auto f = it->second.begin(); f != it->second.end(); ++f) {
    if (f->first == call) {
      // The status is copied first because erase invalidates the iterator. Each fault fires once,
      // so a retry of the same call gets through.
      const int status = f->second;
      it->second.erase(f);
      return status;
    }
  }
  return std::nullopt;
}

// Any failure here is recorded and sticky, so it is a check for real use of the memory and not a
// harmless query. Mapped pinned memory passes, plain pinned memory does not.
bool RequireRange(const void* p, size_t bytes, const char* what) {
  std::lock_guard lock(S().mutex);
  uintptr_t base = 0;
  const Allocation* a = Find(reinterpret_cast<uintptr_t>(p), bytes, &base);
  if (!a || a->kind == Kind::kPinned) {
    ViolationLocked(std::string(what) + ": " + std::to_string(bytes) +
                    " bytes outside every device allocation");
    return false;
  }
  // Memory must belong to the calling thread's current device; peer access between devices counts
  // as a violation.
  if (a->device != current_device) {
    ViolationLocked(std::string(what) + ": memory of device " + std::to_string(a->device) +
                    " used on device " + std::to_string(current_device));
    return false;
  }
  return true;
}

bool DeviceAvailable() {
  std::lock_guard lock(S().mutex);
  return S().config.driver_status == cudaSuccess && !S().config.devices.empty();
}

size_t CudnnVersion() {
  std::lock_guard lock(S().mutex);
  return S().config.cudnn_version;
}

// The object stays with its creator; only its address and a copy of the kind's text are kept.
// Kinds are therefore compared by text, not by pointer.
void TrackObject(const void* object, const char* kind) {
  std::lock_guard lock(S().mutex);
  S().objects[object] = kind;
}

// The caller must not delete the object when this returns false: the address is unknown, already
// destroyed or of another kind. An entry of another kind stays in the table.
bool UntrackObject(const void* object, const char* kind) {
  std::lock_guard lock(S().mutex);
  auto it = S().objects.find(object);
  if (it == S().objects.end() || it->second != kind) {
    ViolationLocked(std::string("destroying a ") + kind + " that is not live");
    return false;
  }
  S().objects.erase(it);
  return true;
}

// Asking about a dead object is itself a violation and sticky, so callers test for null first when
// null is merely a bad argument.
bool IsLive(const void* object, const char* kind) {
  std::lock_guard lock(S().mutex);
  auto it = S().objects.find(object);
  if (it == S().objects.end() || it->second != kind) {
    ViolationLocked(std::string("using a ") + kind + " that is not live");
    return false;
  }
  return true;
}

int CurrentDevice() { return current_device; }

void RecordViolation(const std::string& text) {
  std::lock_guard lock(S().mutex);
  ViolationLocked(text);
}

void SetLastError(cudaError_t status) { last_error = status; }

}  // namespace vantal::cuda_standin

using namespace vantal::cuda_standin;

extern "C" {

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess:
      return "no error";
    case cudaErrorInvalidValue:
      return "invalid argument";
    case cudaErrorMemoryAllocation:
      return "out of memory";
    case cudaErrorInitializationError:
      return "initialization error";
    case cudaErrorInvalidConfiguration:
      return "invalid configuration argument";
    case cudaErrorInsufficientDriver:
      return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorNoDevice:
      return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice:
      return "invalid device ordinal";
    case cudaErrorIllegalAddress:
      return "an illegal memory access was encountered";
    case cudaErrorNoKernelImageForDevice:
      return "no kernel image is available for execution on the device";
    default:
      return "unrecognized error code";
  }
}

const char* cudaGetErrorName(cudaError_t error) {
  return error == cudaSuccess ? "cudaSuccess" : "cudaError";
}

cudaError_t cudaGetLastError() {
  std::lock_guard lock(S().mutex);
  // A sticky error hides the thread's own error and is not cleared by reading it; the thread's
  // error is dropped either way.
  const cudaError_t status = S().sticky != cudaSuccess ? S().sticky : last_error;
  last_error = cudaSuccess;
  return status;
}

cudaError_t cudaPeekAtLastError() {
  std::lock_guard lock(S().mutex);
  return S().sticky != cudaSuccess ? S().sticky : last_error;
}

cudaError_t cudaRuntimeGetVersion(int* version) {
  std::lock_guard lock(S().mutex);
  *version = S().config.runtime_version;
  return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* version) {
  std::lock_guard lock(S().mutex);
  *version = S().config.driver_status == cudaSuccess ? S().config.driver_version : 0;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (auto status = Precheck("cudaGetDeviceCount", true)) return Finish(*status);
  std::lock_guard lock(S().mutex);
  // An empty device list is an error, not a count of 0, and *count is left untouched.
  if (S().config.devices.empty()) return Finish(cudaErrorNoDevice);
  *count = static_cast<int>(S().config.devices.size());
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (auto status = Precheck("cudaGetDeviceProperties", true)) return Finish(*status);
  std::lock_guard lock(S().mutex);
  const auto& devices = S().config.devices;
  if (device < 0 || device >= static_cast<int>(devices.size())) {
    return Finish(cudaErrorInvalidDevice);
  }
  // Clearing the whole struct first also leaves the name terminated, since strncpy copies at most
  // one byte less than the field holds.
  std::memset(prop, 0, sizeof(*prop));
  std::strncpy(prop->name, devices[device].name.c_str(), sizeof(prop->name) - 1);
  prop->totalGlobalMem = devices[device].total_memory;
  prop->major = devices[device].major;
  prop->minor = devices[device].minor;
  prop->maxThreadsPerBlock = 1024;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (auto status = Precheck("cudaDeviceGetAttribute", true)) return Finish(*status);
  std::lock_guard lock(S().mutex);
  const auto& devices = S().config.devices;
  if (device < 0 || device >= static_cast<int>(devices.size())) {
    return Finish(cudaErrorInvalidDevice);
  }
  switch (attr) {
    case cudaDevAttrClockRate:
      *value = devices[device].clock_khz;
      return cudaSuccess;
    case cudaDevAttrComputeCapabilityMajor:
      *value = devices[device].major;
      return cudaSuccess;
    case cudaDevAttrComputeCapabilityMinor:
      *value = devices[device].minor;
      return cudaSuccess;
    default:
      return Finish(cudaErrorInvalidValue);
  }
}

cudaError_t cudaSetDevice(int device) {
  if (auto status = Precheck("cudaSetDevice", true)) return Finish(*status);
  std::lock_guard lock(S().mutex);
  if (device < 0 || device >= static_cast<int>(S().config.devices.size())) {
    return Finish(cudaErrorInvalidDevice);
  }
  // Changes this thread only. Memory and cuDNN handles made on the earlier device stay tied to it
  // and are refused while another is current.
  current_device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  *device = current_device;
  return cudaSuccess;
}

cudaError_t cudaMalloc(void** p, size_t bytes) {
  if (auto status = Precheck("cudaMalloc", true)) return Finish(*status);
  return Finish(Allocate(p, bytes, Kind::kDevice));
}

cudaError_t cudaFree(void* p) {
  // Freeing needs no working driver, but an injected fault or a sticky error returns before
  // Release, so the block stays live and LiveAllocations still counts it.
  if (auto status = Precheck("cudaFree", false)) return Finish(*status);
  return Finish(Release(p, false));
}

cudaError_t cudaHostAlloc(void** p, size_t bytes, unsigned int flags) {
  if (auto status = Precheck("cudaHostAlloc", true)) return Finish(*status);
  return Finish(
      Allocate(p, bytes, (flags & cudaHostAllocMapped) ? Kind::kPinnedMapped : Kind::kPinned));
}

cudaError_t cudaFreeHost(void* p) {
  if (auto status = Precheck("cudaFreeHost", false)) return Finish(*status);
  return Finish(Release(p, true));
}

cudaError_t cudaHostGetDevicePointer(void** device, void* host, unsigned int flags) {
  if (auto status = Precheck("cudaHostGetDevicePointer", true)) return Finish(*status);
  std::lock_guard lock(S().mutex);
  // The pointer must be the start of the mapped block; an address inside it is refused.
  auto it = S().allocations.find(reinterpret_cast<uintptr_t>(host));
  if (flags != 0 || it == S().allocations.end() || it->second.kind != Kind::kPinnedMapped) {
    return Finish(cudaErrorInvalidValue);
  }
  *device = host;  // one address space, as with unified addressing
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) {
  if (auto status = Precheck("cudaMemcpy", true)) return Finish(*status);
  // Each check takes the mutex itself, so it is not held here. Both ranges are checked before a
  // byte moves, and && stops at the first bad one, so one call records at most one violation.
  bool ok = true;
  switch (kind) {
    case cudaMemcpyHostToDevice:
      ok = RequireRange(dst, bytes, "cudaMemcpy destination") &&
           HostRangeOk(src, bytes, "cudaMemcpy source");
      break;
    case cudaMemcpyDeviceToHost:
      ok = RequireRange(src, bytes, "cudaMemcpy source") &&
           HostRangeOk(dst, bytes, "cudaMemcpy destination");
      break;
    case cudaMemcpyDeviceToDevice:
      ok = RequireRange(dst, bytes, "cudaMemcpy destination") &&
           RequireRange(src, bytes, "cudaMemcpy source");
      break;
    default:
      return Finish(cudaErrorInvalidValue);
  }
  if (!ok) return Finish(cudaErrorIllegalAddress);
  // memmove keeps a copy between overlapping ranges of the same block correct.
  std::memmove(dst, src, bytes);
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind,
                            cudaStream_t stream) {
  if (stream != nullptr) return Finish(cudaErrorInvalidValue);  // the default stream only
  if (auto status = Precheck("cudaMemcpyAsync", true)) return Finish(*status);
  if (kind != cudaMemcpyDeviceToHost) return Finish(cudaErrorInvalidValue);
  if (!RequireRange(src, bytes, "cudaMemcpyAsync source") ||
      !HostRangeOk(dst, bytes, "cudaMemcpyAsync destination")) {
    return Finish(cudaErrorIllegalAddress);
  }
  // The data has arrived by the time the call returns, so code that forgets to synchronize before
  // reading it is not caught here.
  std::memmove(dst, src, bytes);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* p, int value, size_t bytes) {
  if (auto status = Precheck("cudaMemset", true)) return Finish(*status);
  if (!RequireRange(p, bytes, "cudaMemset")) return Finish(cudaErrorIllegalAddress);
  std::memset(p, value, bytes);
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
  if (auto status = Precheck("cudaDeviceSynchronize", true)) return Finish(*status);
  std::lock_guard lock(S().mutex);
  // Checks every live block, pinned ones included, standing in for the moment when a kernel's
  // illegal write would be reported. It stops at the first damaged guard, and the error is sticky
  // from then on.
  for (const auto& [base, a] : S().allocations) {
    if (!GuardIntact(base, a)) {
      ViolationLocked("write past the end of an allocation of " + std::to_string(a.bytes) +
                      " bytes");
      return Finish(cudaErrorIllegalAddress);
    }
  }
  return cudaSuccess;
}

}  // extern "C"
