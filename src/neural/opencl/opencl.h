#pragma once

// The OpenCL device state of one network: the device chosen by score (or by
// the option "gpu"), a context for it, and the backend's whole program built
// with the matrix-product tile sizes that the tuner found for this network.
//
// Threads: Initialize runs once, on the thread that builds the network;
// afterwards the context is read-only and may be read by any thread (the
// OpenCL objects are thread-safe for that use).
//
// Errors: every failure is an Exception, except failing OpenCL calls, which
// throw cl::Error (the call's name and status); the backend's entry points
// turn those into Exception (ClErrorText).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "neural/opencl/cl_headers.h"
#include "neural/opencl/opencltuner.h"

namespace vantal::opencl {

// The backend's options, read once when the network is built.
struct OpenCLParams {
  int gpu = -1;                  // running index of the device to use; -1: the best score
  bool tune_only = false;        // end the process after a tuning run stored its result
  bool force_tune = false;       // tune even when the tuning file has a matching line
  bool tune_exhaustive = false;  // search the larger parameter space
  int tune_batch_size = 16;      // the matrix product is tuned for 16 x this many tiles
  std::string tuner_file = "mirrenz_opencl_tuning";  // the tuning file's path
  // The tuner's search space; empty: the default or the exhaustive one.
  TunerSpace tuner_space;
};

// An information text of a platform or device without the terminating zero
// that OpenCL gives with it and the wrapper keeps.
std::string InfoText(std::string text);

// "OpenCL error: <call> returned <status> (<status name>)" for a failing call.
std::string ClErrorText(const cl::Error& error);

// The number in a platform's version text ("OpenCL 1.2 vendor words" gives
// 1.2): the first word dropped, a float read from the rest; 0 when none.
float PlatformVersionNumber(const std::string& version_text);

// The device score: vendor points (lower-cased vendor text: 1000 for
// "advanced micro devices", 1000 for "amd", 1000 for "nvidia", 500 for
// "intel"), 100 for a GPU, plus 10 x the platform's version number,
// truncated toward zero.
int DeviceScore(const std::string& vendor, cl_device_type type, float platform_version);

// Reports every platform and device with its score and returns the chosen
// one: the device whose running index (across all platforms) is `gpu`, else
// the first of the highest score above 0. Throws Exception "No suitable
// OpenCL device found." when none qualifies; a failing platform query
// throws cl::Error after reporting "OpenCL: <call>".
cl::Device SelectOpenCLDevice(int gpu);

// The batched matrix product's tile sizes, as the built program has them.
struct SgemmTiles {
  size_t mwg = 0, nwg = 0, kwg = 0, vwm = 0, vwn = 0, mdimc = 0, ndimc = 0;
};

class OpenCLContext {
 public:
  // Chooses the device, creates the context, obtains the tuning for the
  // product m = k = channels, n = 16 x tune_batch_size (tuning when the
  // tuning file has none) and builds the program. Reports every step on
  // standard error and in the log. With tune_only, a tuning run ends the
  // process (status 0) after storing its result.
  void Initialize(int channels, const OpenCLParams& params);

  // Sets the seven tile sizes from a defines text ("-DMWG=16 -DNWG=..."). A
  // token without "=", a value that is not a number, or a missing size is
  // reported and throws Exception.
  void ProcessTunerString(const std::string& defines);

  // MWG, NWG, KWG, VWM, VWN, MDIMC, NDIMC, in that order.
  std::vector<size_t> GetSgemmTuners() const;

  const cl::Device& device() const { return device_; }
  const cl::Context& context() const { return context_; }
  const cl::Program& program() const { return program_; }
  const std::string& build_options() const { return build_options_; }
  const SgemmTiles& tiles() const { return tiles_; }
  size_t wavefront_size() const { return wavefront_size_; }
  size_t max_workgroup_size() const { return max_workgroup_size_; }
  const std::vector<size_t>& max_workgroup_dims() const { return max_workgroup_dims_; }
  bool initialised() const { return initialised_; }

 private:
  cl::Device device_;
  cl::Context context_;
  cl::Program program_;
  std::string build_options_;
  SgemmTiles tiles_;
  size_t wavefront_size_ = 0;
  size_t max_workgroup_size_ = 0;
  std::vector<size_t> max_workgroup_dims_;
  bool initialised_ = false;
};

}  // namespace vantal::opencl
