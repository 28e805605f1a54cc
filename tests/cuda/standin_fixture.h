#pragma once

// The test fixture of every emulation test: a fresh stand-in (one 7.5
// device unless the test installs another table) before each test, and after
// it no violation of device memory and no allocation left behind; and checks
// the tests of both GPU networks share.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cuda/network_fixture.h"
#include "cuda/standin/standin.h"
#include "neural/cuda/gpu_factory.h"

namespace vantal::cudnn_backend {

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cuda_standin::Reset();
    live_at_start_ = cuda_standin::LiveAllocations();
  }
  void TearDown() override {
    for (const std::string& v : cuda_standin::Violations()) ADD_FAILURE() << "device memory: " << v;
    EXPECT_EQ(cuda_standin::LiveAllocations(), live_at_start_) << "device allocations leaked";
  }

  // The test leaves `count` allocations behind on purpose.
  void ForgetLeaks(size_t count) { live_at_start_ += count; }

  // A table of devices: {name, memory, major, minor}.
  static void UseDevices(std::vector<cuda_standin::Device> devices) {
    cuda_standin::Config config;
    config.devices = std::move(devices);
    cuda_standin::Reset(config);
  }

  static cuda_standin::Device DeviceOf(int major, int minor, std::string name = "Emulated GPU") {
    cuda_standin::Device d;
    d.name = std::move(name);
    d.major = major;
    d.minor = minor;
    return d;
  }

 private:
  size_t live_at_start_ = 0;
};

// The refusals of a GPU family's factories, before any device memory is
// touched: no weights names the backend ("cuda", "cudnn", with "-fp16" for
// the half one), and the format fields are checked in the order network,
// policy, value, moves left, each message ending in `suffix`.
inline void ExpectFactoryRefusals(GpuCreator single, GpuCreator half, const std::string& name,
                                  const std::string& suffix,
                                  const std::shared_ptr<const NetworkDescription>& working) {
  OptionsDict options;
  EXPECT_EQ(BuildCapturing([&] { return single(nullptr, options); }).error,
            "The " + name + " backend requires a network file.");
  EXPECT_EQ(BuildCapturing([&] { return half(nullptr, options); }).error,
            "The " + name + "-fp16 backend requires a network file.");
  struct Case {
    int network, policy, value, mlh;
    std::string error;
  } cases[] = {
      {2, 2, 2, 1, "Network format 2" + suffix},
      {4, 0, 3, 2, "Policy format 0" + suffix},
      {3, 1, 3, 0, "Value format 3" + suffix},
      {4, 2, 2, 2, "Movest left head format 2" + suffix},
  };
  for (const Case& c : cases) {
    NetworkFormatFlags format = working->format();
    format.network = c.network;
    format.policy = c.policy;
    format.value = c.value;
    format.moves_left = c.mlh;
    const auto network = NetworkDescription::FromWeights(working->weights(), format);
    EXPECT_EQ(BuildCapturing([&] { return single(network, options); }).error, c.error);
  }
  EXPECT_EQ(cuda_standin::CallCount("cudaMalloc"), 0);
}

// A library call made to fail, and how the error it causes begins.
struct FaultCase {
  const char* function;
  int status;
  std::string error_start;
};

// For each case, the function's first, second, ... call fails in turn while
// `build` runs, until a build gets through: every refused build names the
// error and leaves no allocation or library object behind (the engine
// retries the load at every go). Adds to `refusals` per function.
inline void ExpectCleanRefusals(const std::vector<FaultCase>& cases,
                                const std::function<Built()>& build,
                                std::map<std::string, int>& refusals) {
  for (const FaultCase& c : cases) {
    for (int nth = 1;; ++nth) {
      cuda_standin::Reset();
      cuda_standin::FailCall(c.function, nth, c.status);
      const Built built = build();
      if (!built.network) {
        EXPECT_EQ(built.error.rfind(c.error_start, 0), 0u) << c.function << ": " << built.error;
        EXPECT_EQ(cuda_standin::LiveAllocations(), 0u) << c.function << " call " << nth;
        ++refusals[c.function];
        continue;
      }
      EXPECT_LE(nth, 2000) << c.function;
      break;  // the nth call came after construction: every earlier one was tried
    }
  }
}

}  // namespace vantal::cudnn_backend
