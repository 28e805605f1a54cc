#pragma once

// Helpers shared by the unit tests of several folders: the message of a
// thrown Exception, an output split into lines, whole-file reads and writes
// and a scratch directory.
// Included as "common/test_util.h".

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "utils/exception.h"

namespace vantal {

// What ErrorOf gives when the action throws nothing.
inline constexpr char kNoException[] = "<no exception>";

// The message of the Exception that `action` throws, or kNoException.
template <typename F>
std::string ErrorOf(F&& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.what();
  }
  return kNoException;
}

// The lines of a program's output, without their line ends (a last line
// without one counts; nothing follows a final line end).
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The whole file as bytes; "" when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes (or replaces) the file with exactly these bytes.
inline void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A fresh directory below the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zq4-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // "" when the directory could not be made.
  const std::string& path() const { return path_; }
  // The path of an entry of the directory.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The path of an entry of the project's test data (tests/testdata). A missing
// entry throws std::runtime_error naming it, which fails the test that asked
// and leaves the other tests of the binary running.
inline std::string TestDataPath(std::string_view relative) {
  const std::string path = std::string(ZQ4_TESTDATA_DIR) + "/" + std::string(relative);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    throw std::runtime_error("Missing test data: " + path);
  }
  return path;
}

}  // namespace vantal
