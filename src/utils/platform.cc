/*
 * Wraps Linux file, lock, memory-map and processor queries, reporting failure through return
 * values or object state. ReadFileInfo also serves the directory functions, which need to know
 * what a path leads to, and CountCpuList parses the kernel text that ReadProcessorTopology reads.
 * FileLock and MappedFile each own one system resource and give it up in their destructors.
 */
#include "utils/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <memory>
#include <utility>

namespace vantal {

int64_t CurrentThreadId() { return static_cast<int64_t>(::syscall(SYS_gettid)); }

std::string ProgramFilePath() {
  std::string buffer(256, '\0');
  while (true) {
    // readlink adds no terminator and cuts silently, so only a result shorter than the buffer is
    // known to be whole. A path of exactly 256 bytes goes round again with 512.
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return "";
    if (static_cast<size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<size_t>(length));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);  // Possibly truncated: try again with more room.
  }
}

std::optional<FileInfo> ReadFileInfo(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  FileInfo info;
  info.size = static_cast<int64_t>(status.st_size);
  // Widened before multiplying. 1 s and 500000000 ns give 10000000 + 5000000 = 15000000 units.
  info.last_write_time = static_cast<int64_t>(status.st_mtim.tv_sec) * 10000000 +
                         static_cast<int64_t>(status.st_mtim.tv_nsec) / 100;
  info.is_directory = S_ISDIR(status.st_mode);
  return info;
}

std::vector<std::string> ListFilesInDirectory(const std::string& directory) {
  std::vector<std::string> names;
  const std::string prefix = directory + "/";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(prefix.c_str()), &::closedir);
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    bool is_directory = entry->d_type == DT_DIR;
    // A link to a directory is left out like a directory; a dangling link has no attributes, so it
    // is listed.
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      // The entry type does not tell: ask for the attributes of what it names.
      const auto info = ReadFileInfo(prefix + name);
      is_directory = info && info->is_directory;
    }
    if (!is_directory) names.push_back(name);
  }
  return names;
}

bool MakeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno != EEXIST) return false;
  // EEXIST is also set when a plain file has the name, so the type decides. The query may change
  // errno, hence its reset below.
  const auto info = ReadFileInfo(path);
  if (info && info->is_directory) return true;
  errno = EEXIST;
  return false;
}

bool WriteFileReplacing(const std::string& path, const std::string& content) {
  // One name per process and thread, so no two writers share a temporary file.
  const std::string temporary =
      path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(CurrentThreadId());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    // A signal before any byte was written is no failure. Short writes are normal too: the loop
    // resumes at the offset reached.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  bool ok = written == content.size() && ::fsync(fd) == 0;
  // close stands first in the condition so that the descriptor is released even after a failed
  // write.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  // unlink may overwrite errno, which callers read for the cause.
  const int error = errno;
  ::unlink(temporary.c_str());
  errno = error;
  return false;
}

FileLock::FileLock(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return;
  int result;
  do {
    result = ::flock(fd_, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    ::close(fd_);
    // The value -1 is what locked() and the destructor test, so a closed descriptor must not stay
    // here.
    fd_ = -1;
  }
}

FileLock::~FileLock() {
  // Closing the descriptor releases the lock. The file itself stays on disk for the next taker.
  if (fd_ >= 0) ::close(fd_);
}

MappedFile::~MappedFile() { Close(); }

// The default member values make this object empty first, so the Close inside the assignment finds
// nothing to unmap.
MappedFile::MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // Drops this object's own map before its pointer is overwritten. The source is then emptied,
    // so one object alone unmaps the view.
    Close();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    open_ = std::exchange(other.open_, false);
    error_number_ = other.error_number_;
  }
  return *this;
}

MappedFile::Status MappedFile::Open(const std::string& path) {
  // The earlier map goes first, so after a failed Open the object is empty and old data() pointers
  // are invalid.
  Close();
  error_number_ = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error_number_ = errno;
    return Status::kCannotOpen;
  }
  struct stat status;
  if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
    error_number_ = errno;
    ::close(fd);
    return Status::kCannotOpen;
  }
  const size_t size = static_cast<size_t>(status.st_size);
  // mmap rejects a length of 0, so an empty file skips it and still counts as open, with null
  // data.
  if (size > 0) {
    void* view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
      error_number_ = errno;
      ::close(fd);
      return Status::kMapFailed;
    }
    data_ = static_cast<const uint8_t*>(view);
  }
  ::close(fd);  // The map keeps the file's pages alive.
  size_ = size;
  open_ = true;
  return Status::kOk;
}

void MappedFile::Close() {
  // munmap needs the size, so both fields are reset afterwards; a second Close then does nothing.
  if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  open_ = false;
}

// Adds up the ranges: "0-3,8,10-11" gives 4 + 1 + 2 = 7. A reversed range, a trailing comma or a
// stray character makes the whole result 0.
int CountCpuList(const std::string& text) {
  int count = 0;
  size_t pos = 0;
  const auto read_number = [&](int& value) {
    if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) return false;
    value = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      // Stops before the next digit could overflow: a value of at most 1000000 grows to at most
      // 10000009.
      if (value > 1000000) return false;
      value = value * 10 + (text[pos++] - '0');
    }
    return true;
  };
  while (true) {
    int first = 0;
    if (!read_number(first)) return 0;
    int last = first;
    if (pos < text.size() && text[pos] == '-') {
      ++pos;
      if (!read_number(last) || last < first) return 0;
    }
    count += last - first + 1;
    if (pos == text.size()) return count;
    if (text[pos++] != ',') return 0;
  }
}

ProcessorTopology ReadProcessorTopology() {
  ProcessorTopology topology;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure; the default of 1 then stays.
  if (online > 0) topology.logical_processors = static_cast<int>(online);
  std::ifstream siblings("/sys/devices/system/cpu/cpu0/topology/thread_siblings_list");
  std::string list;
  // getline drops the line feed, which CountCpuList would reject. A list "0,4" means 2 threads per
  // core; an unreadable file leaves 1.
  if (siblings && std::getline(siblings, list)) {
    const int threads = CountCpuList(list);
    if (threads > 0) topology.threads_per_core = threads;
  }
  return topology;
}

}  // namespace vantal
