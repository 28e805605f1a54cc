#pragma once

// A whole file mapped read-only into memory (mmap on Linux).

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantal {

// Owns one read-only view of a whole file. The file descriptor is closed as
// soon as the view exists (or the attempt failed); the view is released by the
// destructor. Movable, not copyable. The mapped bytes may be read from any
// thread; the object itself is used by one thread at a time.
class MappedFile {
 public:
  enum class Status {
    kOk,          // mapped (an empty file is "mapped" with size 0 and no view)
    kCannotOpen,  // the file does not exist or cannot be read
    kCannotMap,   // opened, but the system refused the mapping; see error()
  };

  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps `path` after releasing any earlier view.
  Status Open(const std::string& path);
  // Releases the view (no-op when nothing is mapped).
  void Close();

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool is_open() const { return open_; }
  // The system's error number of the last failed Open (0 after success).
  int error() const { return error_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool open_ = false;
  int error_ = 0;
};

}  // namespace vantal
