#pragma once

// What every part of the CUDA backends shares on the host side: the status
// checks that turn a CUDA runtime or cuBLAS status into Exception (with the
// checking statement's file and line), and single-owner holders for device
// memory, page-locked host memory and the cuBLAS handle.
//
// Holders release in their destructors and never throw there: a failed
// release is logged and the holder goes on; whoever owns several holders
// releases the rest.

#include <cublas_v2.h>
#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace vantal::cudnn_backend {

// Throws Exception "CUDA error: <runtime text> (<file>:<line>) " unless
// status is cudaSuccess.
void CudaCheck(cudaError_t status, const char* file, int line);
// Throws Exception "CUBLAS error: <status name> (<file>:<line>) " unless
// status is CUBLAS_STATUS_SUCCESS.
void CublasCheck(cublasStatus_t status, const char* file, int line);
// "CUBLAS_STATUS_..." for the statuses cuBLAS documents, else
// "unknown cublas error".
const char* CublasStatusName(cublasStatus_t status);

// "<kind> error: <text> (<file>:<line>) ": the text every library check
// throws.
std::string LibraryErrorText(const char* kind, const char* text, const char* file, int line);

// Logs (never throws) a release that failed; for destructors.
void LogFailedRelease(cudaError_t status, const char* what);
// Logs (never throws) "Releasing <what> failed: <error>".
void LogFailedRelease(const char* what, const char* error) noexcept;

#define ReportCUDAErrors(status) ::vantal::cudnn_backend::CudaCheck((status), __FILE__, __LINE__)
#define ReportCUBLASErrors(status) \
  ::vantal::cudnn_backend::CublasCheck((status), __FILE__, __LINE__)

inline int DivUp(int a, int b) { return (a + b - 1) / b; }

// `count` elements of T in device memory of the device current at
// construction (cudaMalloc; checked). Empty when count is 0.
template <class T>
class DeviceArray {
 public:
  DeviceArray() = default;
  explicit DeviceArray(size_t count) : count_(count) {
    if (count == 0) return;
    void* p = nullptr;
    ReportCUDAErrors(cudaMalloc(&p, count * sizeof(T)));
    data_ = static_cast<T*>(p);
  }
  DeviceArray(DeviceArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), count_(std::exchange(other.count_, 0)) {}
  DeviceArray& operator=(DeviceArray&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  ~DeviceArray() { Release(); }

  T* get() const { return data_; }
  size_t size() const { return count_; }
  size_t bytes() const { return count_ * sizeof(T); }

 private:
  void Release() noexcept {
    if (data_) LogFailedRelease(cudaFree(data_), "device memory");
    data_ = nullptr;
    count_ = 0;
  }

  T* data_ = nullptr;
  size_t count_ = 0;
};

// `count` elements of T in page-locked host memory (cudaHostAlloc with
// `flags`; checked). With cudaHostAllocMapped, device() is the address
// kernels use for the same memory (cudaHostGetDevicePointer; checked).
template <class T>
class PinnedArray {
 public:
  PinnedArray() = default;
  PinnedArray(size_t count, unsigned int flags) : count_(count) {
    void* p = nullptr;
    ReportCUDAErrors(cudaHostAlloc(&p, count * sizeof(T), flags));
    host_ = static_cast<T*>(p);
    if (flags & cudaHostAllocMapped) {
      void* d = nullptr;
      ReportCUDAErrors(cudaHostGetDevicePointer(&d, p, 0));
      device_ = static_cast<T*>(d);
    }
  }
  PinnedArray(PinnedArray&& other) noexcept
      : host_(std::exchange(other.host_, nullptr)),
        device_(std::exchange(other.device_, nullptr)),
        count_(std::exchange(other.count_, 0)) {}
  PinnedArray& operator=(PinnedArray&& other) noexcept {
    if (this != &other) {
      Release();
      host_ = std::exchange(other.host_, nullptr);
      device_ = std::exchange(other.device_, nullptr);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  ~PinnedArray() { Release(); }

  T* host() const { return host_; }
  T* device() const { return device_; }
  size_t size() const { return count_; }

 private:
  void Release() noexcept {
    if (host_) LogFailedRelease(cudaFreeHost(host_), "page-locked memory");
    host_ = device_ = nullptr;
    count_ = 0;
  }

  T* host_ = nullptr;
  T* device_ = nullptr;
  size_t count_ = 0;
};

// A cuBLAS handle of the device current at construction (checked).
class CublasHandle {
 public:
  CublasHandle();
  CublasHandle(const CublasHandle&) = delete;
  CublasHandle& operator=(const CublasHandle&) = delete;
  ~CublasHandle();

  cublasHandle_t get() const { return handle_; }

 private:
  cublasHandle_t handle_ = nullptr;
};

}  // namespace vantal::cudnn_backend
