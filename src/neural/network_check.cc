/*
 * Runs a random share of the batches on two networks and logs how far their outputs lie apart,
 * while callers read only the working network's results. CheckNetwork reads the options, builds
 * both networks and decides per computation whether to return a CheckComputation or the working
 * network's own. A CheckComputation pushes each position to both sides, evaluates them one after
 * the other and hands them to the batch function for the mode. A mismatch is only logged and
 * changes no result. The settings are written during construction, then shared by pointer.
 */
#include "neural/network_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "neural/factory.h"
#include "neural/network.h"
#include "neural/subbackends.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/optionsdict.h"
#include "utils/random.h"
#include "utils/text.h"

namespace vantal {
namespace {

std::string Scientific(double value) { return FormatNumber("%.1e", value); }

// Largest absolute and relative differences; a NaN difference sticks, so a
// broken output never shows as a small error.
struct MaxError {
  double absolute = 0;
  double relative = 0;

  static void Keep(double* maximum, double value) {
    if (std::isnan(*maximum)) return;
    // NaN > x is false, so without the isnan test a NaN difference would be dropped here.
    if (std::isnan(value) || value > *maximum) *maximum = value;
  }
  void Add(double w, double r) {
    const double a = std::fabs(w - r);
    const double m = std::max(std::fabs(w), std::fabs(r));
    Keep(&absolute, a);
    // Two zeros would give 0 / 0, a NaN that then stuck, so they count as no relative error.
    // Otherwise 0.5 against 0.4 gives 0.1 / 0.5 = 0.2.
    Keep(&relative, m == 0 ? 0 : a / m);
  }
  std::string Text(const char* label) const {
    return std::string(label) + ": absolute: " + Scientific(absolute) +
           ", relative: " + Scientific(relative) + ".";
  }
};

bool ValuesPass(const NetworkComputation& w, const NetworkComputation& r, int i,
                const CheckParameters& p) {
  return WithinTolerance(w.QValue(i), r.QValue(i), p) &&
         WithinTolerance(w.DValue(i), r.DValue(i), p) &&
         WithinTolerance(w.MValue(i), r.MValue(i), p);
}

// Value and policy are scanned separately, each stopping after the first sample that fails, so the
// message can tell which of the two is off.
void CheckBatch(const NetworkComputation& w, const NetworkComputation& r,
                const CheckParameters& p) {
  const int n = w.InputCount();
  bool values_ok = true;
  for (int i = 0; i < n && values_ok; ++i) values_ok = ValuesPass(w, r, i, p);
  bool policy_ok = true;
  for (int i = 0; i < n && policy_ok; ++i) {
    for (int k = 0; k < kPolicySize; ++k) {
      if (!WithinTolerance(w.PValue(i, k), r.PValue(i, k), p)) policy_ok = false;
    }
  }
  const std::string batch = " for a batch of " + std::to_string(n);
  if (values_ok && policy_ok) {
    CERR << "Check passed" << batch << ".";
  } else if (policy_ok) {
    CERR << "*** ERROR check failed" << batch << " value incorrect (but policy ok).";
  } else if (values_ok) {
    CERR << "*** ERROR check failed" << batch << " policy incorrect (but value ok).";
  } else {
    CERR << "*** ERROR check failed" << batch << " both value and policy incorrect.";
  }
}

// The absolute and the relative maximum are kept independently, so the two numbers on a line may
// come from different samples or outputs.
void DisplayBatch(const NetworkComputation& w, const NetworkComputation& r) {
  const int n = w.InputCount();
  MaxError value, policy;
  for (int i = 0; i < n; ++i) {
    value.Add(w.QValue(i), r.QValue(i));
    value.Add(w.DValue(i), r.DValue(i));
    value.Add(w.MValue(i), r.MValue(i));
  }
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < kPolicySize; ++k) policy.Add(w.PValue(i, k), r.PValue(i, k));
  }
  CERR << "maximum error for a batch of " << n << ":";
  CERR << value.Text("  value");
  CERR << policy.Text("  policy");
}

// The histogram is new for each batch. A sample adds one Q difference and kPolicySize policy
// differences, so the policy dominates the shares.
void HistogramBatch(const NetworkComputation& w, const NetworkComputation& r) {
  const int n = w.InputCount();
  LogScaleHistogram histogram;
  for (int i = 0; i < n; ++i) {
    histogram.Add(std::fabs(r.QValue(i) - w.QValue(i)));
    for (int k = 0; k < kPolicySize; ++k) {
      histogram.Add(std::fabs(r.PValue(i, k) - w.PValue(i, k)));
    }
  }
  CERR << "Absolute error histogram for a batch of " << n;
  histogram.Print();
}

class CheckComputation final : public NetworkComputation {
 public:
  CheckComputation(const CheckParameters* parameters, std::unique_ptr<NetworkComputation> working,
                   std::unique_ptr<NetworkComputation> reference)
      : parameters_(parameters), working_(std::move(working)), reference_(std::move(reference)) {}

  ~CheckComputation() override { reference_.reset(); }

  void PushInput(EncodedPlanes&& input) override {
    // Each computation takes over its input, so one side needs a copy. Pushing to both here keeps
    // the sample numbers equal, which the comparison relies on.
    working_->PushInput(CopyEncodedPlanes(input));
    reference_->PushInput(std::move(input));
  }

  // Both sides must be evaluated before the comparison reads them. An exception from either one
  // leaves this method and skips the comparison.
  void Evaluate() override {
    working_->Evaluate();
    reference_->Evaluate();
    switch (parameters_->mode) {
      case CheckParameters::kDisplay:
        DisplayBatch(*working_, *reference_);
        break;
      case CheckParameters::kHistogram:
        HistogramBatch(*working_, *reference_);
        break;
      default:
        CheckBatch(*working_, *reference_, *parameters_);
    }
  }

  int InputCount() const override { return working_->InputCount(); }
  float QValue(int sample) const override { return working_->QValue(sample); }
  float DValue(int sample) const override { return working_->DValue(sample); }
  float PValue(int sample, int move_index) const override {
    return working_->PValue(sample, move_index);
  }
  float MValue(int sample) const override { return working_->MValue(sample); }

 private:
  // Points into the CheckNetwork that made this computation, which therefore must outlive it.
  const CheckParameters* parameters_;
  std::unique_ptr<NetworkComputation> working_;
  std::unique_ptr<NetworkComputation> reference_;
};

// A tolerance must be a number, 0 or more.
double ReadTolerance(const OptionsDict& options, const char* key, float default_value) {
  const double value = options.GetFloatOr(key, default_value);
  // The negated form also catches NaN, for which value < 0 would be false.
  if (!(value >= 0)) {
    throw Exception(std::string("Backend check: ") + key + "=" + FormatNumber("%g", value) +
                    " is not a tolerance (it must be 0 or more).");
  }
  return value;
}

class CheckNetwork final : public Network {
 public:
  CheckNetwork(const std::shared_ptr<const NetworkDescription>& network,
               const OptionsDict& options) {
    const std::string mode = options.GetStringOr("mode", "check");
    // A string other than these three leaves the default, kCheck.
    if (mode == "check") {
      parameters_.mode = CheckParameters::kCheck;
    } else if (mode == "histo") {
      parameters_.mode = CheckParameters::kHistogram;
    } else if (mode == "display") {
      parameters_.mode = CheckParameters::kDisplay;
    }
    parameters_.absolute_tolerance = ReadTolerance(options, "atol", 1e-5f);
    parameters_.relative_tolerance = ReadTolerance(options, "rtol", 1e-4f);

    // The first two children, else the fixed defaults with no options.
    const OptionsDict empty;
    // Both defaults point to `empty`, so it must live until the CreateSubBackend calls are done.
    SubBackend working{"opencl", &empty};
    SubBackend reference{"eigen", &empty};
    const std::vector<std::string> children = options.SubdictNames();
    if (children.size() > 2) CERR << "Warning, cannot check more than two backends";
    // A single child replaces only the working backend, which is then compared with eigen.
    if (children.size() >= 1) working = {children[0], &options.FindSubdict(children[0])};
    if (children.size() >= 2) reference = {children[1], &options.FindSubdict(children[1])};
    CERR << "Working backend set to " << SubBackendName(working) << ".";
    CERR << "Reference backend set to " << SubBackendName(reference) << ".";

    working_ = CreateSubBackend(working, network, nullptr);
    reference_ = CreateSubBackend(reference, network, working_.get());
    // Callers encode their inputs by these capabilities, so they are those of the network whose
    // results are read.
    capabilities_ = working_->Capabilities();

    parameters_.check_frequency = options.GetFloatOr("freq", 0.2f);
    switch (parameters_.mode) {
      case CheckParameters::kCheck:
        CERR << "Check mode: check only with relative tolerance "
             << Scientific(parameters_.relative_tolerance) << ", absolute tolerance "
             << Scientific(parameters_.absolute_tolerance) << ".";
        break;
      case CheckParameters::kDisplay:
        CERR << "Check mode: error display.";
        break;
      default:
        CERR << "Check mode: histogram.";
    }
    // Rounded to whole percent: 0.2 is logged as 20%, 0.004 as 0%.
    CERR << "Check rate: " << FormatNumber("%.0f", parameters_.check_frequency * 100) << "%.";
  }

  ~CheckNetwork() override {
    // The reference network was created with a pointer to the working one, so it is destroyed
    // first.
    reference_.reset();
    working_.reset();
  }

  const BackendCapabilities& Capabilities() const override { return capabilities_; }

  std::unique_ptr<NetworkComputation> CreateComputation() override {
    // One draw per computation, made before any position is pushed, so the share counts batches
    // and not positions. With 0.2, a draw of 0.15 is compared and one of 0.7 is not.
    const double u = RandomSource::Instance().UniformDouble(1);
    if (u < parameters_.check_frequency) {
      return std::make_unique<CheckComputation>(&parameters_, working_->CreateComputation(),
                                                reference_->CreateComputation());
    }
    return working_->CreateComputation();
  }

 private:
  CheckParameters parameters_;
  std::unique_ptr<Network> working_;
  std::unique_ptr<Network> reference_;
  BackendCapabilities capabilities_;
};

const BackendRegistration kCheckRegistration("check", CreateCheckBackend, -800);

}  // namespace

bool WithinTolerance(double working, double reference, const CheckParameters& parameters) {
  const double difference = std::fabs(working - reference);
  const double scale = std::max(std::fabs(working), std::fabs(reference));
  // Written so that any NaN makes the comparison false.
  return difference <=
         std::max(parameters.absolute_tolerance, parameters.relative_tolerance * scale);
}

int LogScaleHistogram::BucketOf(double x) {
  // Zero, infinities and NaN must be sorted out before the logarithm, because converting an
  // infinite or NaN position to int is undefined.
  if (x <= 0) return 0;
  if (std::isinf(x) || std::isnan(x)) return kBuckets - 1;
  // The .5 puts whole powers of ten mid-bucket, away from rounding in log10: 1e-15 gives 2.5 and
  // bucket 4, 1e-5 gives 52.5 and bucket 54.
  const double position = (std::log10(x) - kMinExponent) * kBucketsPerDecade + 2.5;
  const int j = static_cast<int>(std::floor(position));
  if (j < 0) return 0;
  // Scale buckets are 2 .. 86; 1 and 87 stay empty as gaps beside the two outer columns.
  if (j < kScaleBuckets) return j + 2;
  return kBuckets - 1;
}

void LogScaleHistogram::Add(double x) {
  const int bucket = BucketOf(x);
  counts_[bucket] += 1;
  total_ += 1;
  largest_count_ = std::max(largest_count_, counts_[bucket]);
}

std::string LogScaleHistogram::Format() const {
  std::string out;
  // The margin leaves a blank row or so above the highest bar. With no samples this is 0 / 0, a
  // NaN that skips no row, and the chart is blank.
  const double top = largest_count_ / total_ + 0.02;
  for (int i = 0; i < 100; ++i) {
    const double y = 1.0 - i * 0.01;
    if (y > top) continue;
    out += i % 5 == 0 ? FormatNumber("%5.2g", y) + " +" : "      |";
    for (int b = 0; b < kBuckets; ++b) {
      // The threshold is y - 0.01, so a share of 0.305 is filled from the 0.31 row down, and in
      // the bottom row every bucket that is not empty shows.
      out += counts_[b] / total_ > (99 - i) * 0.01 ? '#' : ' ';
    }
    out += i % 5 == 0 ? "+\n" : "|\n";
  }
  out += "      +";
  // The ticks fall on buckets 4, 9, 14 and so on, the buckets of the whole powers of ten.
  for (int g = 0; g <= kDecades; ++g) {
    const int width = g == 0 ? 5 : kBucketsPerDecade;
    out += std::string(width - 1, '-') + "+";
  }
  out += "\n   -inf";
  for (int g = 0; g < kDecades; ++g) {
    const int width = g == 0 ? 5 : kBucketsPerDecade;
    char buffer[32];
    // Right-aligned, so that each exponent ends under its tick.
    std::snprintf(buffer, sizeof(buffer), "%*g", width - 1, static_cast<double>(kMinExponent + g));
    out += std::string(" ") + buffer;
  }
  char inf[32];
  std::snprintf(inf, sizeof(inf), "%*s", kBucketsPerDecade - 2, "+inf");
  out += std::string("  ") + inf + " \n";
  return out;
}

void LogScaleHistogram::Print() const {
  const std::string text = Format();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Throws Exception when atol or rtol is negative or NaN; errors from creating either sub-backend
// pass through as well.
std::unique_ptr<Network> CreateCheckBackend(
    const std::shared_ptr<const NetworkDescription>& network, const OptionsDict& options) {
  return std::make_unique<CheckNetwork>(network, options);
}

}  // namespace vantal
