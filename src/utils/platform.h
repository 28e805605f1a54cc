#pragma once

// The small layer over operating-system services the engine needs. Everything
// here is thread-safe and keeps no state of its own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantal {

// The operating system's id of the calling thread.
int64_t CurrentThreadId();

// The clock of move start times and search durations (nanosecond resolution).
using SteadyClock = std::chrono::steady_clock;

// The full path of the running program file, or "" when the system reports none.
std::string ProgramFilePath();

// What the file system says about one path (links are followed).
struct FileInfo {
  int64_t size = 0;             // bytes
  int64_t last_write_time = 0;  // 100 ns units since 1970-01-01 UTC
  bool is_directory = false;
};

// The attributes of a path; nullopt when they cannot be read (missing, no access).
std::optional<FileInfo> ReadFileInfo(const std::string& path);

// The names (without the directory part) of the entries of a directory that are
// not directories, in the order the system enumerates them. The entries are those
// of directory + "/", so "" lists the root. A directory that does not exist or
// cannot be read gives an empty list; nothing is reported.
std::vector<std::string> ListFilesInDirectory(const std::string& directory);

// Creates one directory (its parent must exist). True when it was made or a
// directory of that name exists already; false otherwise (errno tells why).
bool MakeDirectory(const std::string& path);

// Replaces the file at `path` with exactly `content`: written to a new file
// beside it, flushed, then renamed over it, so readers see the old file or
// the whole new one and a crash leaves the old file. False (errno tells
// why) when any step fails; the old file is then untouched.
bool WriteFileReplacing(const std::string& path, const std::string& content);

// An exclusive advisory lock on a file (created when missing), held while the
// object lives. Other processes taking the same lock wait. locked() is false
// when the file could not be opened or locked; nothing else happens then.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A read-only memory map of a whole file, unmapped when the object goes. The
// pages are shared by every thread; reading them needs no lock.
class MappedFile {
 public:
  enum class Status { kOk, kCannotOpen, kMapFailed };

  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the file, replacing any earlier map. kCannotOpen: the file cannot be
  // opened for reading (or is a directory); kMapFailed: the system refused the
  // map, with its error number in error_number(). An empty file maps to size 0
  // and no data.
  Status Open(const std::string& path);
  void Close();

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool is_open() const { return open_; }
  int error_number() const { return error_number_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool open_ = false;
  int error_number_ = 0;
};

// What the processor looks like to the threads of this process.
struct ProcessorTopology {
  int logical_processors = 1;  // online logical processors
  int threads_per_core = 1;    // hardware threads of the first core
};
ProcessorTopology ReadProcessorTopology();

// The number of processors in a Linux CPU list such as "0-3,8,10-11"; 0 when
// the text is not such a list.
int CountCpuList(const std::string& text);

}  // namespace vantal
