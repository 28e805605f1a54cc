#pragma once

// Helpers shared by the weights tests: hex byte strings, a small network
// shape, and the common test helpers in vantal::testing.

#include <string>
#include <string_view>

#include "common/test_util.h"
#include "fixtures/network_writer.h"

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

// A network that is quick to build, write and parse: 4 filters, heads of 2
// channels and 8 hidden units, the rest as NetworkShape's defaults.
inline NetworkShape SmallNetShape(int blocks = 1) {
  NetworkShape shape;
  shape.blocks = blocks;
  shape.filters = 4;
  shape.value_channels = 2;
  shape.value_hidden = 8;
  shape.mlh_channels = 2;
  shape.mlh_hidden = 8;
  return shape;
}

// The shared helpers, under the names these tests use.
using ::vantal::ReadFile;
using ::vantal::ScratchDir;
using ::vantal::WriteFile;

}  // namespace vantal::testing
