/*
 * Checks how OpenBLAS is fitted to the processor: the core name chosen for given features, the
 * environment settings added at load time, and what the loaded library really uses. The first two
 * tests take made-up features and a map in place of the environment, so their outcome doesn't
 * depend on the machine. The last two ask the real library and processor, and skip where the user
 * has chosen the core or there are too few processors.
 */
#include "neural/blas/openblas_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "neural/blas/gemm_openblas.h"

namespace vantal::blas {
namespace {

// The lowest level, with no flag set. From Sse42 on, each builder starts from the one before it,
// so a flag added to one level reaches the higher ones too.
CpuFeatures Sse2() { return CpuFeatures{}; }
CpuFeatures Sse3() {
  CpuFeatures f;
  f.sse3 = true;
  return f;
}
CpuFeatures Sse42() {
  CpuFeatures f = Sse3();
  f.ssse3 = f.sse41 = f.sse42 = f.popcnt = true;
  return f;
}
CpuFeatures Avx() {
  CpuFeatures f = Sse42();
  f.avx = true;
  return f;
}
// The vendor is a parameter from this level up, because it can change the chosen core: AVX2 gives
// Zen for AMD and Haswell for the others.
CpuFeatures Avx2(CpuVendor vendor) {
  CpuFeatures f = Avx();
  f.vendor = vendor;
  f.avx2 = f.fma = f.f16c = f.bmi1 = f.bmi2 = f.lzcnt = true;
  return f;
}
CpuFeatures Avx512(CpuVendor vendor) {
  CpuFeatures f = Avx2(vendor);
  f.avx512f = f.avx512bw = f.avx512dq = f.avx512vl = true;
  return f;
}

TEST(OpenBlasLibraryTest, CoreFollowsTheProcessorsFeatures) {
  struct Case {
    const char* name;
    CpuFeatures features;
    const char* core;
  } cases[] = {
      {"AVX-512 Intel", Avx512(CpuVendor::kIntel), "SkylakeX"},
      {"AVX-512 AMD (Zen 4)", Avx512(CpuVendor::kAmd), "SkylakeX"},
      {"AVX2 Intel", Avx2(CpuVendor::kIntel), "Haswell"},
      {"AVX2 AMD", Avx2(CpuVendor::kAmd), "Zen"},
      {"AVX2 other vendor", Avx2(CpuVendor::kOther), "Haswell"},
      {"AVX", Avx(), "Sandybridge"},
      {"SSE4.2", Sse42(), "Nehalem"},
      {"SSE3", Sse3(), "Prescott"},
      {"SSE2 only", Sse2(), ""},
  };
  // The empty name for SSE2 alone means that no core is chosen.
  for (const Case& c : cases) EXPECT_EQ(OpenBlasCoreFor(c.features), c.core) << c.name;
  // AVX2 without FMA is not enough for the AVX2 kernels.
  CpuFeatures no_fma = Avx2(CpuVendor::kIntel);
  // Every AVX flag is still set, so the choice drops one level, to Sandybridge, and no further.
  no_fma.fma = false;
  EXPECT_EQ(OpenBlasCoreFor(no_fma), "Sandybridge");
}

TEST(OpenBlasLibraryTest, SettingsTheUserGaveAreKept) {
  using Settings = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    CpuFeatures features;
    // Holds only the settings to be added. A variable that the environment already has is left
    // out, even when its value is empty, and any one of the three thread variables keeps
    // OPENBLAS_NUM_THREADS from being added.
    Settings expected;
  } cases[] = {
      {"nothing set",
       {},
       Avx2(CpuVendor::kIntel),
       Settings{{"OPENBLAS_CORETYPE", "Haswell"}, {"OPENBLAS_NUM_THREADS", "1"}}},
      {"core type set",
       {{"OPENBLAS_CORETYPE", "Prescott"}},
       Avx2(CpuVendor::kIntel),
       Settings{{"OPENBLAS_NUM_THREADS", "1"}}},
      {"empty core type set",
       {{"OPENBLAS_CORETYPE", ""}},
       Avx2(CpuVendor::kIntel),
       Settings{{"OPENBLAS_NUM_THREADS", "1"}}},
      {"threads set",
       {{"OPENBLAS_NUM_THREADS", "4"}},
       Avx512(CpuVendor::kIntel),
       Settings{{"OPENBLAS_CORETYPE", "SkylakeX"}}},
      {"OpenMP threads set",
       {{"OMP_NUM_THREADS", "2"}},
       Avx2(CpuVendor::kAmd),
       Settings{{"OPENBLAS_CORETYPE", "Zen"}}},
      {"GotoBLAS threads set",
       {{"GOTO_NUM_THREADS", "2"}},
       Avx2(CpuVendor::kAmd),
       Settings{{"OPENBLAS_CORETYPE", "Zen"}}},
      {"no core fits", {}, Sse2(), Settings{{"OPENBLAS_NUM_THREADS", "1"}}},
  };
  for (const Case& c : cases) {
    // An unset variable gives nullopt and an empty one gives an empty string; the "empty core type
    // set" case depends on that difference.
    const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
      const auto it = c.environment.find(name);
      if (it == c.environment.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(OpenBlasLoadSettings(c.features, lookup), c.expected) << c.name;
  }
}

// The kernels in use fit the processor: on a processor with AVX2 and FMA, a
// core of an older generation (SSE or AVX only) is a fault.
TEST(OpenBlasLibraryTest, KernelsInUseFitTheProcessor) {
  const std::string core = OpenBlas().get_corename();
  EXPECT_NE(OpenBlasConfig().find(core), std::string::npos) << OpenBlasConfig();
  const CpuFeatures& f = ProcessorFeatures();
  // The check above comes before this skip because the configuration text must name the core in
  // use whoever chose it.
  if (std::getenv("OPENBLAS_CORETYPE") != nullptr) {
    GTEST_SKIP() << "OPENBLAS_CORETYPE is set: the user's choice is in use (" << core << ")";
  }
  const std::set<std::string> avx2_cores = {"Haswell", "Zen", "SkylakeX", "Cooperlake",
                                            "SapphireRapids"};
  if (f.avx2 && f.fma) {
    EXPECT_TRUE(avx2_cores.count(core)) << "pre-AVX2 OpenBLAS core " << core << " in use";
  }
  // A stricter check than the one above: with AVX-512 in use, Haswell and Zen no longer count as
  // fitting.
  if (BestSimdLevel(f) == SimdLevel::kAvx512) {
    EXPECT_TRUE(core == "SkylakeX" || core == "Cooperlake" || core == "SapphireRapids") << core;
  }
}

// Processor time (clock ticks) of the process's threads other than this one.
long OtherThreadsTicks() {
  long ticks = 0;
  // The entries of /proc/self/task are named by thread id, so this is the name of the calling
  // thread's entry.
  const std::string self = std::to_string(gettid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    if (entry.path().filename() == self) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    // The thread name may itself contain spaces or brackets, so the last ')' is the reliable mark;
    // adding 2 steps over it and the space, and the first word read is the state.
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    ticks += utime + stime;
  }
  return ticks;
}

// Four BLAS threads compute a product on four threads: the calling one and
// three of the library's, which it starts when asked (it loads with none).
TEST(OpenBlasLibraryTest, ProductsRunOnTheThreadCountAsked) {
  if (OpenBlasProcessorCount() < 4) GTEST_SKIP() << "fewer than 4 processors";
  SetOpenBlasThreads(4);
  // One product takes 1536^3, about 3.6 billion, multiply-adds. The work has to be this large
  // because processor time is counted in coarse ticks, and a short product might not add one.
  const int n = 1536;
  std::vector<float> a(static_cast<size_t>(n) * n, 1.0f), b(a.size(), 2.0f), c(a.size());
  // Read after the thread count is set, so that time already used by other threads isn't counted
  // as work on the products.
  const long before = OtherThreadsTicks();
  for (int i = 0; i < 3; ++i) {
    OpenBlasGemm().Multiply(false, n, n, n, a.data(), n, b.data(), n, c.data(), n);
  }
  const long after = OtherThreadsTicks();
  // Put back before the checks, so that later tests start with one thread whatever the outcome
  // here.
  SetOpenBlasThreads(1);
  // Each element is a sum of 1536 products 1 * 2, which is 3072 and exact in float.
  EXPECT_EQ(c[0], 2.0f * n);
  EXPECT_GT(after, before) << "no other thread worked on the products";
}

}  // namespace
}  // namespace vantal::blas
