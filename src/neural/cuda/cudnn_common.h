#pragma once

// The cuDNN side of the checks and holders of cuda_common.h: the status
// check that turns a cuDNN status into Exception, the handle holder, and the
// library's version lines. Only the cuDNN network includes it, so zq4-cuda
// needs no cuDNN header.

#include <cudnn.h>

#include <cstddef>
#include <string>

namespace vantal::cudnn_backend {

// Throws Exception "CUDNN error: <cuDNN's text> (<file>:<line>) " unless
// status is CUDNN_STATUS_SUCCESS.
void CudnnCheck(cudnnStatus_t status, const char* file, int line);
#define ReportCUDNNErrors(status) ::vantal::cudnn_backend::CudnnCheck((status), __FILE__, __LINE__)

// Logs (never throws) a cuDNN release that failed; for destructors.
void LogFailedCudnnRelease(cudnnStatus_t status, const char* what);

// The cuDNN version this program was built against.
inline constexpr size_t kBuiltForCudnnVersion = CUDNN_VERSION;

// cuDNN 9 numbers its versions major * 10000 + minor * 100 + patch: 91900
// is "9.19.0".
std::string CudnnVersionText(size_t version);

// Logs "Cudnn version: " and the library's version (standard error and
// log), with a warning when it is not the one of this build.
void LogCudnnVersion();

// Compute capability 7.5 and up runs better on cuDNN 7.3.1 or newer.
bool CudnnTooOldForDevice(size_t version, int major, int minor);

// A cuDNN handle of the device current at construction (checked).
class CudnnHandle {
 public:
  CudnnHandle();
  CudnnHandle(const CudnnHandle&) = delete;
  CudnnHandle& operator=(const CudnnHandle&) = delete;
  ~CudnnHandle();

  cudnnHandle_t get() const { return handle_; }

 private:
  cudnnHandle_t handle_ = nullptr;
};

}  // namespace vantal::cudnn_backend
