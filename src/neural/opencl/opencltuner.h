#pragma once

// The tuner of the batched matrix product XgemmBatched and the tuning file
// that keeps its results, one line per device and product size:
//   0;XgemmBatched;<m>;<n>;<k>;16;<defines>;<device tuning name>
// The defines field is TunerConfigDefines of the chosen configuration (it
// begins with a blank). Lines are read as their LF form (a CR before the line
// break is dropped). A line is outside input: a damaged one (wrong field
// count, defines that do not parse, or a configuration the tuner could not
// have chosen for this device) is ignored with a log line, never trusted.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "neural/opencl/cl_headers.h"

namespace vantal::opencl {

class OpenCLContext;
struct OpenCLParams;

// One tuning parameter and its candidate values.
struct TunerParameter {
  std::string name;
  std::vector<int> values;
};
// The parameters in search order (the first varies fastest).
using TunerSpace = std::vector<TunerParameter>;
// One combination, ordered by name (KWG, KWI, MDIMA, MDIMC, MWG, ...).
using TunerConfig = std::map<std::string, int>;

// The fourteen parameters of the default search (578 valid combinations) or
// of the exhaustive one (83232).
TunerSpace DefaultTunerSpace(bool exhaustive);
// The number of combinations of a space.
size_t TunerSpaceSize(const TunerSpace& space);
// Combination `index` as a mixed-radix number, the first parameter fastest.
TunerConfig TunerConfigFromIndex(const TunerSpace& space, size_t index);
// " -DKWG=32 -DKWI=2 ..." (a leading blank before every define).
std::string TunerConfigDefines(const TunerConfig& config);
// "KWG=32 KWI=2 ..." (single blanks, none at the end).
std::string TunerConfigText(const TunerConfig& config);
// The configuration a defines text names, when it is exactly the fourteen
// parameters ("-DNAME=<decimal>" tokens separated by white space) with
// values the kernel can run (vector widths 1, 2, 4, 8 or 16; switches 0 or
// 1; every tile divisible as IsValidConfig's first six rules ask; KWI
// dividing KWG). nullopt otherwise.
std::optional<TunerConfig> ParseTunerDefines(const std::string& defines);
// The tuner's validity filter: divisibility of the tiles by the work-group
// and vector sizes, and outside the exhaustive search MDIMC = MDIMA,
// NDIMC = NDIMB and SA = SB. Needs every one of the fourteen names.
bool IsValidConfig(const TunerConfig& config, bool exhaustive);

// What a device offers XgemmBatched: a configuration needs MDIMC x NDIMC
// work-items per group (MDIMC in dimension 0, NDIMC in dimension 1) and
// SgemmLocalMemory bytes of local memory.
struct SgemmDeviceLimits {
  uint64_t local_memory = 0;           // bytes, CL_DEVICE_LOCAL_MEM_SIZE
  size_t max_workgroup_size = 0;       // CL_DEVICE_MAX_WORK_GROUP_SIZE
  std::vector<size_t> max_item_sizes;  // per dimension, CL_DEVICE_MAX_WORK_ITEM_SIZES
};
SgemmDeviceLimits DeviceLimitsOf(const cl::Device& device);
// The bytes of local memory XgemmBatched declares for a configuration: the
// A tile (KWG x MWG floats) with SA, else one vector of VWM floats; the B tile
// (KWG x NWG) with SB, else one vector of VWN. Needs every one of the
// fourteen names.
uint64_t SgemmLocalMemory(const TunerConfig& config);
// Whether a device with these limits can run the configuration. A launch
// past the local memory is not an error on every implementation (PoCL
// aborts the process), so nothing may build or run a configuration that
// fails this.
bool FitsDevice(const TunerConfig& config, const SgemmDeviceLimits& limits);
// Whether the tuner could have chosen the configuration on such a device:
// every value a candidate of the default or of the exhaustive space, valid
// in that space (IsValidConfig), and FitsDevice. Tuning lines are held to
// this.
bool IsTunerChoice(const TunerConfig& config, const SgemmDeviceLimits& limits);

// Whether a product computed on the device (16 matrices of n_ceil columns of
// m_ceil, padded) is the reference product (16 of n columns of m): every
// element finite and within 1e-2 x (1 + |reference|), and the mean squared
// error below 1e-4. The tuner keeps only configurations that pass.
bool SgemmResultMatches(const std::vector<float>& reference, const std::vector<float>& device,
                        size_t m, size_t n, size_t m_ceil, size_t n_ceil);

// "OpenCL: <vendor> <name> @ <max clock>MHz", the texts as the device gives them.
std::string DeviceTuningName(const cl::Device& device);
// The defines field of a tuning-file line for this product size and device
// name, or "" when the line does not match (eight ";"-separated fields, a
// separator at the very end adding none; exact text comparisons).
std::string MatchTuningLine(const std::string& line, int m, int n, int k,
                            const std::string& device_name);
// The tuning line for a product size, defines text and device name.
std::string TuningLine(int m, int n, int k, const std::string& defines,
                       const std::string& device_name);

// Lives only while the network's context is initialised.
class SgemmTuner {
 public:
  SgemmTuner(const OpenCLContext& context, const OpenCLParams& params);

  // The defines text for the product m x n x k: the tuning file's first
  // usable matching line (unless force_tune), else a tuning run whose result
  // is stored. With tune_only a tuning run ends the process with status 0.
  // n is 16 x the tuning batch size.
  std::string LoadSgemmTuners(int m, int n, int k);
  // The defines of the fastest configuration whose results are correct
  // (SgemmResultMatches in every run); configurations the device cannot run
  // (FitsDevice) are never built. Throws Exception "Tuner failed to find
  // working configuration." when none is.
  std::string TuneSgemm(int m, int n, int k);
  // Replaces the tuning file (through a temporary file and a rename, under a
  // lock beside it, so a crash or a second process loses no line): every old
  // line except those for this size and device, then the new line. A file
  // that cannot be written is reported; the caller still gets its result.
  void StoreSgemmTuners(int m, int n, int k, const std::string& defines);

 private:
  const OpenCLContext& context_;
  const OpenCLParams& params_;
  cl::Context cl_context_;
  cl::Device device_;
};

}  // namespace vantal::opencl
