/*
 * Turns a failed status into an exception: the code becomes text, the path of the checking source
 * is shortened to its part below the last "src/", and both go into one message that is thrown.
 */
#include "neural/dx/dx_error.h"

#include <cstdio>
#include <string_view>

#include "neural/dx/hresult_text.h"
#include "utils/exception.h"

namespace vantal::dx_backend {
namespace {

// "/any/where/src/neural/dx/network_dx.cc" -> "neural/dx/network_dx".
std::string SourceName(std::string_view file) {
  const size_t src = file.rfind("src/");
  if (src != std::string_view::npos) file.remove_prefix(src + 4);
  const size_t dot = file.rfind('.');
  const size_t slash = file.rfind('/');
  // A dot counts only behind the last slash, so "neural/dx/layers.cc" loses ".cc", while a dot in
  // a directory name cuts nothing.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    file = file.substr(0, dot);
  }
  return std::string(file);
}

}  // namespace

std::string DxErrorMessage(const std::string& status_text, const char* file, int line) {
  char message[512];
  std::snprintf(message, sizeof(message), "Dx error: %s (%s:%d) ", status_text.c_str(),
                SourceName(file).c_str(), line);
  return message;
}

void ThrowDxError(const std::string& status_text, const char* file, int line) {
  throw Exception(DxErrorMessage(status_text, file, line));
}

void ThrowDxStatus(HRESULT status, const char* file, int line) {
  ThrowDxError(HresultText(status), file, line);
}

}  // namespace vantal::dx_backend
