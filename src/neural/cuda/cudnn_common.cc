/*
 * Connects cuDNN statuses to the shared error text and release logging, and formats and compares
 * the library's version numbers. Creating a handle goes through the throwing check, destroying it
 * through the logging one, so the destructor never throws.
 */
#include "neural/cuda/cudnn_common.h"

#include "neural/cuda/cuda_common.h"
#include "utils/exception.h"
#include "utils/logging.h"

namespace vantal::cudnn_backend {

void CudnnCheck(cudnnStatus_t status, const char* file, int line) {
  if (status == CUDNN_STATUS_SUCCESS) return;
  throw Exception(LibraryErrorText("CUDNN", cudnnGetErrorString(status), file, line));
}

void LogFailedCudnnRelease(cudnnStatus_t status, const char* what) {
  if (status != CUDNN_STATUS_SUCCESS) LogFailedRelease(what, cudnnGetErrorString(status));
}

std::string CudnnVersionText(size_t version) {
  // Parts are printed without padding: 91002 gives 9, 1002 / 100 = 10 and 2, so "9.10.2".
  return std::to_string(version / 10000) + "." + std::to_string(version % 10000 / 100) + "." +
         std::to_string(version % 100);
}

void LogCudnnVersion() {
  const size_t version = cudnnGetVersion();
  CERR << "Cudnn version: " << CudnnVersionText(version);
  if (version != kBuiltForCudnnVersion) {
    CERR << "WARNING: CUDNN Runtime version mismatch, was compiled with version "
         << CudnnVersionText(kBuiltForCudnnVersion);
  }
}

bool CudnnTooOldForDevice(size_t version, int major, int minor) {
  constexpr size_t kFirstGoodVersion = 70301;  // 7.3.1
  // The minor number counts only within major 7: 7.5 and 8.0 pass the device test, 7.0 does not.
  return version < kFirstGoodVersion && (major > 7 || (major == 7 && minor >= 5));
}

CudnnHandle::CudnnHandle() { ReportCUDNNErrors(cudnnCreate(&handle_)); }

CudnnHandle::~CudnnHandle() { LogFailedCudnnRelease(cudnnDestroy(handle_), "the cuDNN handle"); }

}  // namespace vantal::cudnn_backend
