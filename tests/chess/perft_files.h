#pragma once

// The perft files of the shared test data, for the chess tests.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "chess/perft.h"

namespace vantal {

// The positions of testdata/perft/<name>; a missing file fails the test.
inline std::vector<PerftCase> ReadSharedPerft(const std::string& name) {
  std::ifstream in(std::string(ZQ4_SHARED_DIR) + "/testdata/perft/" + name);
  EXPECT_TRUE(in) << name;
  return ReadPerftCases(in);
}

}  // namespace vantal
