#pragma once

// What the processor offers beyond the x86-64 baseline the programs are built
// for, read once with CPUID and XGETBV. The hot kernels pick their code from
// it: a vector extension counts only when the operating system also saves
// its registers (XGETBV), so a "has" here means "may be used".
//
// Multiversioned functions: ZQ4_CLONES_V3 builds a function for x86-64-v3
// (AVX2, FMA, BMI1/2, POPCNT, LZCNT) and for the baseline, ZQ4_CLONES_V4 adds
// x86-64-v4 (AVX-512 F/BW/DQ/VL); the loader calls the best one the
// processor runs. Inline functions the clone calls are compiled into it.

#include <string>

// ThreadSanitizer builds go without: the loader runs a clone's resolver
// before the sanitizer's runtime is ready to see the instrumented resolver.
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define ZQ4_CLONES_V3 __attribute__((target_clones("arch=x86-64-v3", "default")))
#define ZQ4_CLONES_V4 __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define ZQ4_CLONES_V3
#define ZQ4_CLONES_V4
#endif

namespace vantal {

enum class CpuVendor { kOther, kIntel, kAmd };

struct CpuFeatures {
  CpuVendor vendor = CpuVendor::kOther;
  int family = 0;  // display family (base + extended)
  int model = 0;   // display model (with the extended model where it applies)
  bool sse3 = false;
  bool ssse3 = false;
  bool sse41 = false;
  bool sse42 = false;
  bool popcnt = false;
  bool avx = false;  // and the operating system saves YMM state
  bool f16c = false;
  bool fma = false;
  bool avx2 = false;
  bool bmi1 = false;
  bool bmi2 = false;
  bool lzcnt = false;
  bool avx512f = false;  // and the operating system saves ZMM and mask state
  bool avx512dq = false;
  bool avx512bw = false;
  bool avx512vl = false;
};

// The features of the processor this program runs on; read on first use,
// then constant. Thread-safe.
const CpuFeatures& ProcessorFeatures();

// Reads CPUID and XGETBV (the work behind ProcessorFeatures).
CpuFeatures DetectCpuFeatures();

// The instruction-set levels the kernels are built for.
enum class SimdLevel { kBaseline, kAvx2, kAvx512 };

// x86-64-v4 (kAvx512) needs AVX-512 F, BW, DQ and VL; x86-64-v3 (kAvx2) needs
// AVX2, FMA, BMI1, BMI2, F16C, LZCNT and POPCNT.
SimdLevel BestSimdLevel(const CpuFeatures& features);

// "x86-64", "AVX2" or "AVX-512".
std::string SimdLevelName(SimdLevel level);

// True when PEXT is worth using for the sliding-piece lookups: the processor
// has BMI2 and executes PEXT in hardware. AMD processors before family 19h
// (Zen 3) run it as slow microcode, several times slower than a magic
// multiplication.
bool HasFastPext(const CpuFeatures& features);

}  // namespace vantal
