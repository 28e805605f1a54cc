#pragma once

// Test helper: sends the log to a fresh file for the lifetime of the object
// and returns the messages written since (without their prefixes).

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "utils/logging.h"

namespace vantal {

class LogCapture {
 public:
  LogCapture() {
    static int counter = 0;
    path_ = "/tmp/zq4_log_capture_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    std::remove(path_.c_str());
    LogSink::Instance().SetLogFile(path_);
    TakeMessages();  // Lines held before the file was named land first.
  }
  ~LogCapture() {
    LogSink::Instance().SetLogFile("");
    std::remove(path_.c_str());
  }

  // Messages logged since construction (or the last call), prefixes cut off.
  std::vector<std::string> TakeMessages() {
    std::ifstream in(path_);
    std::vector<std::string> result;
    std::string line;
    size_t index = 0;
    while (std::getline(in, line)) {
      if (index++ < lines_seen_) continue;
      const auto pos = line.find("] ");
      if (pos == std::string::npos) continue;  // The banner.
      result.push_back(line.substr(pos + 2));
    }
    lines_seen_ = index;
    return result;
  }

 private:
  std::string path_;
  size_t lines_seen_ = 0;
};

}  // namespace vantal
