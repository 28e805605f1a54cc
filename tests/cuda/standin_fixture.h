#pragma once

// The test fixture of every emulation test: a fresh stand-in (one 7.5
// device unless the test installs another table) before each test, and after
// it no violation of device memory and no allocation left behind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cuda/standin/standin.h"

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

}  // namespace vantal::cudnn_backend
