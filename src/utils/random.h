#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace vantal {

// The process-wide random numbers (root noise, temperature, the check backend,
// self-play). One Mersenne Twister seeded once from the system's random device;
// there is no way to fix the seed. Every draw holds the source's mutex for the
// draw only, so draws from different threads never interleave in the generator.
class RandomSource {
 public:
  // The process-wide source, made on first use (safe when threads race to it).
  static RandomSource& Instance();

  // Uniform in 0..max inclusive; a negative max is taken as 0.
  int UniformInt(int max);
  // Uniform in [0, max) for max > 0: never max itself; 0 for max 0.
  float UniformFloat(float max);
  // As UniformFloat, in double precision.
  double UniformDouble(double max);
  // Gamma distribution with shape alpha and scale beta; 0 unless both are > 0.
  double Gamma(double alpha, double beta);

  // Shuffles in place with one draw per entry under one hold of the mutex: for
  // i = 1 to n - 1, entry i is swapped with entry UniformInt(i).
  template <typename T>
  void Shuffle(std::vector<T>& items) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 1; i < items.size(); ++i) {
      std::uniform_int_distribution<size_t> pick(0, i);
      using std::swap;
      swap(items[i], items[pick(generator_)]);
    }
  }

 private:
  RandomSource();
  double CanonicalLocked();
  // CanonicalLocked under the lock.
  double Canonical();

  std::mutex mutex_;
  std::mt19937 generator_;
};

// A double in [0, 1) from 53 bits of two generator outputs (27 of the first,
// 26 of the second); exact, so never 1.
double CanonicalFromBits(uint32_t first, uint32_t second);

// canonical * max, kept strictly below max when max > 0 (the product can round
// up to max when canonical is close to 1).
float ScaleCanonical(double canonical, float max);
double ScaleCanonical(double canonical, double max);

}  // namespace vantal
