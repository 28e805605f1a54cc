#pragma once

// Output compared with a golden file: a text kept in the source tree, so that
// a change of behaviour shows as a reviewed diff of that file.
// Included as "common/golden_file.h".

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/test_util.h"

namespace vantal {

// Expects `actual` to be the content of the golden file `relative` (a path
// below the source tree). With the environment variable ZQ4_UPDATE_GOLDEN
// set, writes `actual` to the file instead, for review as a diff.
inline void ExpectGoldenFile(const std::string& relative, const std::string& actual) {
  const std::string path = std::string(ZQ4_SOURCE_DIR) + "/" + relative;
  if (std::getenv("ZQ4_UPDATE_GOLDEN") != nullptr) {
    WriteFile(path, actual);
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << "missing " << path;
  EXPECT_EQ(actual, ReadFile(path)) << path;
}

}  // namespace vantal
