#pragma once

#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "utils/optionspec.h"

namespace vantal {

// The log file option of the UCI engine (a text option, default empty).
// Self-play declares a record of its own without the short flag.
extern const OptionSpec kLogFileId;

// The process-wide log destination. Until a file is named it holds the last
// kMaxHeldLines lines in memory, so start-up lines reach the file once the
// options name one. All members are thread-safe; writing never throws.
class LogSink {
 public:
  static constexpr size_t kMaxHeldLines = 200;

  static LogSink& Instance();

  // Records one finished line (without line end): held while no destination
  // is set (or the file could not be opened), else written and flushed.
  void WriteLine(const std::string& line);
  // "" holds lines in memory, "<stderr>" writes to standard error, anything
  // else is a file opened for appending. A file that cannot be opened (or
  // written) is reported on standard error and lines keep being held.
  void SetLogFile(const std::string& name);

 private:
  LogSink() = default;
  // False when the stream failed; the held lines are then kept.
  bool WriteBannerAndHeldLines(std::ostream& out);
  void HoldLine(const std::string& line);

  std::mutex mutex_;
  std::string filename_;
  std::ofstream file_;
  std::deque<std::string> held_lines_;
};

// "%m%d %T" in local time, a dot and six digits of microseconds.
std::string FormatLogTimestamp(std::chrono::system_clock::time_point time);

// One log line: the prefix is written at construction, the caller streams the
// message, and the destructor hands the whole line to the LogSink.
class LogMessage : public std::ostringstream {
 public:
  LogMessage(const char* file, int line);
  ~LogMessage() override;
};

// Like LogMessage, but the message (without prefix) also goes to standard error.
class StderrLogMessage : public std::ostringstream {
 public:
  StderrLogMessage(const char* file, int line);
  ~StderrLogMessage() override;

 private:
  LogMessage log_;
};

}  // namespace vantal

#define LOGFILE ::vantal::LogMessage(__FILE__, __LINE__)
#define CERR ::vantal::StderrLogMessage(__FILE__, __LINE__)
