/*
 * Checks how a set of processor feature flags is turned into a SIMD level and into a verdict on
 * the speed of PEXT. Two table tests start from one complete x86-64-v3 flag set, change it row by
 * row and compare the result, so they do not depend on the machine that runs them. The last test
 * reads the flags of the real processor and can therefore check only relations between them.
 */
#include "utils/cpu_features.h"

#include <gtest/gtest.h>

namespace vantal {
namespace {

// Vendor, family and the AVX-512 flags keep their defaults; a test that needs them sets them
// itself.
CpuFeatures V3Features() {
  CpuFeatures f;
  f.sse3 = f.ssse3 = f.sse41 = f.sse42 = f.popcnt = true;
  f.avx = f.f16c = f.fma = f.avx2 = f.bmi1 = f.bmi2 = f.lzcnt = true;
  return f;
}

TEST(CpuFeaturesTest, LevelNeedsEveryFeatureOfIt) {
  struct Case {
    const char* name;
    void (*change)(CpuFeatures&);
    SimdLevel expected;
  } cases[] = {
      {"x86-64-v3", [](CpuFeatures&) {}, SimdLevel::kAvx2},
      {"no FMA", [](CpuFeatures& f) { f.fma = false; }, SimdLevel::kBaseline},
      {"no BMI2", [](CpuFeatures& f) { f.bmi2 = false; }, SimdLevel::kBaseline},
      {"no LZCNT", [](CpuFeatures& f) { f.lzcnt = false; }, SimdLevel::kBaseline},
      {"AVX only", [](CpuFeatures& f) { f.avx2 = f.fma = false; }, SimdLevel::kBaseline},
      {"AVX-512", [](CpuFeatures& f) { f.avx512f = f.avx512bw = f.avx512dq = f.avx512vl = true; },
       SimdLevel::kAvx512},
      {"AVX-512 F without VL", [](CpuFeatures& f) { f.avx512f = f.avx512bw = f.avx512dq = true; },
       SimdLevel::kAvx2},
      {"AVX-512 without AVX2",
       [](CpuFeatures& f) {
         // All four AVX-512 flags do not make up for a missing AVX2: the higher level also needs
         // the features of the lower one.
         f.avx512f = f.avx512bw = f.avx512dq = f.avx512vl = true;
         f.avx2 = false;
       },
       SimdLevel::kBaseline},
  };
  for (const Case& c : cases) {
    CpuFeatures f = V3Features();
    c.change(f);
    EXPECT_EQ(BestSimdLevel(f), c.expected) << c.name;
  }
  EXPECT_EQ(BestSimdLevel(CpuFeatures{}), SimdLevel::kBaseline);
}

TEST(CpuFeaturesTest, PextIsFastWhereItRunsInHardware) {
  struct Case {
    CpuVendor vendor;
    int family;
    bool bmi2;
    bool fast;
  } cases[] = {
      {CpuVendor::kIntel, 6, true, true},   {CpuVendor::kIntel, 6, false, false},
      {CpuVendor::kAmd, 0x17, true, false},  // Zen, Zen 2: microcode
      {CpuVendor::kAmd, 0x19, true, true},   // Zen 3 and 4
      {CpuVendor::kAmd, 0x1a, true, true},  {CpuVendor::kAmd, 0x15, false, false},
      {CpuVendor::kOther, 6, true, true},
  };
  for (const Case& c : cases) {
    CpuFeatures f = V3Features();
    f.vendor = c.vendor;
    f.family = c.family;
    // BMI2 is necessary but not sufficient: AMD family 0x17 has it and is still expected to be
    // slow.
    f.bmi2 = c.bmi2;
    EXPECT_EQ(HasFastPext(f), c.fast) << static_cast<int>(c.vendor) << " family " << c.family;
  }
}

// What this processor reports holds together: a level implies its features.
TEST(CpuFeaturesTest, DetectedFeaturesAreConsistent) {
  const CpuFeatures& f = ProcessorFeatures();
  // Compares addresses, not contents: repeated calls must return the same object.
  EXPECT_EQ(&f, &ProcessorFeatures());
  EXPECT_TRUE(!f.avx2 || f.avx);
  EXPECT_TRUE(!f.fma || f.avx);
  EXPECT_TRUE(!f.avx512vl || f.avx512f);
  EXPECT_TRUE(BestSimdLevel(f) == SimdLevel::kBaseline || (f.avx2 && f.popcnt));
#if defined(__x86_64__)
  // Every x86-64 processor has SSE2; the rest of the vendor string is read.
  EXPECT_NE(f.family, 0);
#endif
}

}  // namespace
}  // namespace vantal
