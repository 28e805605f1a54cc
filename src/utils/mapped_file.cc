/*
 * Maps a regular file for reading and ties the view's lifetime to the object. Open drops the old
 * view first, and sets the members only once the new one exists, so a failed Open leaves the
 * object closed with just error_ set.
 */
#include "utils/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vantal {
namespace {

// Closes a descriptor on every path out of Open.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

MappedFile::~MappedFile() { Close(); }

// The source is left closed, so its destructor does not unmap the view a second time.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      open_(std::exchange(other.open_, false)),
      error_(other.error_) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    Close();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    open_ = std::exchange(other.open_, false);
    error_ = other.error_;
  }
  return *this;
}

MappedFile::Status MappedFile::Open(const std::string& path) {
  Close();
  error_ = 0;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    error_ = errno;
    return Status::kCannotOpen;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    // errno is copied before the return, because the descriptor's destructor calls close, which
    // may change it.
    error_ = errno;
    return Status::kCannotOpen;
  }
  if (!S_ISREG(st.st_mode)) {
    // Reported for whatever is not a regular file, pipes and devices included.
    error_ = EISDIR;
    return Status::kCannotOpen;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file counts as open with a null data_.
  if (size > 0) {
    void* view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (view == MAP_FAILED) {
      error_ = errno;
      return Status::kCannotMap;
    }
    data_ = static_cast<const uint8_t*>(view);
  }
  size_ = size;
  open_ = true;
  return Status::kOk;
}

void MappedFile::Close() {
  // munmap needs the mapped length, so size_ is reset only afterwards.
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  open_ = false;
}

}  // namespace vantal
