#pragma once

// Failing Direct3D 12 calls become Exception "Dx error: <text> (<file>:<line>) ":
// the status code's text (HresultText), the source file of the check as a
// path below src/ without its extension, and the line of the check.

#include <string>

#include "neural/dx/d3d12_headers.h"

namespace vantal::dx_backend {

// The message for a failing call, cut to at most 511 characters.
std::string DxErrorMessage(const std::string& status_text, const char* file, int line);

// Throw the Exception of DxErrorMessage, with a text or a status's text.
[[noreturn]] void ThrowDxError(const std::string& status_text, const char* file, int line);
[[noreturn]] void ThrowDxStatus(HRESULT status, const char* file, int line);

// Throws when `status` is a failure (negative); returns it otherwise.
inline HRESULT CheckDx(HRESULT status, const char* file, int line) {
  if (FAILED(status)) ThrowDxStatus(status, file, line);
  return status;
}

}  // namespace vantal::dx_backend

// Checks one call's status where it is made.
#define DX_CHECK(call) ::vantal::dx_backend::CheckDx((call), __FILE__, __LINE__)
