#include "utils/logging.h"

#include <ctime>
#include <iomanip>
#include <iostream>
#include <new>

#include "utils/platform.h"

namespace vantal {

const OptionSpec kLogFileId{"logfile", "LogFile",
                            "Write log to that file. Special value <stderr> to output the log "
                            "to the console.",
                            'l'};

// Built on first use (thread-safe) and never destroyed: static objects whose
// destructors run at exit (the node releaser, ...) may still log. Every line
// is flushed when written, so nothing is left to write at exit, and the
// operating system closes the file.
LogSink& LogSink::Instance() {
  alignas(LogSink) static unsigned char storage[sizeof(LogSink)];
  static LogSink* const sink = new (storage) LogSink();
  return *sink;
}

void LogSink::WriteLine(const std::string& line) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (filename_.empty() || (filename_ != "<stderr>" && !file_.is_open())) {
      HoldLine(line);
      return;
    }
    if (filename_ == "<stderr>") {
      std::cerr << line << std::endl;
      return;
    }
    file_ << line << std::endl;
    if (!file_) {
      // The file stopped taking lines (disk full, ...): say so once and hold
      // lines again until another name is set.
      file_.close();
      std::cerr << "Could not write log file: " << filename_ << std::endl;
      HoldLine(line);
    }
  } catch (...) {
    // Writing to the log never throws to the caller.
  }
}

void LogSink::HoldLine(const std::string& line) {
  held_lines_.push_back(line);
  if (held_lines_.size() > kMaxHeldLines) held_lines_.pop_front();
}

bool LogSink::WriteBannerAndHeldLines(std::ostream& out) {
  out << "\n\n============= Log started. =============\n";
  for (const auto& line : held_lines_) out << line << '\n';
  out.flush();
  if (!out) return false;
  held_lines_.clear();
  return true;
}

void LogSink::SetLogFile(const std::string& name) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also called after every setoption with an unchanged name: nothing to do.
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
      std::cerr << "Could not open log file: " << name << std::endl;
      return;
    }
    if (!WriteBannerAndHeldLines(file_)) {
      file_.close();
      std::cerr << "Could not write log file: " << name << std::endl;
    }
  } catch (...) {
    // Setting the destination never throws either; the lines stay held.
  }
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
  *this << FormatLogTimestamp(std::chrono::system_clock::now()) << ' ' << CurrentThreadId() << ' '
        << file << ':' << line << "] ";
}

LogMessage::~LogMessage() {
  try {
    LogSink::Instance().WriteLine(str());
  } catch (...) {
    // A log line that cannot even be built is dropped rather than thrown.
  }
}

StderrLogMessage::StderrLogMessage(const char* file, int line) : log_(file, line) {}

StderrLogMessage::~StderrLogMessage() {
  try {
    const std::string text = str();
    std::cerr << text << std::endl;
    log_ << text;
  } catch (...) {
  }
}

}  // namespace vantal
