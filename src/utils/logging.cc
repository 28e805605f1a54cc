#include "utils/logging.h"

#include <ctime>
#include <iomanip>
#include <iostream>

#include "utils/platform.h"

namespace vantal {

LogSink& LogSink::Instance() {
  static LogSink sink;  // Thread-safe initialisation; destroyed at exit.
  return sink;
}

void LogSink::WriteLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (filename_.empty() || (filename_ != "<stderr>" && !file_.is_open())) {
    held_lines_.push_back(line);
    if (held_lines_.size() > kMaxHeldLines) held_lines_.pop_front();
    return;
  }
  std::ostream& out = filename_ == "<stderr>" ? std::cerr : file_;
  out << line << std::endl;
}

void LogSink::WriteBannerAndHeldLines(std::ostream& out) {
  out << "\n\n============= Log started. =============" << std::endl;
  for (const auto& line : held_lines_) out << line << '\n';
  out.flush();
  held_lines_.clear();
}

void LogSink::SetLogFile(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (name == filename_) return;
  filename_ = name;
  if (file_.is_open()) file_.close();
  if (name.empty()) return;
  if (name == "<stderr>") {
    WriteBannerAndHeldLines(std::cerr);
    return;
  }
  file_.clear();
  file_.open(name, std::ios::app);
  if (!file_.is_open()) {
    // Lines keep being held (see WriteLine) until a name that opens is set.
    std::cerr << "Cannot open log file " << name << std::endl;
    return;
  }
  WriteBannerAndHeldLines(file_);
}

std::string FormatLogTimestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  std::ostringstream out;
  out << std::put_time(&tm, "%m%d %T") << '.' << std::setfill('0') << std::setw(6)
      << (micros % 1000000 + 1000000) % 1000000;
  return out.str();
}

LogMessage::LogMessage(const char* file, int line) {
  *this << FormatLogTimestamp(std::chrono::system_clock::now()) << ' ' << CurrentThreadId()
        << ' ' << file << ':' << line << "] ";
}

LogMessage::~LogMessage() { LogSink::Instance().WriteLine(str()); }

StderrLogMessage::StderrLogMessage(const char* file, int line) : log_(file, line) {}

StderrLogMessage::~StderrLogMessage() {
  std::cerr << str() << std::endl;
  log_ << str();
}

}  // namespace vantal
