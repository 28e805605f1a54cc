#pragma once

// Helpers shared by the weights tests: hex byte strings, and the common test
// helpers in vantal::testing.

#include <string>
#include <string_view>

#include "common/test_util.h"

namespace vantal::testing {

// "0d d7 02" -> the three bytes; spaces are ignored.
inline std::string Hex(std::string_view text) {
  std::string bytes;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int nibble = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(static_cast<char>(high * 16 + nibble));
      high = -1;
    }
  }
  return bytes;
}

// The shared helpers, under the names these tests use.
using ::vantal::ReadFile;
using ::vantal::ScopedEdition;
using ::vantal::ScratchDir;
using ::vantal::WriteFile;

}  // namespace vantal::testing
