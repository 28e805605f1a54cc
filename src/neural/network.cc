/*
 * Compares the input formats of two networks and throws an Exception naming both numbers when they
 * differ, such as 1 and 132.
 */
#include "neural/network.h"

#include <string>

#include "utils/exception.h"

namespace vantal {

void BackendCapabilities::RequireSameInputFormat(const BackendCapabilities& other) const {
  if (input_format == other.input_format) return;
  throw Exception("Incompatible input formats, " + std::to_string(input_format) + " vs " +
                  std::to_string(other.input_format));
}

}  // namespace vantal
