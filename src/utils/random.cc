/*
 * Draws random numbers from one shared generator and shapes them into ranges. Float and double
 * draws take a canonical value under the mutex, then scale it outside the lock with the pure
 * functions at the end.
 */
#include "utils/random.h"

#include <cmath>

namespace vantal {

RandomSource& RandomSource::Instance() {
  static RandomSource source;
  return source;
}

RandomSource::RandomSource() : generator_(std::random_device()()) {}

// The caller must hold the mutex, which is not recursive. Two separate statements fix the order of
// the draws.
double RandomSource::CanonicalLocked() {
  const uint32_t first = generator_();
  const uint32_t second = generator_();
  return CanonicalFromBits(first, second);
}

double RandomSource::Canonical() {
  std::lock_guard<std::mutex> lock(mutex_);
  return CanonicalLocked();
}

int RandomSource::UniformInt(int max) {
  std::uniform_int_distribution<int> distribution(0, max < 0 ? 0 : max);
  std::lock_guard<std::mutex> lock(mutex_);
  return distribution(generator_);
}

float RandomSource::UniformFloat(float max) { return ScaleCanonical(Canonical(), max); }

double RandomSource::UniformDouble(double max) { return ScaleCanonical(Canonical(), max); }

double RandomSource::Gamma(double alpha, double beta) {
  // The distribution is undefined for a non-positive (or NaN) shape or scale.
  if (!(alpha > 0.0) || !(beta > 0.0)) return 0.0;
  std::gamma_distribution<double> distribution(alpha, beta);
  std::lock_guard<std::mutex> lock(mutex_);
  return distribution(generator_);
}

double CanonicalFromBits(uint32_t first, uint32_t second) {
  // The first output supplies the high 27 bits: 0x80000000 and 0 give 2^52, which scales to 0.5.
  const uint64_t bits = (static_cast<uint64_t>(first >> 5) << 26) | (second >> 6);
  return static_cast<double>(bits) * 0x1.0p-53;
}

float ScaleCanonical(double canonical, float max) {
  const float value = static_cast<float>(canonical * static_cast<double>(max));
  // Narrowing to float can round up: a canonical value of 1 - 2^-53 with max 1 becomes 1.0f, so
  // the next float below is returned.
  if (max > 0.0f && !(value < max)) return std::nextafter(max, 0.0f);
  return value;
}

double ScaleCanonical(double canonical, double max) {
  const double value = canonical * max;
  if (max > 0.0 && !(value < max)) return std::nextafter(max, 0.0);
  return value;
}

}  // namespace vantal
