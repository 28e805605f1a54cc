#pragma once

#include <stdexcept>
#include <string>

namespace vantal {

// The system's one error type. Building one writes "Exception: <text>" to the
// log, even when it is never thrown; copies log nothing.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& what);
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;
};

}  // namespace vantal
