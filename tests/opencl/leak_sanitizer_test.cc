// LeakSanitizer settings for this test binary (they do nothing in other
// builds).
//
// Suppressions: PoCL compiles kernels with LLVM and keeps the compiler's
// state for the life of the process (targets, option tables, its program
// caches); LeakSanitizer reports those allocations at exit whenever a test
// built a program that was not in PoCL's kernel cache yet. Only allocations
// made inside PoCL or LLVM are suppressed; leaks of our own code are still
// reported.
//
// The check runs when the tests are done, not at process exit: at exit
// PoCL's worker threads shut down while LeakSanitizer suspends the threads
// to scan them, and that race can crash its tracer. After the tests PoCL's
// threads are idle, and the end-of-process check is then skipped.

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpocl.so\n"
         "leak:libLLVM\n";
}

namespace {

class EarlyLeakCheck : public ::testing::Environment {
 public:
  void TearDown() override {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
  }
};

[[maybe_unused]] ::testing::Environment* const kEarlyLeakCheck =
    ::testing::AddGlobalTestEnvironment(new EarlyLeakCheck);

}  // namespace
