#pragma once

// The OpenCL tests run on the machine's real OpenCL implementation (PoCL
// here). Before the first OpenCL call of a test binary:
// - PoCL offers two devices (pthread, basic), so device choice can be tested;
// - its kernel cache lives in the build tree, not in the user's home, and is
//   shared by the test processes (each test runs in a process of its own, so
//   every one builds the program; the cache makes the later builds cheap).
// Tuning lines are written at run time for the live device (its name holds
// the host's processor model and clock), never taken from a fixture.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "common/test_util.h"
#include "fixtures/opencl_tiles.h"
#include "neural/opencl/opencl.h"
#include "neural/opencl/opencltuner.h"

namespace vantal::opencl::testing {

inline const bool kOpenCLTestEnvironment = [] {
  ::setenv("POCL_DEVICES", "pthread basic", 0);
  ::setenv("POCL_CACHE_DIR", ZQ4_BUILD_DIR "/tests/pocl-cache", 0);
  return true;
}();

// The portable tiles (k_ceil(x) = m_ceil(x) for every x).
inline TunerConfig SmallTiles() { return PortableSgemmTiles(); }

// The configuration on which the transformed-input buffer's first sizing
// fell short: KWG 32 pads 112 input planes to 128 while MWG 16 keeps 112.
inline TunerConfig WideKTiles() {
  TunerConfig c = SmallTiles();
  c["KWG"] = 32;
  return c;
}

// Local memory and vectors: both tiles staged, vector widths 4.
inline TunerConfig StagedVectorTiles() {
  return {{"KWG", 32},   {"KWI", 2},    {"MDIMA", 16}, {"MDIMC", 16}, {"MWG", 64},
          {"NDIMB", 16}, {"NDIMC", 16}, {"NWG", 64},   {"SA", 1},     {"SB", 1},
          {"STRM", 0},   {"STRN", 0},   {"VWM", 4},    {"VWN", 4}};
}

// The device that the backend chooses with `gpu`, its start-up lines kept
// off the test output.
inline cl::Device ChosenDevice(int gpu = -1) {
  ::testing::internal::CaptureStderr();
  cl::Device device;
  try {
    device = SelectOpenCLDevice(gpu);
  } catch (...) {
    ::testing::internal::GetCapturedStderr();
    throw;
  }
  ::testing::internal::GetCapturedStderr();
  return device;
}

// Appends the tuning line for the product the backend tunes for a network
// of `channels` filters and this tuning batch size, on the chosen device.
inline void AppendTuningLine(const std::string& path, int channels, int tune_batch_size,
                             const TunerConfig& config, int gpu = -1) {
  std::string content = ReadFile(path);
  content += TuningLine(channels, 16 * tune_batch_size, channels, TunerConfigDefines(config),
                        DeviceTuningName(ChosenDevice(gpu))) +
             "\n";
  WriteFile(path, content);
}

// An initialised context with the given tiles (one per channel count, batch
// size and configuration, shared by the tests of one process), built
// through a tuning file that holds exactly that configuration.
inline const OpenCLContext& SharedContext(const TunerConfig& config = SmallTiles(),
                                          int channels = 64, int tune_batch_size = 4) {
  static std::mutex mutex;
  static std::map<std::tuple<TunerConfig, int, int>, std::unique_ptr<OpenCLContext>> contexts;
  static ScratchDir dir;
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = contexts[{config, channels, tune_batch_size}];
  if (!slot) {
    OpenCLParams params;
    params.tuner_file = dir / ("tuning-" + std::to_string(contexts.size()));
    params.tune_batch_size = tune_batch_size;
    AppendTuningLine(params.tuner_file, channels, tune_batch_size, config);
    auto context = std::make_unique<OpenCLContext>();
    ::testing::internal::CaptureStderr();
    try {
      context->Initialize(channels, params);
    } catch (...) {
      ::testing::internal::GetCapturedStderr();
      throw;
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Loaded existing SGEMM tuning"), std::string::npos) << log;
    slot = std::move(context);
  }
  return *slot;
}

}  // namespace vantal::opencl::testing
