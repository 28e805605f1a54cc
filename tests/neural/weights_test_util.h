#pragma once

// Helpers shared by the weights tests: hex byte strings and an edition switch
// that is undone at the end of a test.

#include <string>
#include <string_view>

#include "common/test_util.h"
#include "utils/edition.h"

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

// The shared whole-file and scratch-directory helpers, under the names these
// tests use.
using ::vantal::ReadFile;
using ::vantal::ScratchDir;
using ::vantal::WriteFile;

// Installs an edition for the rest of the scope.
class ScopedEdition {
 public:
  explicit ScopedEdition(const Edition& edition) : saved_(CurrentEdition()) { SetEdition(edition); }
  ~ScopedEdition() { SetEdition(saved_); }
  ScopedEdition(const ScopedEdition&) = delete;
  ScopedEdition& operator=(const ScopedEdition&) = delete;

 private:
  Edition saved_;
};

}  // namespace vantal::testing
