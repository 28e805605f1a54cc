// The check backend: its start-up lines, the tolerance rule, the outcome of
// each mode for matching and differing sub-backends (exact texts), the
// histogram's buckets and chart, and refused settings.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/golden_file.h"
#include "fake_backend.h"
#include "neural/network_check.h"

namespace vantal {
namespace {

using ::testing::HasSubstr;
using testing::MakeBackend;
using testing::TestPlanes;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Builds a check network (stderr captured while it is built) and returns what
// it printed in `log`.
std::unique_ptr<Network> MakeCheck(const std::string& options, std::string* log = nullptr) {
  CaptureStderr();
  std::unique_ptr<Network> network;
  try {
    network = MakeBackend("check", options);
  } catch (...) {
    // googletest allows one stderr capture at a time and aborts on a second, so a failed build
    // must end its capture before the exception goes on. Tests of refused settings call this
    // function repeatedly.
    GetCapturedStderr();
    throw;
  }
  const std::string text = GetCapturedStderr();
  if (log) *log = text;
  return network;
}

// Evaluates `inputs` positions and returns what the comparison printed.
std::string CompareOnce(Network* network, int inputs) {
  auto computation = network->CreateComputation();
  for (int i = 0; i < inputs; ++i) computation->PushInput(TestPlanes(i));
  // Capturing starts after the inputs are pushed, so the returned text holds only what Evaluate
  // prints.
  CaptureStderr();
  computation->Evaluate();
  return GetCapturedStderr();
}

// Compares with a golden file of tests/wrappers/golden.
void ExpectGolden(const std::string& actual, const std::string& name) {
  ExpectGoldenFile("tests/wrappers/golden/" + name, actual);
}

TEST(Check, LogsItsSetUp) {
  std::string log;
  MakeCheck("freq=1.0,a(backend=random),b(backend=random,seed=2)", &log);
  // The whole text is compared, which fixes the order too: both roles are announced before either
  // child is built, and the mode and rate come last.
  EXPECT_EQ(log,
            "Creating backend [check]...\n"
            "Working backend set to random.\n"
            "Reference backend set to random.\n"
            "Creating backend [random]...\n"
            "Creating backend [random]...\n"
            "Check mode: check only with relative tolerance 1.0e-04, absolute tolerance "
            "1.0e-05.\n"
            "Check rate: 100%.\n");
}

// The cases also show the defaults: check mode, absolute tolerance 1e-5, relative tolerance 1e-4
// and a rate of 20%. Mode names ignore case, an unknown mode falls back to check, and a rate above
// 1 is printed as given, so 3.0 becomes 300%.
TEST(Check, ModeAndRateLines) {
  const std::pair<const char*, const char*> cases[] = {
      {"mode=check",
       "Check mode: check only with relative tolerance 1.0e-04, absolute "
       "tolerance 1.0e-05.\nCheck rate: 20%.\n"},
      {"mode=CHECK,atol=0.5,rtol=0.025,freq=0.5",
       "Check mode: check only with relative tolerance 2.5e-02, absolute tolerance "
       "5.0e-01.\nCheck rate: 50%.\n"},
      {"mode=nonsense",
       "Check mode: check only with relative tolerance 1.0e-04, absolute "
       "tolerance 1.0e-05.\nCheck rate: 20%.\n"},
      {"mode=display,freq=0.0", "Check mode: error display.\nCheck rate: 0%.\n"},
      {"mode=histo,freq=3.0", "Check mode: histogram.\nCheck rate: 300%.\n"},
  };
  for (const auto& [options, tail] : cases) {
    SCOPED_TRACE(options);
    std::string log;
    MakeCheck(std::string(options) + ",a(backend=fake),b(backend=fake)", &log);
    // Only the end is compared, because the lines about building the children come first.
    EXPECT_THAT(log, ::testing::EndsWith(tail));
  }
}

// The relative part grows with the values: 1000 against 1000.09 differs by 0.09 and passes, as
// 1e-4 * 1000.09 is about 0.1. Near zero the absolute part decides. NaN fails on either side,
// which "difference <= limit" gives by itself, whereas "fail if difference > limit" would let NaN
// pass.
TEST(Check, ToleranceRule) {
  const CheckParameters p;  // atol 1e-5, rtol 1e-4.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float w, r;
    bool pass;
  };
  const Case cases[] = {
      {0.5f, 0.50004f, true},  // 4e-5 <= 1e-4 * 0.50004.
      {0.5f, 0.5002f, false},   {0.0f, 0.0f, true},
      {0.0f, 0.000009f, true},  // Within the absolute tolerance.
      {0.0f, 0.000011f, false}, {1000.0f, 1000.09f, true},
      {nan, 0.5f, false},       {0.5f, nan, false},
      {nan, nan, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithinTolerance(c.w, c.r, p), c.pass) << c.w << " vs " << c.r;
  }
}

// Working and reference are fakes with constant outputs (Q 0.5, D 0.25, M 10,
// P 1.0); the reference is shifted as the case says.
TEST(Check, CheckModeReportsWhatDiffers) {
  // Q, D and M together form the value verdict, P the policy verdict. With Q at 0.5, an offset of
  // 0.00004 stays under the limit of about 5e-5, while 0.001 exceeds it. M is 10, so its relative
  // limit is about 1e-3 and an offset of 0.01 fails.
  const std::pair<const char*, const char*> cases[] = {
      {"", "Check passed for a batch of 3.\n"},
      {"q_offset=0.00004", "Check passed for a batch of 3.\n"},
      {"q_offset=0.001",
       "*** ERROR check failed for a batch of 3 value incorrect (but policy ok).\n"},
      {"d_offset=0.001",
       "*** ERROR check failed for a batch of 3 value incorrect (but policy ok).\n"},
      {"m_offset=0.01",
       "*** ERROR check failed for a batch of 3 value incorrect (but policy ok).\n"},
      {"nan=true", "*** ERROR check failed for a batch of 3 value incorrect (but policy ok).\n"},
      {"p_offset=0.001",
       "*** ERROR check failed for a batch of 3 policy incorrect (but value ok).\n"},
      {"q_offset=-1.0,p_offset=2.0",
       "*** ERROR check failed for a batch of 3 both value and policy incorrect.\n"},
  };
  for (const auto& [reference, expected] : cases) {
    SCOPED_TRACE(reference);
    // A rate of 1.0 is needed here, since at the default of 20% many batches would print nothing.
    // The empty case leaves "constant=true,)" in the options, so the parser has to accept a
    // trailing comma.
    auto network = MakeCheck(std::string("freq=1.0,a(backend=fake,constant=true),b(backend=fake,"
                                         "constant=true,") +
                             reference + ")");
    EXPECT_EQ(CompareOnce(network.get(), 3), expected);
  }
}

// Equal outputs are not enough: two backends that both return NaN must not confirm each other.
TEST(Check, NaNOnBothSidesNeverPasses) {
  auto network = MakeCheck(
      "freq=1.0,a(backend=fake,constant=true,nan=true),b(backend=fake,constant=true,"
      "nan=true)");
  EXPECT_EQ(CompareOnce(network.get(), 1),
            "*** ERROR check failed for a batch of 1 value incorrect (but policy ok).\n");
}

TEST(Check, RandomBackendsAgreeOnlyWithTheSameSeed) {
  auto same = MakeCheck("freq=1.0,a(backend=random),b(backend=random)");
  EXPECT_EQ(CompareOnce(same.get(), 20), "Check passed for a batch of 20.\n");
  // An empty batch has nothing that could differ, so it passes and is still reported.
  EXPECT_EQ(CompareOnce(same.get(), 0), "Check passed for a batch of 0.\n");
  auto other = MakeCheck("freq=1.0,a(backend=random),b(backend=random,seed=1)");
  EXPECT_EQ(CompareOnce(other.get(), 20),
            "*** ERROR check failed for a batch of 20 both value and policy incorrect.\n");
}

TEST(Check, ResultsAreTheWorkingBackends) {
  // The children have different seeds, so comparing the results with a plain random backend of the
  // default seed tells which child they came from.
  auto network = MakeCheck("freq=1.0,a(backend=random),b(backend=random,seed=1)");
  auto random = MakeBackend("random", "");
  auto computation = network->CreateComputation();
  CaptureStderr();
  const int mismatches = testing::CountMismatches(computation.get(), 0, 5, random.get());
  // The comparison is expected to report errors here. The text is dropped, but the capture still
  // has to be ended.
  GetCapturedStderr();
  EXPECT_EQ(mismatches, 0);
}

TEST(Check, FrequencyZeroNeverCompares) {
  auto network = MakeCheck("freq=0.0,a(backend=random),b(backend=random,seed=1)");
  // The seeds differ, so a comparison would print an error line and silence means that none ran.
  // One batch would prove little: at a rate of 20%, twenty independent draws would all stay silent
  // in only about 1% of runs (0.8^20).
  for (int i = 0; i < 20; ++i) EXPECT_EQ(CompareOnce(network.get(), 2), "");
}

// The relative error divides by the larger of the two magnitudes: Q gives 0.25 / 0.75 = 0.33, and
// P, 1.0 against 0.5, gives 0.5 / 1.0 = 0.5. Absolute and relative maxima are reported separately
// for value and policy. A NaN must survive the search for the maximum, although a plain "greater
// than" test would skip it.
TEST(Check, DisplayModeShowsTheLargestErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"",
       "maximum error for a batch of 2:\n"
       "  value: absolute: 0.0e+00, relative: 0.0e+00.\n"
       "  policy: absolute: 0.0e+00, relative: 0.0e+00.\n"},
      {"q_offset=0.25,p_offset=-0.5",
       "maximum error for a batch of 2:\n"
       "  value: absolute: 2.5e-01, relative: 3.3e-01.\n"
       "  policy: absolute: 5.0e-01, relative: 5.0e-01.\n"},
      // Moves left 10 against 15 outweighs Q.
      {"q_offset=0.25,m_offset=5.0",
       "maximum error for a batch of 2:\n"
       "  value: absolute: 5.0e+00, relative: 3.3e-01.\n"
       "  policy: absolute: 0.0e+00, relative: 0.0e+00.\n"},
      {"nan=true",
       "maximum error for a batch of 2:\n"
       "  value: absolute: nan, relative: nan.\n"
       "  policy: absolute: 0.0e+00, relative: 0.0e+00.\n"},
  };
  for (const auto& [reference, expected] : cases) {
    SCOPED_TRACE(reference);
    auto network = MakeCheck(std::string("mode=display,freq=1.0,a(backend=fake,constant=true),"
                                         "b(backend=fake,constant=true,") +
                             reference + ")");
    EXPECT_EQ(CompareOnce(network.get(), 2), expected);
  }
}

// Between about 10^-15.5 and 10^1.5 these cases follow 79 + 5 * log10(x), rounded to the nearest
// integer, which makes five buckets per decade: 1e-5 gives 79 - 25 = 54, and 31.6 gives 86.498, so
// 86. Smaller values, zero and negatives go to bucket 0. Larger ones, infinity and NaN go to
// bucket 88, so a NaN error shows up at the top of the scale.
TEST(Check, HistogramBuckets) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, int> cases[] = {
      {0, 0},    {-1, 0},   {1e-16, 0},         {1e-15, 4},   {1e-5, 54},   {1, 79},    {10, 84},
      {100, 88}, {inf, 88}, {std::nan(""), 88}, {3.1e-16, 0}, {3.2e-16, 2}, {31.6, 86}, {31.7, 88},
  };
  for (const auto& [x, bucket] : cases) EXPECT_EQ(LogScaleHistogram::BucketOf(x), bucket) << x;
}

TEST(Check, HistogramChart) {
  LogScaleHistogram histogram;
  // Ten values in all, so the four buckets used (0, 4, 54 and 79) hold 40%, 10%, 20% and 30%.
  for (int i = 0; i < 4; ++i) histogram.Add(0);
  histogram.Add(1e-15);
  for (int i = 0; i < 2; ++i) histogram.Add(1e-5);
  for (int i = 0; i < 3; ++i) histogram.Add(1);
  ExpectGolden(histogram.Format(), "histogram_ten_values.txt");
  // Nothing added: 0 / 0 compares false, so all 100 rows are blank.
  ExpectGolden(LogScaleHistogram().Format(), "histogram_empty.txt");
}

TEST(Check, HistogramModePrintsTheChart) {
  // The priors of the two fakes are equal, so 1858 zero differences land in bucket 0 and a single
  // value lands elsewhere.
  auto network = MakeCheck(
      "mode=histo,freq=1.0,a(backend=fake,constant=true),b(backend=fake,constant=true,"
      "q_offset=0.00001)");
  // Q differs by about 1e-5 (bucket 54); Q and the 1858 priors make 1859 values.
  ExpectGolden(CompareOnce(network.get(), 1), "histogram_one_sample.txt");
}

TEST(Check, SubBackendChoice) {
  // One child: the reference is "eigen", which this program does not carry.
  EXPECT_EQ(ErrorOf([] { MakeCheck("a(backend=random)"); }), "Unknown backend: eigen");
  // None: "opencl" and "eigen".
  EXPECT_EQ(ErrorOf([] { MakeCheck(""); }), "Unknown backend: opencl");
  // The child's name is the default backend name.
  std::string log;
  // "fake" is written second yet becomes the working backend, so the roles do not follow the
  // written order. Order by name fits this case as well as the children called a and b.
  MakeCheck("random,fake", &log);
  EXPECT_THAT(log, HasSubstr("Working backend set to fake.\nReference backend set to random.\n"));
}

TEST(Check, ThirdChildIsIgnoredWithAWarning) {
  std::string log;
  // The ignored child is not built: its name would otherwise be looked up as a backend and
  // refused. The warning comes before the lines that announce the two roles.
  MakeCheck("a(backend=random),b(backend=random),c", &log);
  EXPECT_THAT(log, ::testing::StartsWith("Creating backend [check]...\n"
                                         "Warning, cannot check more than two backends\n"));
  // Settings inside the ignored child are never read, so the loader refuses them.
  EXPECT_THAT(ErrorOf([] { MakeCheck("a(backend=random),b(backend=random),c(seed=1)"); }),
              HasSubstr("check.c.seed"));
}

// All three settings are refused while the network is being built, before any computation exists.
// In the last case only b sets a format, so the 1 in the message is the default of the working
// side.
TEST(Check, RefusesImpossibleSettings) {
  const std::pair<const char*, const char*> cases[] = {
      {"atol=-1.0,a(backend=fake),b(backend=fake)", "atol=-1 is not a tolerance"},
      {"rtol=-0.5,a(backend=fake),b(backend=fake)", "rtol=-0.5 is not a tolerance"},
      {"a(backend=fake),b(backend=fake,format=2)", "Incompatible input formats, 1 vs 2"},
  };
  for (const auto& [options, message] : cases) {
    EXPECT_THAT(ErrorOf([&] { MakeCheck(options); }), HasSubstr(message)) << options;
  }
}

// Several search threads draw and compare at once.
TEST(CheckConcurrent, ComparesOnSeveralThreads) {
  auto network = MakeCheck("freq=0.5,a(backend=random),b(backend=random)");
  auto random = MakeBackend("random", "");
  // All four threads add to this counter, so it has to be atomic.
  std::atomic<int> mismatches{0};
  // The capture covers the whole process, so it is started once before the threads and ended after
  // they finish, not inside the lambda.
  CaptureStderr();
  testing::OnThreads(4, [&](int t) {
    for (int i = 0; i < 20; ++i) {
      auto computation = network->CreateComputation();
      // t * 100 + i differs for each of the 80 calls, because i stays below 100.
      mismatches += testing::CountMismatches(computation.get(), t * 100 + i, 3, random.get());
    }
  });
  const std::string log = GetCapturedStderr();
  EXPECT_EQ(mismatches, 0);
  // How many batches are compared depends on the draws at a rate of 0.5, so the number of "passed"
  // lines is not fixed. Both children use the same seed, so an error line would mean that the
  // threads disturbed each other.
  EXPECT_THAT(log, Not(HasSubstr("ERROR")));
}

}  // namespace
}  // namespace vantal
