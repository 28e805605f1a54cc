// LeakSanitizer suppressions for this test binary. PoCL compiles kernels
// with LLVM and keeps the compiler's state for the life of the process
// (targets, option tables, its own program caches); LeakSanitizer reports
// those allocations at exit whenever a test built a program that was not
// in PoCL's kernel cache yet. Only allocations made inside PoCL or LLVM are
// suppressed; leaks of our own code are still reported.

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpocl.so\n"
         "leak:libLLVM\n";
}
