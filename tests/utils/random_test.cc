/*
 * Tests random numbers from the bottom up: raw bits become a double in [0, 1), that double is
 * scaled to stay below a maximum, and a shared generator draws from the results. The draws come
 * from one process-wide object, so its state carries over from test to test. For ordinary
 * arguments the tests therefore check ranges, a mean or a permutation, not particular numbers.
 */
#include "utils/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <set>
#include <thread>

namespace vantal {
namespace {

TEST(RandomCanonical, StaysBelowOneForEveryBitPattern) {
  EXPECT_EQ(CanonicalFromBits(0, 0), 0.0);
  EXPECT_LT(CanonicalFromBits(~0u, ~0u), 1.0);
  // With all bits set the result is the largest double below 1. Dividing a rounded 64-bit integer
  // by 2^64 would give 1.0 instead.
  EXPECT_EQ(CanonicalFromBits(~0u, ~0u), std::nextafter(1.0, 0.0));
  // The first argument holds the high bits: its top bit alone is worth 2^31 / 2^32 = 0.5.
  EXPECT_EQ(CanonicalFromBits(1u << 31, 0), 0.5);
}

TEST(RandomScale, NeverReachesMax) {
  const double largest = std::nextafter(1.0, 0.0);
  const float float_maxes[] = {1.0f, 3.0f, 100.0f, 0.1f, 1e-30f, 3.4e38f, 7.0f};
  for (const float max : float_maxes) {
    // The largest canonical value rounds up to max when converted to float.
    EXPECT_LT(ScaleCanonical(largest, max), max) << max;
    EXPECT_GE(ScaleCanonical(largest, max), 0.0f) << max;
    EXPECT_EQ(ScaleCanonical(0.0, max), 0.0f) << max;
  }
  const double double_maxes[] = {1.0, 3.0, 100.0, 0.1, 1e300, 7.0};
  for (const double max : double_maxes) {
    EXPECT_LT(ScaleCanonical(largest, max), max) << max;
    EXPECT_EQ(ScaleCanonical(0.0, max), 0.0) << max;
  }
  EXPECT_EQ(ScaleCanonical(0.5, 10.0f), 5.0f);
  EXPECT_EQ(ScaleCanonical(0.5, 10.0), 5.0);
  // No number lies in [0, 0), so a maximum of 0 returns 0 itself and cannot join the "below max"
  // loops.
  EXPECT_EQ(ScaleCanonical(largest, 0.0f), 0.0f);
}

TEST(RandomSource, UniformIntCoversItsRangeAndNoMore) {
  auto& random = RandomSource::Instance();
  std::set<int> seen;
  for (int i = 0; i < 5000; ++i) {
    const int value = random.UniformInt(25);
    ASSERT_GE(value, 0);
    ASSERT_LE(value, 25);
    seen.insert(value);
  }
  // The upper bound is included, giving 26 values. The chance that 5000 even draws miss one of
  // them is below 1e-80.
  EXPECT_EQ(seen.size(), 26u);
  EXPECT_EQ(random.UniformInt(0), 0);
  // A negative bound yields 0 instead of an empty range.
  EXPECT_EQ(random.UniformInt(-3), 0);
}

TEST(RandomSource, UniformFloatAndDoubleStayInHalfOpenRange) {
  auto& random = RandomSource::Instance();
  for (int i = 0; i < 10000; ++i) {
    const float f = random.UniformFloat(1.0f);
    ASSERT_GE(f, 0.0f);
    ASSERT_LT(f, 1.0f);
    const double d = random.UniformDouble(3.0);
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 3.0);
  }
  EXPECT_EQ(random.UniformFloat(0.0f), 0.0f);
}

TEST(RandomSource, GammaIsPositiveWithTheRightMeanAndZeroWhenUndefined) {
  auto& random = RandomSource::Instance();
  double sum = 0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    const double g = random.Gamma(0.3, 1.0);
    ASSERT_GE(g, 0.0);
    sum += g;
  }
  // The tolerance is more than seven standard errors, so chance alone will hardly fail this.
  EXPECT_NEAR(sum / n, 0.3, 0.03);  // Mean alpha * beta; standard error ~0.004.
  EXPECT_EQ(random.Gamma(0.0, 1.0), 0.0);
  EXPECT_EQ(random.Gamma(-1.0, 1.0), 0.0);
  EXPECT_EQ(random.Gamma(1.0, 0.0), 0.0);
  // NaN compares false with everything, so a guard of the form "alpha <= 0" would let it through.
  EXPECT_EQ(random.Gamma(std::nan(""), 1.0), 0.0);
}

TEST(RandomSource, ShuffleIsAPermutation) {
  std::vector<int> items(50);
  std::iota(items.begin(), items.end(), 0);
  RandomSource::Instance().Shuffle(items);
  std::vector<int> sorted = items;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> expected(50);
  std::iota(expected.begin(), expected.end(), 0);
  // Equal after sorting means nothing was lost or doubled. The shuffled order itself is not
  // checked, as the unchanged order is a valid outcome too.
  EXPECT_EQ(sorted, expected);
  std::vector<int> empty;
  RandomSource::Instance().Shuffle(empty);
  EXPECT_TRUE(empty.empty());
}

// Threads racing to first use and drawing at once: ThreadSanitizer checks that
// every draw holds the lock.
TEST(RandomSourceConcurrent, DrawsFromManyThreads) {
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so the sums need
  // no lock.
  std::vector<double> sums(8, 0.0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &sums] {
      auto& random = RandomSource::Instance();
      std::vector<int> items{1, 2, 3, 4};
      for (int i = 0; i < 2000; ++i) {
        sums[t] += random.UniformInt(10) + random.UniformFloat(1.0f) + random.UniformDouble(1.0) +
                   random.Gamma(1.0, 1.0);
        if (i % 100 == 0) random.Shuffle(items);
      }
    });
  }
  // Joining comes before the sums are read; otherwise the reads would race with the writers.
  for (auto& thread : threads) thread.join();
  for (const double sum : sums) EXPECT_GT(sum, 0.0);
}

}  // namespace
}  // namespace vantal
