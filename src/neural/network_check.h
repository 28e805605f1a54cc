#pragma once

#include <memory>
#include <string>
#include <vector>

#include "neural/network.h"
#include "neural/network_description.h"

namespace vantal {

class OptionsDict;

// The histogram of absolute differences that the `check` backend prints in
// mode "histo": five buckets per decade from 1e-15 to 1e1, a "-inf" column
// (differences of 0 and below 10^-15.5) and a "+inf" column (from 10^1.5 up,
// infinities and NaNs).
class LogScaleHistogram {
 public:
  static constexpr int kMinExponent = -15;
  static constexpr int kMaxExponent = 1;
  static constexpr int kBucketsPerDecade = 5;
  static constexpr int kDecades = kMaxExponent - kMinExponent + 1;
  static constexpr int kScaleBuckets = kBucketsPerDecade * kDecades;
  static constexpr int kBuckets = kScaleBuckets + 4;

  // The bucket x falls in (0 .. kBuckets - 1).
  static int BucketOf(double x);
  void Add(double x);
  // The chart as Print writes it: up to 100 rows, the axis and the labels.
  std::string Format() const;
  // Writes Format() to standard error in one piece.
  void Print() const;

  double Count(int bucket) const { return counts_[bucket]; }
  double Total() const { return total_; }

 private:
  std::vector<double> counts_ = std::vector<double>(kBuckets, 0.0);
  double total_ = 0;
  double largest_count_ = 0;
};

// The comparison settings of a `check` network, shared by its computations.
struct CheckParameters {
  enum Mode { kCheck = 0, kDisplay = 1, kHistogram = 2 };
  int mode = kCheck;
  double absolute_tolerance = 1e-5;
  double relative_tolerance = 1e-4;
  double check_frequency = 0.2;
};

// One pair of outputs within tolerance: |w - r| <= max(atol, rtol * max(|w|,
// |r|)). A NaN on either side never passes.
bool WithinTolerance(double working, double reference, const CheckParameters& parameters);

// The `check` backend: a working backend whose results the engine uses and a
// reference backend run on the same batches; a random share (`freq`) of the
// batches is doubled and compared, and the outcome logged (mode `check`,
// `display` or `histo`). Children of the options name the working and the
// reference sub-backend (default "opencl" and "eigen").
//
// Mode `check` compares Q, D and M as the value and the 1858 priors as the
// policy; mode `display` folds D and M into the value line too (a NaN
// difference shows as nan); the histogram holds the Q and policy differences.
//
// Threads: CreateComputation may be called from several threads at once (its
// draw holds the RandomSource lock); a compared computation runs both
// evaluations and the comparison on the thread that calls Evaluate.
std::unique_ptr<Network> CreateCheckBackend(
    const std::shared_ptr<const NetworkDescription>& network, const OptionsDict& options);

}  // namespace vantal
