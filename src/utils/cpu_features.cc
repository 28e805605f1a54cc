/*
 * Turns raw CPUID and XGETBV bits into flags for what may be used, then into choices between
 * kernels. DetectCpuFeatures does the reading and ProcessorFeatures keeps one result for the whole
 * process. BestSimdLevel and HasFastPext look only at the record they are given, so they work on a
 * hand-made one too. On other architectures nothing is read: the flags stay false and the level is
 * the baseline.
 */
#include "utils/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstdint>

namespace vantal {
namespace {

#if defined(__x86_64__) || defined(__i386__)
struct Registers {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

Registers Cpuid(unsigned leaf, unsigned subleaf = 0) {
  Registers r;
  // A leaf above the processor's maximum gives all-zero registers, so each Bit test on it answers
  // false.
  if (!__get_cpuid_count(leaf, subleaf, &r.eax, &r.ebx, &r.ecx, &r.edx)) return {};
  return r;
}

// XGETBV without the xsave target: the instruction is there whenever
// CPUID.1:ECX.OSXSAVE is set, which the caller checks first.
uint64_t ReadXcr0() {
  uint32_t low = 0, high = 0;
  // ECX = 0 selects XCR0; the result comes back split over EDX:EAX.
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t{high} << 32) | low;
}

constexpr bool Bit(unsigned word, int bit) { return (word >> bit) & 1; }
#endif

}  // namespace

CpuFeatures DetectCpuFeatures() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  const Registers vendor = Cpuid(0);
  const unsigned max_leaf = vendor.eax;
  // "GenuineIntel" and "AuthenticAMD", as ebx, edx, ecx.
  if (vendor.ebx == 0x756e6547 && vendor.edx == 0x49656e69 && vendor.ecx == 0x6c65746e) {
    f.vendor = CpuVendor::kIntel;
  } else if (vendor.ebx == 0x68747541 && vendor.edx == 0x69746e65 && vendor.ecx == 0x444d4163) {
    f.vendor = CpuVendor::kAmd;
  }
  if (max_leaf < 1) return f;
  const Registers one = Cpuid(1);
  const int base_family = static_cast<int>((one.eax >> 8) & 0xf);
  const int base_model = static_cast<int>((one.eax >> 4) & 0xf);
  // The extended fields count only for certain base values. With eax = 0x00A20F10 the base family
  // is 0xf and the extended one 0xa, giving 0x19; base model 1 and extended model 2 give 0x21.
  f.family =
      base_family == 0xf ? base_family + static_cast<int>((one.eax >> 20) & 0xff) : base_family;
  f.model = base_family == 0x6 || base_family == 0xf
                ? base_model + (static_cast<int>((one.eax >> 16) & 0xf) << 4)
                : base_model;
  f.sse3 = Bit(one.ecx, 0);
  f.ssse3 = Bit(one.ecx, 9);
  f.sse41 = Bit(one.ecx, 19);
  f.sse42 = Bit(one.ecx, 20);
  f.popcnt = Bit(one.ecx, 23);
  const bool osxsave = Bit(one.ecx, 27);
  // XGETBV raises an invalid-opcode fault unless OSXSAVE is set; 0 stands for "no state saved" and
  // turns off all AVX flags below.
  const uint64_t xcr0 = osxsave ? ReadXcr0() : 0;
  const bool ymm_saved = (xcr0 & 0x6) == 0x6;                 // SSE and AVX state
  const bool zmm_saved = ymm_saved && (xcr0 & 0xe0) == 0xe0;  // opmask, ZMM 0-15, ZMM 16-31
  f.avx = Bit(one.ecx, 28) && ymm_saved;
  // F16C and FMA instructions are VEX-encoded and work on the AVX registers, so they depend on avx
  // and not just on their own bit.
  f.f16c = f.avx && Bit(one.ecx, 29);
  f.fma = f.avx && Bit(one.ecx, 12);
  if (max_leaf >= 7) {
    const Registers seven = Cpuid(7, 0);
    // BMI1 and BMI2 use general registers only, so they need no check of the saved vector state.
    f.bmi1 = Bit(seven.ebx, 3);
    f.avx2 = f.avx && Bit(seven.ebx, 5);
    f.bmi2 = Bit(seven.ebx, 8);
    f.avx512f = zmm_saved && Bit(seven.ebx, 16);
    f.avx512dq = f.avx512f && Bit(seven.ebx, 17);
    f.avx512bw = f.avx512f && Bit(seven.ebx, 30);
    f.avx512vl = f.avx512f && Bit(seven.ebx, 31);
  }
  // Extended leaves have a maximum of their own, returned in eax of 0x80000000. LZCNT matters here
  // because older processors run its encoding as BSR, which gives other results instead of
  // faulting.
  const Registers extended = Cpuid(0x80000000);
  if (extended.eax >= 0x80000001) f.lzcnt = Bit(Cpuid(0x80000001).ecx, 5);
#endif
  return f;
}

const CpuFeatures& ProcessorFeatures() {
  static const CpuFeatures features = DetectCpuFeatures();
  return features;
}

SimdLevel BestSimdLevel(const CpuFeatures& f) {
  const bool v3 = f.avx2 && f.fma && f.bmi1 && f.bmi2 && f.f16c && f.lzcnt && f.popcnt;
  // The AVX-512 level also demands the whole v3 set, so a processor with AVX-512 but without
  // LZCNT, say, gets the baseline.
  if (v3 && f.avx512f && f.avx512bw && f.avx512dq && f.avx512vl) return SimdLevel::kAvx512;
  return v3 ? SimdLevel::kAvx2 : SimdLevel::kBaseline;
}

std::string SimdLevelName(SimdLevel level) {
  switch (level) {
    case SimdLevel::kAvx512:
      return "AVX-512";
    case SimdLevel::kAvx2:
      return "AVX2";
    case SimdLevel::kBaseline:
      break;
  }
  return "x86-64";
}

bool HasFastPext(const CpuFeatures& f) {
  if (!f.bmi2) return false;
  // For example, AMD family 0x17 gives false and 0x19 true; other vendors need only BMI2.
  return !(f.vendor == CpuVendor::kAmd && f.family < 0x19);
}

}  // namespace vantal
