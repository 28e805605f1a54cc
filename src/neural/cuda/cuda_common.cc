/*
 * Turns CUDA and cuBLAS status codes into exceptions or log lines, and creates and destroys a
 * cuBLAS handle. CudaCheck and CublasCheck throw with a message from LibraryErrorText, while
 * failed releases are only logged, since a destructor must not throw. FusedSeNhwcInstance stands
 * apart and looks up a pair of C and K in fixed lists.
 */
#include "neural/cuda/cuda_common.h"

#include <cstdio>
#include <initializer_list>

#include "neural/cuda/kernels.h"
#include "utils/exception.h"
#include "utils/logging.h"

namespace vantal::cudnn_backend {

std::string LibraryErrorText(const char* kind, const char* text, const char* file, int line) {
  char buffer[1024];
  // snprintf cuts the message at 1023 characters and still terminates it, so a long path shortens
  // the text but cannot overrun the buffer.
  std::snprintf(buffer, sizeof(buffer), "%s error: %s (%s:%d) ", kind, text, file, line);
  return buffer;
}

void CudaCheck(cudaError_t status, const char* file, int line) {
  if (status == cudaSuccess) return;
  throw Exception(LibraryErrorText("CUDA", cudaGetErrorString(status), file, line));
}

void CublasCheck(cublasStatus_t status, const char* file, int line) {
  if (status == CUBLAS_STATUS_SUCCESS) return;
  throw Exception(LibraryErrorText("CUBLAS", CublasStatusName(status), file, line));
}

const char* CublasStatusName(cublasStatus_t status) {
  switch (status) {
    case CUBLAS_STATUS_SUCCESS:
      return "CUBLAS_STATUS_SUCCESS";
    case CUBLAS_STATUS_NOT_INITIALIZED:
      return "CUBLAS_STATUS_NOT_INITIALIZED";
    case CUBLAS_STATUS_ALLOC_FAILED:
      return "CUBLAS_STATUS_ALLOC_FAILED";
    case CUBLAS_STATUS_INVALID_VALUE:
      return "CUBLAS_STATUS_INVALID_VALUE";
    case CUBLAS_STATUS_ARCH_MISMATCH:
      return "CUBLAS_STATUS_ARCH_MISMATCH";
    case CUBLAS_STATUS_MAPPING_ERROR:
      return "CUBLAS_STATUS_MAPPING_ERROR";
    case CUBLAS_STATUS_EXECUTION_FAILED:
      return "CUBLAS_STATUS_EXECUTION_FAILED";
    case CUBLAS_STATUS_INTERNAL_ERROR:
      return "CUBLAS_STATUS_INTERNAL_ERROR";
    case CUBLAS_STATUS_NOT_SUPPORTED:
      return "CUBLAS_STATUS_NOT_SUPPORTED";
    case CUBLAS_STATUS_LICENSE_ERROR:
      return "CUBLAS_STATUS_LICENSE_ERROR";
    // A status outside this list still gets a printable name, so callers never receive null.
    default:
      return "unknown cublas error";
  }
}

void LogFailedRelease(cudaError_t status, const char* what) {
  // Success logs nothing, so a caller can pass in a release status without testing it first.
  if (status != cudaSuccess) LogFailedRelease(what, cudaGetErrorString(status));
}

void LogFailedRelease(const char* what, const char* error) noexcept {
  try {
    LOGFILE << "Releasing " << what << " failed: " << error;
  } catch (...) {
    // Logging must not throw out of a destructor either.
  }
}

bool FusedSeNhwcInstance(int C, int K) {
  auto one_of = [C](std::initializer_list<int> channels) {
    for (int c : channels) {
      if (C == c) return true;
    }
    return false;
  };
  // A pair is refused in two ways: K = 16 throws unless C is 64, while the other cases return
  // false. C = 352 is accepted with K = 32 but not with K = 64.
  switch (K) {
    case 16:
      if (C != 64) throw Exception("channel count unsupported by SE layer");
      return true;
    case 32:
      return one_of({64, 128, 192, 256, 320, 352, 384});
    case 64:
      return one_of({64, 128, 192, 256, 320, 384});
    default:
      return false;
  }
}

// If the check throws, the object was never constructed and its destructor does not run, so a
// handle that was not created is not destroyed.
CublasHandle::CublasHandle() { ReportCUBLASErrors(cublasCreate(&handle_)); }

CublasHandle::~CublasHandle() {
  const cublasStatus_t status = cublasDestroy(handle_);
  if (status != CUBLAS_STATUS_SUCCESS) {
    // Destructors are noexcept by default, so an exception escaping from the log would end the
    // program.
    try {
      LOGFILE << "Destroying the cuBLAS handle failed: " << CublasStatusName(status);
    } catch (...) {
    }
  }
}

}  // namespace vantal::cudnn_backend
