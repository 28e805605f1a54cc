// Linked into every test binary. Many tests hold standard error in
// GoogleTest's capture file while a backend starts (to check its start-up
// lines, or to keep them off the test output). When the process aborts in
// that window (a failed assertion, std::terminate, a runtime library that
// gives up), the message lies in the capture file and the test log shows
// nothing. On SIGABRT this handler copies the capture file to the standard
// error the process started with, then lets the signal take its course.
//
// Only a capture file is copied: in a death test's child, standard error is
// GoogleTest's pipe, which must not be read here.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

int original_stderr = -1;

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void WriteText(int fd, const char* text) { WriteAll(fd, text, std::strlen(text)); }

// Async-signal-safe: readlink, open, read and write only.
void CopyCapturedStderr() {
  struct stat status;
  if (original_stderr < 0 || ::fstat(STDERR_FILENO, &status) != 0 || !S_ISREG(status.st_mode)) {
    return;
  }
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/fd/2", path, sizeof(path) - 1);
  if (length <= 0) return;
  path[length] = '\0';
  if (std::strstr(path, "gtest_captured_stream") == nullptr) return;
  const int captured = ::open(path, O_RDONLY | O_CLOEXEC);
  if (captured < 0) return;
  WriteText(original_stderr, "\n--- aborted; standard error captured until then: ---\n");
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(captured, buffer, sizeof(buffer))) > 0) {
    WriteAll(original_stderr, buffer, static_cast<size_t>(n));
  }
  ::close(captured);
  WriteText(original_stderr, "\n--- end of captured standard error ---\n");
}

void OnAbort(int signal_number) {
  CopyCapturedStderr();
  // SA_RESETHAND restored the default action: the signal ends the process.
  ::raise(signal_number);
}

const bool kInstalled = [] {
  original_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = OnAbort;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGABRT, &action, nullptr);
  return true;
}();

}  // namespace
