// Device choice (score, the "gpu" index, ties) and the tuner defines that
// the program build is given, on the real OpenCL implementation with two
// devices (opencl_test_util.h).

#include <gtest/gtest.h>

#include "neural/opencl/opencl.h"
#include "opencl_test_util.h"

namespace vantal::opencl {
namespace {

TEST(OpenCLDeviceTest, ScoreFromVendorTypeAndPlatformVersion) {
  struct Case {
    const char* vendor;
    cl_device_type type;
    float version;
    int score;
  };
  // The expected scores fit a sum of vendor points, 100 for a type of exactly GPU, and ten times
  // the version: 1112 is 1000 + 100 + 12, and 521 is 500 + 0 + 21. The second row, whose vendor
  // text holds both AMD spellings, gets 2000 for the vendor. The combined GPU and CPU type in the
  // last row earns no type points.
  const Case cases[] = {
      {"NVIDIA Corporation", CL_DEVICE_TYPE_GPU, 1.2f, 1112},
      {"Advanced Micro Devices (AMD)", CL_DEVICE_TYPE_GPU, 1.2f, 2112},
      {"Advanced Micro Devices, Inc.", CL_DEVICE_TYPE_GPU, 1.2f, 1112},
      {"Intel(R) Corporation", CL_DEVICE_TYPE_CPU, 2.1f, 521},
      {"Intel(R) Corporation", CL_DEVICE_TYPE_GPU, 2.1f, 621},
      {"AuthenticAMD", CL_DEVICE_TYPE_CPU, 3.0f, 1030},
      {"Some Vendor", CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_CPU, 0.0f, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeviceScore(c.vendor, c.type, c.version), c.score) << c.vendor;
  }
}

TEST(OpenCLDeviceTest, PlatformVersionIsTheSecondWord) {
  // Text with no second word, or with one that is not a number, gives 0 instead of an error.
  const std::pair<const char*, float> cases[] = {{"OpenCL 1.2 CUDA 11.4", 1.2f},
                                                 {"OpenCL 3.0 PoCL 3.1+debian", 3.0f},
                                                 {"OpenCL 2.1 ", 2.1f},
                                                 {"OpenCL", 0.0f},
                                                 {"", 0.0f},
                                                 {"OpenCL x.y", 0.0f}};
  for (const auto& [text, version] : cases) {
    EXPECT_FLOAT_EQ(PlatformVersionNumber(text), version) << text;
  }
}

// PoCL's two devices score the same: the first wins the tie, "gpu" picks
// either by its running index, and an index past the last falls back to the
// score.
TEST(OpenCLDeviceTest, GpuIndexChoosesAndEqualScoresKeepTheFirst) {
  std::vector<cl::Platform> platforms;
  cl::Platform::get(&platforms);
  std::vector<cl::Device> devices;
  // Devices are gathered platform by platform, so that a position in this list is the running
  // index that the gpu option counts by.
  for (const cl::Platform& p : platforms) {
    std::vector<cl::Device> more;
    p.getDevices(CL_DEVICE_TYPE_ALL, &more);
    devices.insert(devices.end(), more.begin(), more.end());
  }
  // This has to stop the test, because devices[1] is read below.
  ASSERT_GE(devices.size(), 2u) << "POCL_DEVICES should offer two devices";
  auto name = [](const cl::Device& d) { return d.getInfo<CL_DEVICE_NAME>(); };
  // -1 asks for no particular device. 5 is past the last index only while fewer than six devices
  // are present.
  const std::pair<int, size_t> cases[] = {{-1, 0}, {0, 0}, {1, 1}, {5, 0}};
  for (const auto& [gpu, expected] : cases) {
    ::testing::internal::CaptureStderr();
    const cl::Device chosen = SelectOpenCLDevice(gpu);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(name(chosen), name(devices[expected])) << "gpu " << gpu;
    EXPECT_NE(log.find("Device ID:      1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Selected device: " + name(devices[expected]) + "\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Device type:    "), std::string::npos) << log;
  }
}

TEST(OpenCLDeviceTest, TunerStringSetsTheTileSizesOrFailsWithoutEndingTheProcess) {
  OpenCLContext context;
  ::testing::internal::CaptureStderr();
  context.ProcessTunerString(TunerConfigDefines(testing::StagedVectorTiles()));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(context.GetSgemmTuners(), (std::vector<size_t>{64, 64, 32, 4, 4, 16, 16}));

  // In order: one name absent, a word that is not a define, an empty value, a number too large for
  // 64 bits, and a zero size. Except for the first, the message repeats the whole string, leading
  // space included.
  const std::pair<const char*, const char*> bad[] = {
      {" -DMWG=16 -DNWG=16 -DKWG=16 -DMDIMC=8 -DNDIMC=8 -DVWM=1", "Missing tuner parameters: VWN"},
      {" -DMWG=16 junk", "Invalid tuner string:  -DMWG=16 junk"},
      {" -DMWG= -DNWG=16", "Invalid tuner string:  -DMWG= -DNWG=16"},
      {" -DMWG=99999999999999999999", "Invalid tuner string:  -DMWG=99999999999999999999"},
      {" -DMWG=0 -DNWG=16 -DKWG=16 -DMDIMC=8 -DNDIMC=8 -DVWM=1 -DVWN=1",
       "Invalid tuner string:  -DMWG=0 -DNWG=16 -DKWG=16 -DMDIMC=8 -DNDIMC=8 -DVWM=1 -DVWN=1"},
  };
  for (const auto& [defines, message] : bad) {
    // A new context for each string keeps values set by an earlier one from filling in for a
    // missing name.
    OpenCLContext fresh;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ErrorOf([&] { fresh.ProcessTunerString(defines); }), message);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Only the missing-name case is also expected to list the names on stderr.
    if (std::string(message).starts_with("Missing")) {
      EXPECT_NE(log.find("Missing tuner parameters\n VWN\n\n"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace vantal::opencl
