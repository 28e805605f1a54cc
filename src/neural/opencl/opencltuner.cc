/*
 * Finds compile-time tile settings for the OpenCL matrix product by timing candidates on the
 * device, and remembers the winner in a text file. LoadSgemmTuners is the entry point: it scans
 * the file for a line of the same product size and device, checks its settings again, and
 * otherwise tunes and stores. Tuning enumerates a parameter space, drops combinations that break
 * the tile rules or the device limits, builds the kernel for each of the rest, and compares its
 * product with one computed on the CPU. A setting travels as a text of -D options, which is at
 * once compiler input, file field and return value, so the code that writes it and the parser must
 * agree.
 */
#include "neural/opencl/opencltuner.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>

#include "neural/opencl/kernel_sources.h"
#include "neural/opencl/opencl.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/platform.h"
#include "utils/text.h"

namespace vantal::opencl {
namespace {

constexpr int kBatchedMatrices = 16;
constexpr float kMaxError = 1e-4f;         // mean squared error over the product
constexpr float kMaxElementError = 1e-2f;  // per element, times 1 + |reference|
// Run times are summed over these runs and each run's product is checked, so a configuration that
// is right only some of the time loses.
constexpr int kRunsPerConfig = 4;

// The complete set of names: IsValidConfig demands all of them before it looks any up, and
// ParseTunerDefines accepts no others. A new parameter must be added here as well as to the
// spaces.
const char* const kParameterNames[] = {"KWG", "KWI", "MDIMA", "MDIMC", "MWG",  "NDIMB", "NDIMC",
                                       "NWG", "SA",  "SB",    "STRM",  "STRN", "VWM",   "VWN"};

// Rounds x up to a multiple of q, which must not be 0: x = 100, q = 32 gives 131 / 32 * 32 = 128,
// while 128 stays 128.
size_t CeilMultiple(size_t x, size_t q) { return (x + q - 1) / q * q; }

// Smallest power of two not below x: 64 stays 64, 65 gives 128, and 0 gives 1.
size_t NextPowerOfTwo(size_t x) {
  size_t p = 1;
  while (p < x) p *= 2;
  return p;
}

// Fields of a well-formed tuning line; nullopt for a damaged one.
struct TuningLineFields {
  // The sizes stay text because MatchTuningLine compares them with std::to_string; "064" therefore
  // does not match 64.
  std::string m, n, k, defines, device;
};

// One or more decimal digits and nothing else.
bool IsDecimal(const std::string& s) {
  // The empty test is needed because all_of is true for an empty range. A sign or a space fails.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the shape of a line only; whether the defines make sense is left to ParseTunerDefines.
// Dropping one empty last field means a closing separator is tolerated, but a line with an empty
// device name shrinks to seven fields and is rejected.
std::optional<TuningLineFields> ParseTuningLine(const std::string& line) {
  std::vector<std::string> fields = SplitOn(line, ";");
  if (fields.back().empty()) fields.pop_back();  // a separator at the very end adds no field
  if (fields.size() != 8 || fields[0] != "0" || fields[1] != "XgemmBatched" ||
      !IsDecimal(fields[2]) || !IsDecimal(fields[3]) || !IsDecimal(fields[4]) ||
      fields[5] != "16") {
    return std::nullopt;
  }
  return TuningLineFields{fields[2], fields[3], fields[4], fields[6], fields[7]};
}

// Test matrices: 16 matrices of padded_rows rows of padded_cols floats,
// ((r ^ c) + b - 50) % 100 * 0.01 inside rows x cols, 0 in the padding.
std::vector<float> FillTestMatrix(size_t cols, size_t rows, size_t padded_cols,
                                  size_t padded_rows) {
  std::vector<float> m(kBatchedMatrices * padded_rows * padded_cols, 0.0f);
  for (int b = 0; b < kBatchedMatrices; ++b) {
    for (size_t r = 0; r < rows; ++r) {
      for (size_t c = 0; c < cols; ++c) {
        // Signed arithmetic is needed since the sum can be negative: r = 1, c = 2, b = 0 gives 3 -
        // 50 = -47, stored as -0.47. Values depend on r, c and b but not on the padding, so every
        // padded copy holds the same matrix and one reference product serves them all.
        const int64_t v = (static_cast<int64_t>(r ^ c) + b - 50) % 100;
        m[(b * padded_rows + r) * padded_cols + c] = static_cast<float>(v) * 0.01f;
      }
    }
  }
  return m;
}

// Plain triple loop over unpadded matrices. A(i, l) is at l * m + i, B(l, j) at l * n + j and the
// result C(i, j) at j * m + i within each matrix; SgemmResultMatches reads the reference in that
// order.
std::vector<float> SgemmReference(const std::vector<float>& a, const std::vector<float>& b,
                                  size_t m, size_t n, size_t k) {
  std::vector<float> c(kBatchedMatrices * m * n);
  for (int batch = 0; batch < kBatchedMatrices; ++batch) {
    for (size_t i = 0; i < m; ++i) {
      for (size_t j = 0; j < n; ++j) {
        float sum = 0.0f;
        for (size_t l = 0; l < k; ++l) {
          sum += a[batch * m * k + l * m + i] * b[batch * n * k + l * n + j];
        }
        c[batch * m * n + j * m + i] = sum;
      }
    }
  }
  return c;
}

// A line of the file as its LF form: a CR before the line break dropped.
std::string WithoutCarriageReturn(std::string line) {
  // std::getline strips only the line feed, so a carriage return would stay glued to the device
  // name, the last field, and the exact comparison would fail.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The fields of a tuning line before its defines.
std::string TuningLinePrefix(int m, int n, int k) {
  // Must stay in step with the fields ParseTuningLine insists on. StoreSgemmTuners also searches
  // for this text to find lines it replaces. For 64, 32, 128 it is "0;XgemmBatched;64;32;128;16;".
  return "0;XgemmBatched;" + std::to_string(m) + ";" + std::to_string(n) + ";" + std::to_string(k) +
         ";16;";
}

std::string Fixed1(double x) {
  std::ostringstream out;
  // Without std::fixed the precision would count significant digits, and large values would print
  // in exponent form.
  out << std::fixed << std::setprecision(1) << x;
  return out.str();
}

// Whether every value of the configuration is a candidate of the space.
bool HasCandidateValues(const TunerConfig& config, const TunerSpace& space) {
  // With equal sizes, finding every name of the space also proves that the configuration has no
  // extra one.
  if (config.size() != space.size()) return false;
  for (const TunerParameter& p : space) {
    const auto value = config.find(p.name);
    if (value == config.end() ||
        std::find(p.values.begin(), p.values.end(), value->second) == p.values.end()) {
      return false;
    }
  }
  return true;
}

}  // namespace

// List order matters to TunerConfigFromIndex, where the first parameter varies fastest.
// IsTunerChoice checks stored tunings against these lists too, so a stored value found in neither
// space is ignored and tuned again. The exhaustive space has 746496 combinations, the other 26244,
// before IsValidConfig thins them out.
TunerSpace DefaultTunerSpace(bool exhaustive) {
  if (exhaustive) {
    return {{"MWG", {16, 32, 64}},  {"NWG", {16, 32, 64}},  {"KWG", {16, 32}},
            {"MDIMC", {8, 16, 32}}, {"NDIMC", {8, 16, 32}}, {"MDIMA", {8, 16, 32}},
            {"NDIMB", {8, 16, 32}}, {"KWI", {2, 8}},        {"VWM", {1, 2, 4, 8}},
            {"VWN", {1, 2, 4, 8}},  {"STRM", {0, 1}},       {"STRN", {0, 1}},
            {"SA", {0, 1}},         {"SB", {0, 1}}};
  }
  // Each list is a subset of its exhaustive counterpart.
  return {{"MWG", {16, 32, 64}},  {"NWG", {16, 32, 64}},  {"KWG", {32}},
          {"MDIMC", {8, 16, 32}}, {"NDIMC", {8, 16, 32}}, {"MDIMA", {8, 16, 32}},
          {"NDIMB", {8, 16, 32}}, {"KWI", {2}},           {"VWM", {1, 2, 4}},
          {"VWN", {1, 2, 4}},     {"STRM", {0}},          {"STRN", {0}},
          {"SA", {0, 1}},         {"SB", {0, 1}}};
}

// A parameter without values makes the size 0, so the enumeration never reaches the remainder by
// zero in TunerConfigFromIndex. An empty space gives 1, the empty configuration, which
// IsValidConfig rejects.
size_t TunerSpaceSize(const TunerSpace& space) {
  size_t size = 1;
  for (const TunerParameter& p : space) size *= p.values.size();
  return size;
}

// Reads the index as a number with one digit per parameter, each in the base of its value count.
// In the default space index 5 gives 5 % 3 = 2, so MWG = 64, then 5 / 3 = 1, so NWG = 32, and the
// rest take their first value. Index must be below TunerSpaceSize, or combinations repeat.
TunerConfig TunerConfigFromIndex(const TunerSpace& space, size_t index) {
  TunerConfig config;
  for (const TunerParameter& p : space) {
    config[p.name] = p.values[index % p.values.size()];
    index /= p.values.size();
  }
  return config;
}

// Each define brings its own leading space, as in " -DKWG=32 -DKWI=2". ParseTunerDefines splits on
// whitespace and so reads the text back unchanged in meaning.
std::string TunerConfigDefines(const TunerConfig& config) {
  std::string text;
  for (const auto& [name, value] : config) text += " -D" + name + "=" + std::to_string(value);
  return text;
}

std::string TunerConfigText(const TunerConfig& config) {
  std::string text;
  for (const auto& [name, value] : config) {
    if (!text.empty()) text += " ";
    text += name + "=" + std::to_string(value);
  }
  return text;
}

// Applies the divisibility rules between tile sizes. With exhaustive set, the equalities at the
// end are not required, so more combinations pass.
bool IsValidConfig(const TunerConfig& config, bool exhaustive) {
  // A space handed in through the parameters may lack names; checking first keeps the at() calls
  // below from throwing.
  for (const char* name : kParameterNames) {
    if (!config.contains(name)) return false;
  }
  const int mwg = config.at("MWG"), nwg = config.at("NWG"), kwg = config.at("KWG");
  const int mdimc = config.at("MDIMC"), ndimc = config.at("NDIMC");
  const int mdima = config.at("MDIMA"), ndimb = config.at("NDIMB");
  const int vwm = config.at("VWM"), vwn = config.at("VWN");
  // These values are divisors below, so zero has to be ruled out before any division.
  if (mdimc <= 0 || ndimc <= 0 || mdima <= 0 || ndimb <= 0 || vwm <= 0 || vwn <= 0) return false;
  // The threads of one work group, MDIMC * NDIMC, shared out over MDIMA: 16 * 8 / 32 = 4, which
  // divides KWG = 32. The division truncates, so a large MDIMA can give 0, which must be rejected
  // before the remainders. ParseTunerDefines separately rejects an inexact division.
  const int kdima = mdimc * ndimc / mdima;
  const int kdimb = mdimc * ndimc / ndimb;
  if (kdima <= 0 || kdimb <= 0) return false;
  // A tile must split evenly over threads times vector width: MWG = 64 with MDIMC = 32 passes at
  // VWM = 2 (64 % 64) but fails at VWM = 4 (64 % 128 = 64).
  if (mwg % (mdimc * vwm) != 0) return false;
  if (nwg % (ndimc * vwn) != 0) return false;
  if (mwg % (mdima * vwm) != 0) return false;
  if (nwg % (ndimb * vwn) != 0) return false;
  if (kwg % kdima != 0) return false;
  if (kwg % kdimb != 0) return false;
  if (!exhaustive && (mdimc != mdima || ndimc != ndimb || config.at("SA") != config.at("SB"))) {
    return false;
  }
  return true;
}

// Strict on purpose of its use: LoadSgemmTuners hands on the stored text itself, not one rebuilt
// from the parsed values, so one unknown, repeated, missing or malformed token rejects the whole
// string.
std::optional<TunerConfig> ParseTunerDefines(const std::string& defines) {
  std::istringstream tokens(defines);
  std::string token;
  TunerConfig config;
  while (tokens >> token) {
    const size_t eq = token.find('=');
    if (token.rfind("-D", 0) != 0 || eq == std::string::npos) return std::nullopt;
    // For "-DMWG=64" eq is 5, so three characters from position 2 give "MWG". "-D=5" gives an
    // empty name, which fails the name lookup below.
    const std::string name = token.substr(2, eq - 2);
    const std::string digits = token.substr(eq + 1);
    // At most five digits: every real tile size is far smaller, and stoi cannot overflow.
    if (!IsDecimal(digits) || digits.size() > 5 ||
        std::find(std::begin(kParameterNames), std::end(kParameterNames), name) ==
            std::end(kParameterNames) ||
        config.contains(name)) {
      return std::nullopt;
    }
    config[name] = std::stoi(digits);
  }
  // Names are known and distinct by now, so an equal count means that the set is complete and at()
  // below cannot throw.
  if (config.size() != std::size(kParameterNames)) return std::nullopt;
  auto one_of = [&](const char* name, std::initializer_list<int> allowed) {
    return std::find(allowed.begin(), allowed.end(), config.at(name)) != allowed.end();
  };
  // IsValidConfig lets a zero tile through, as 0 % x is 0. KWI must also be nonzero here because
  // it is a divisor below.
  for (const char* name : {"MWG", "NWG", "KWG", "KWI"}) {
    if (config.at(name) <= 0) return std::nullopt;
  }
  const int threads = config.at("MDIMC") * config.at("NDIMC");
  if (!one_of("VWM", {1, 2, 4, 8, 16}) || !one_of("VWN", {1, 2, 4, 8, 16}) ||
      !one_of("STRM", {0, 1}) || !one_of("STRN", {0, 1}) || !one_of("SA", {0, 1}) ||
      !one_of("SB", {0, 1}) || !IsValidConfig(config, true) ||
      config.at("KWG") % config.at("KWI") != 0 || threads % config.at("MDIMA") != 0 ||
      threads % config.at("NDIMB") != 0) {
    return std::nullopt;
  }
  return config;
}

SgemmDeviceLimits DeviceLimitsOf(const cl::Device& device) {
  // Positional values: the order must follow the fields of SgemmDeviceLimits.
  return {device.getInfo<CL_DEVICE_LOCAL_MEM_SIZE>(),
          device.getInfo<CL_DEVICE_MAX_WORK_GROUP_SIZE>(),
          device.getInfo<CL_DEVICE_MAX_WORK_ITEM_SIZES>()};
}

// Bytes of local memory a work group is counted as needing. With SA = SB = 1, KWG = 32 and MWG =
// NWG = 64 that is (2048 + 2048) * 4 = 16384 bytes; with SA = SB = 0 and VWM = VWN = 4 just 32.
uint64_t SgemmLocalMemory(const TunerConfig& config) {
  auto value = [&](const char* name) { return static_cast<uint64_t>(config.at(name)); };
  const uint64_t a_floats = value("SA") == 1 ? value("KWG") * value("MWG") : value("VWM");
  const uint64_t b_floats = value("SB") == 1 ? value("KWG") * value("NWG") : value("VWN");
  return (a_floats + b_floats) * sizeof(float);
}

bool FitsDevice(const TunerConfig& config, const SgemmDeviceLimits& limits) {
  const auto mdimc = static_cast<size_t>(config.at("MDIMC"));
  const auto ndimc = static_cast<size_t>(config.at("NDIMC"));
  // The size test comes first because the next two conditions index the vector. MDIMC and NDIMC
  // are the local range TuneSgemm launches with, so 32 x 32 needs a work group limit of at least
  // 1024.
  return limits.max_item_sizes.size() >= 2 && mdimc <= limits.max_item_sizes[0] &&
         ndimc <= limits.max_item_sizes[1] && mdimc * ndimc <= limits.max_workgroup_size &&
         SgemmLocalMemory(config) <= limits.local_memory;
}

// Accepts a result of either tuning mode, whatever mode is set now. A tuning found in a custom
// space counts only if it also lies in one of the default spaces.
bool IsTunerChoice(const TunerConfig& config, const SgemmDeviceLimits& limits) {
  bool in_space = false;
  for (const bool exhaustive : {false, true}) {
    in_space = in_space || (HasCandidateValues(config, DefaultTunerSpace(exhaustive)) &&
                            IsValidConfig(config, exhaustive));
  }
  return in_space && FitsDevice(config, limits);
}

// Compares the m x n part only; the device result is stepped through with its padded sizes, so the
// padding may hold anything. The per-element test catches what the mean dilutes: with m = n = 64 a
// single error of 2 adds just 4 / 65536, about 0.00006, to the mean.
bool SgemmResultMatches(const std::vector<float>& reference, const std::vector<float>& device,
                        size_t m, size_t n, size_t m_ceil, size_t n_ceil) {
  float error = 0.0f;
  for (int b = 0; b < kBatchedMatrices; ++b) {
    for (size_t j = 0; j < n; ++j) {
      for (size_t i = 0; i < m; ++i) {
        const float expected = reference[b * n * m + j * m + i];
        const float actual = device[b * n_ceil * m_ceil + j * m_ceil + i];
        const float d = expected - actual;
        // Written so that a NaN fails too.
        if (!(std::abs(d) <= kMaxElementError * (1.0f + std::abs(expected)))) return false;
        error += d * d;
      }
    }
  }
  return error / static_cast<float>(kBatchedMatrices * n * m) < kMaxError;
}

// Key of a stored tuning. The reported clock is part of it, so a device that reports another
// frequency gets tuned anew.
std::string DeviceTuningName(const cl::Device& device) {
  return "OpenCL: " + InfoText(device.getInfo<CL_DEVICE_VENDOR>()) + " " +
         InfoText(device.getInfo<CL_DEVICE_NAME>()) + " @ " +
         std::to_string(device.getInfo<CL_DEVICE_MAX_CLOCK_FREQUENCY>()) + "MHz";
}

// An empty result stands for a damaged line, another size or another device alike; LoadSgemmTuners
// calls ParseTuningLine first to tell damage apart.
std::string MatchTuningLine(const std::string& line, int m, int n, int k,
                            const std::string& device_name) {
  const std::optional<TuningLineFields> fields = ParseTuningLine(line);
  if (!fields || fields->m != std::to_string(m) || fields->n != std::to_string(n) ||
      fields->k != std::to_string(k) || fields->device != device_name) {
    return "";
  }
  return fields->defines;
}

std::string TuningLine(int m, int n, int k, const std::string& defines,
                       const std::string& device_name) {
  return TuningLinePrefix(m, n, k) + defines + ";" + device_name;
}

SgemmTuner::SgemmTuner(const OpenCLContext& context, const OpenCLParams& params)
    : context_(context),
      params_(params),
      cl_context_(context.context()),
      device_(context.device()) {}

// Returns the defines of the first usable line, or tunes and appends a line. A missing file simply
// yields no lines. Unusable lines are logged and skipped, so a later one can still match.
std::string SgemmTuner::LoadSgemmTuners(int m, int n, int k) {
  // TuneSgemm converts the sizes to size_t, where a negative one would become huge.
  if (m <= 0 || n <= 0 || k <= 0) {
    throw Exception("The OpenCL tuner needs a positive product size, not " + std::to_string(m) +
                    " x " + std::to_string(n) + " x " + std::to_string(k) + ".");
  }
  const std::string device_name = DeviceTuningName(device_);
  if (!params_.force_tune) {
    const SgemmDeviceLimits limits = DeviceLimitsOf(device_);
    std::ifstream file(params_.tuner_file);
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
      ++number;
      line = WithoutCarriageReturn(std::move(line));
      if (line.empty()) continue;
      const std::string where = params_.tuner_file + " line " + std::to_string(number);
      if (!ParseTuningLine(line)) {
        CERR << "Ignoring damaged tuning line (" << where << "): " << line;
        continue;
      }
      const std::string defines = MatchTuningLine(line, m, n, k, device_name);
      if (defines.empty()) {
        LOGFILE << "Tuning line (" << where << ") is for another device or size: " << line;
        continue;
      }
      const std::optional<TunerConfig> config = ParseTunerDefines(defines);
      // Well-formed text is not enough: the values must also be ones the tuner could have chosen
      // and fit the limits the device reports now.
      if (!config || !IsTunerChoice(*config, limits)) {
        CERR << "Ignoring unusable SGEMM tuning (" << where << "):" << defines;
        continue;
      }
      CERR << "Loaded existing SGEMM tuning for batch size " << n / 16 << ".";
      return defines;
    }
  }
  const std::string defines = TuneSgemm(m, n, k);
  // Saved before the possible exit, which would otherwise lose the result. The exit is reached
  // after a tuning run, not when a stored line was loaded.
  StoreSgemmTuners(m, n, k, defines);
  if (params_.tune_only) std::exit(0);
  return defines;
}

// Times every valid configuration that fits the device and returns the defines of the fastest
// correct one; throws when none works.
std::string SgemmTuner::TuneSgemm(int m_int, int n_int, int k_int) {
  const size_t m = m_int, n = n_int, k = k_int;
  const TunerSpace space = params_.tuner_space.empty() ? DefaultTunerSpace(params_.tune_exhaustive)
                                                       : params_.tuner_space;
  const bool exhaustive = params_.tune_exhaustive;

  // The buffers are allocated once for all configurations, so they must hold the largest padding.
  // Default tiles are powers of two, at most 64 for MWG and NWG and 32 for KWG, so rounding up to
  // a tile never passes these sizes: m = 100 pads to at most 128. Raising a tile's maximum means
  // raising the 32 or 64 here.
  const size_t a_size = NextPowerOfTwo(std::max<size_t>(k, 32)) *
                        NextPowerOfTwo(std::max<size_t>(m, 64)) * kBatchedMatrices;
  const size_t b_size = NextPowerOfTwo(std::max<size_t>(k, 32)) *
                        NextPowerOfTwo(std::max<size_t>(n, 64)) * kBatchedMatrices;
  const size_t c_size = NextPowerOfTwo(std::max<size_t>(n, 64)) *
                        NextPowerOfTwo(std::max<size_t>(m, 64)) * kBatchedMatrices;
  // Floating-point operations of one launch: 16 matrices, with a multiplication and an addition
  // per inner step. Divided by nanoseconds this gives GFLOPS directly.
  const double work =
      32.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);

  // Unpadded at first, for the CPU reference; the loop below refills both vectors with padded
  // copies.
  std::vector<float> host_a = FillTestMatrix(k, m, k, m);
  std::vector<float> host_b = FillTestMatrix(n, k, n, k);
  const std::vector<float> reference = SgemmReference(host_a, host_b, m, n, k);
  std::vector<float> host_c(c_size);
  const SgemmDeviceLimits limits = DeviceLimitsOf(device_);
  cl::Buffer a_buffer(cl_context_, CL_MEM_READ_WRITE, a_size * sizeof(float));
  cl::Buffer b_buffer(cl_context_, CL_MEM_READ_WRITE, b_size * sizeof(float));
  cl::Buffer c_buffer(cl_context_, CL_MEM_READ_WRITE, c_size * sizeof(float));

  CERR << "Started OpenCL SGEMM tuner with batch size " << n / 16 << ".";
  std::vector<TunerConfig> valid;
  const size_t space_size = TunerSpaceSize(space);
  for (size_t i = 0; i < space_size; ++i) {
    TunerConfig config = TunerConfigFromIndex(space, i);
    if (IsValidConfig(config, exhaustive)) valid.push_back(std::move(config));
  }
  CERR << "Will try " << valid.size() << " valid configurations.";

  // Without the profiling flag, reading the event times below would fail.
  cl::CommandQueue queue(cl_context_, device_, CL_QUEUE_PROFILING_ENABLE);
  std::string best_defines;
  uint64_t best_time = 0;
  bool have_best = false;
  // Padded sizes are never 0, so the first configuration tried always uploads its matrices.
  size_t last_m = 0, last_n = 0, last_k = 0;
  for (size_t number = 1; number <= valid.size(); ++number) {
    const TunerConfig& config = valid[number - 1];
    if (!FitsDevice(config, limits)) continue;  // PoCL aborts on a launch past its local memory
    const std::string defines = TunerConfigDefines(config);
    cl::Program program(cl_context_, SgemmSource());
    try {
      program.build({device_}, (context_.build_options() + " " + defines).c_str());
    } catch (const cl::Error&) {
      // A build failure rules out this configuration, not the whole search.
      continue;
    }
    try {
      cl::Kernel kernel(program, "XgemmBatched");
      const size_t mwg = config.at("MWG"), nwg = config.at("NWG"), kwg = config.at("KWG");
      const size_t vwm = config.at("VWM"), vwn = config.at("VWN");
      const size_t mdimc = config.at("MDIMC"), ndimc = config.at("NDIMC");
      // Tile first, then vector width. IsValidConfig makes MWG a multiple of VWM and NWG of VWN,
      // so for m and n the second rounding changes nothing.
      const size_t m_ceil = CeilMultiple(CeilMultiple(m, mwg), vwm);
      const size_t n_ceil = CeilMultiple(CeilMultiple(n, nwg), vwn);
      const size_t k_ceil = CeilMultiple(CeilMultiple(k, kwg), vwm);
      if (m_ceil != last_m || n_ceil != last_n || k_ceil != last_k) {
        last_m = m_ceil;
        last_n = n_ceil;
        last_k = k_ceil;
        // Zero padding adds nothing to the sums, so the m x n part still equals the unpadded
        // reference.
        host_a = FillTestMatrix(k, m, k_ceil, m_ceil);
        host_b = FillTestMatrix(n, k, n_ceil, k_ceil);
        queue.enqueueWriteBuffer(a_buffer, CL_FALSE, 0, host_a.size() * sizeof(float),
                                 host_a.data());
        queue.enqueueWriteBuffer(b_buffer, CL_FALSE, 0, host_b.size() * sizeof(float),
                                 host_b.data());
        // The writes do not block, so they may still be reading host_a and host_b; they must end
        // before a later configuration replaces those vectors.
        queue.finish();
      }
      kernel.setArg(0, static_cast<int>(m_ceil));
      kernel.setArg(1, static_cast<int>(n_ceil));
      kernel.setArg(2, static_cast<int>(k_ceil));
      kernel.setArg(3, a_buffer);
      kernel.setArg(4, b_buffer);
      kernel.setArg(5, c_buffer);
      const cl::NDRange local(mdimc, ndimc, 1);
      // One work group per tile: m_ceil = 128 with MWG = 64 and MDIMC = 16 gives 32 work items,
      // two groups of 16. Padding to whole tiles makes the global range a multiple of the local
      // one, as the launch requires.
      const cl::NDRange global(m_ceil * mdimc / mwg, n_ceil * ndimc / nwg, kBatchedMatrices);
      // What the kernel leaves unwritten reads as NaN, never as the previous
      // configuration's product.
      queue.enqueueFillBuffer(c_buffer, std::numeric_limits<float>::quiet_NaN(), 0,
                              c_size * sizeof(float));

      float sum = 0.0f;
      bool correct = true;
      for (int run = 0; run < kRunsPerConfig; ++run) {
        cl::Event event;
        queue.enqueueNDRangeKernel(kernel, cl::NullRange, global, local, nullptr, &event);
        queue.finish();
        event.wait();
        queue.enqueueReadBuffer(c_buffer, CL_TRUE, 0, c_size * sizeof(float), host_c.data());
        queue.finish();
        correct = correct && SgemmResultMatches(reference, host_c, m, n, m_ceil, n_ceil);
        // Profiling times are in nanoseconds and cover the kernel's execution, not its wait in the
        // queue.
        sum += static_cast<float>(event.getProfilingInfo<CL_PROFILING_COMMAND_END>() -
                                  event.getProfilingInfo<CL_PROFILING_COMMAND_START>());
      }
      // best_time starts at 0, so have_best is what lets the first correct result in. On a tie the
      // earlier configuration stays. Since this follows all runs, an error in any of them leaves
      // the best unchanged.
      if (correct && (!have_best || sum < static_cast<float>(best_time))) {
        best_time = static_cast<uint64_t>(sum);
        have_best = true;
        best_defines = defines;
        const double per_run = sum / kRunsPerConfig;
        CERR << "(" << number << "/" << valid.size() << ") " << TunerConfigText(config) << " "
             << Fixed1(per_run * 0.001) << " us (" << Fixed1(work / per_run) << " GFLOPS)";
      }
    } catch (const cl::Error&) {
      continue;  // this configuration does not run here
    }
  }
  if (!have_best) {
    // Throwing here means LoadSgemmTuners does not reach the store, so the file stays as it was.
    CERR << "Failed to find a working configuration.\nCheck your OpenCL drivers.";
    throw Exception("Tuner failed to find working configuration.");
  }
  return best_defines;
}

// Rewrites the file with the other lines kept, damaged ones included, and the new line last.
void SgemmTuner::StoreSgemmTuners(int m, int n, int k, const std::string& defines) {
  const std::string device_name = DeviceTuningName(device_);
  const std::string prefix = TuningLinePrefix(m, n, k);
  // Read, merge and replace under one lock, so a second process tuning at
  // the same time keeps its line too (best effort: without the lock the
  // file is still replaced whole).
  const FileLock lock(params_.tuner_file + ".lock");
  std::string content;
  {
    std::ifstream file(params_.tuner_file);
    std::string line;
    while (std::getline(file, line)) {
      // Loading takes the first match, so an old line for this size and device must go or it would
      // win over the new one. Both texts may stand anywhere in the line, so a trailing carriage
      // return does not hide it.
      if (line.find(prefix) != std::string::npos && line.find(device_name) != std::string::npos) {
        continue;
      }
      // The added line break also completes a last line that had none, so the new entry starts on
      // its own line.
      content += line + "\n";
    }
  }
  content += TuningLine(m, n, k, defines, device_name) + "\n";
  // A failed save is only logged: the caller still gets the tuning for this run, and the next run
  // tunes again.
  if (!WriteFileReplacing(params_.tuner_file, content)) {
    CERR << "Could not save the tuning result.";
    CERR << "Do I have write permissions on " << params_.tuner_file << "?";
  }
}

}  // namespace vantal::opencl
