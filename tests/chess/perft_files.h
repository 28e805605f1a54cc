#pragma once

// The perft files of the test data, for the chess tests.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "chess/perft.h"
#include "common/test_util.h"

namespace vantal {

// The positions of testdata/perft/<name>; a missing or empty file fails the
// test that asked (TestDataPath).
inline std::vector<PerftCase> ReadSharedPerft(const std::string& name) {
  const std::string path = TestDataPath("perft/" + name);
  std::ifstream in(path);
  std::vector<PerftCase> cases = ReadPerftCases(in);
  if (cases.empty()) throw std::runtime_error("No perft positions in " + path);
  return cases;
}

}  // namespace vantal
