// The rules by which the cuDNN network settles its paths and sizes, as pure
// functions: which options are read when, the fp16 and tensor-core choices
// by device, the low-memory warnings, and the sizes of the network's memory.

#include "neural/cuda/cudnn_setup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "cuda/network_fixture.h"
#include "neural/cuda/cudnn_common.h"
#include "neural/cuda/cudnn_layers.h"

namespace vantal::cudnn_backend {
namespace {

// The warnings are compared word for word, and this one has no "WARNING: " in front. In the cases
// below it comes before kOffWarning when both apply.
const std::string kTowerWarning =
    "Low video memory detected. You may run into OOM errors. Please consider using a smaller "
    "network.";
const std::string kOffWarning =
    "WARNING: Low GPU video memory. Turning off custom_winograd path. You may still run into OOM "
    "errors. Please consider using a smaller network.";
// Stands in for kOffWarning where the Winograd path stays on, which is why it suggests switching
// that path off by hand.
const std::string kStillWarning =
    "WARNING: Low GPU video memory. You may still run into OOM errors. Try with "
    "backend-opts=custom_winograd=false, or using a smaller network.";

// What the choice of paths depends on: the name tells GTX 16 boards from other 7.5 devices, and
// runtime is the CUDA version as an integer, 13000 for 13.0.
struct Device {
  int major, minor;
  const char* name;
  double memory_gib;
  int runtime;
};
const Device kRtx75{7, 5, "GeForce RTX 2080", 8, 13000};
// Differs from kRtx75 in the runtime alone, 10.0 instead of 13.0, so a different outcome at the
// same width comes from the version.
const Device kRtx75Cuda10{7, 5, "GeForce RTX 2080", 8, 10000};
const Device kGtx16{7, 5, "GeForce GTX 1660", 8, 13000};
const Device kVolta{7, 0, "Tesla V100", 16, 13000};
const Device kPascal60{6, 0, "Tesla P100", 16, 13000};

// The table fills this by position, and four of the fields are adjacent booleans: a new or moved
// field needs every row changed, and a swap would still compile.
struct PathCase {
  const char* what;
  bool half;
  Device device;
  int filters, blocks;
  const char* options;
  bool nhwc, custom_winograd, res_block_fusing, tensor_cores;
  std::vector<std::string> warnings;
  // Tells which options were looked up, not just which had an effect: a row can expect the default
  // paths and still name an option here.
  std::string unread;  // RejectUnreadOptions afterwards, or kNoException
};

// clang-format off
const PathCase kPathCases[] = {
    {"float defaults", false, kRtx75, 64, 6, "", false, true, false, false, {}, kNoException},
    {"float reads no nhwc", false, kRtx75, 64, 6, "nhwc=true", false, true, false, false, {},
     "Unknown boolean option: nhwc"},
    {"float fuses when told", false, kRtx75, 64, 6, "res_block_fusing=true", false, true, true,
     false, {}, kNoException},
    {"fusing is read only on the Winograd path", false, kRtx75, 64, 6,
     "custom_winograd=false,res_block_fusing=true", false, false, false, false, {},
     "Unknown boolean option: res_block_fusing"},
    {"fp16 without tensor cores", true, kPascal60, 64, 6, "", false, true, true, false, {},
     kNoException},
    {"GTX 16 has no tensor cores", true, kGtx16, 64, 6, "", false, true, true, false, {},
     kNoException},
    {"tensor cores, narrow: cuDNN in NHWC", true, kRtx75, 128, 6, "", true, false, false, true, {},
     kNoException},
    {"7.5 on a runtime before 11.0: cuDNN at any width", true, kRtx75Cuda10, 256, 6, "", true,
     false, false, true, {}, kNoException},
    {"7.5, 256 filters: Winograd forces NCHW", true, kRtx75, 256, 6, "", false, true, true, true,
     {}, kNoException},
    {"7.0, 256 filters", true, kVolta, 256, 6, "", false, true, true, true, {}, kNoException},
    {"7.0, 128 filters", true, kVolta, 128, 6, "", true, false, false, true, {}, kNoException},
    {"384 filters fuse", true, kVolta, 384, 6, "", false, true, true, true, {}, kNoException},
    {"512 filters do not", true, kVolta, 512, 6, "", false, true, false, true, {}, kNoException},
    {"nhwc off: cuDNN in NCHW", true, kRtx75, 128, 6, "nhwc=false", false, false, false, true, {},
     kNoException},
    {"custom_winograd on: NCHW, fused", true, kRtx75, 128, 6, "custom_winograd=true", false, true,
     true, true, {}, kNoException},
    {"Winograd unfused", true, kRtx75, 128, 6, "custom_winograd=true,res_block_fusing=false",
     false, true, false, true, {}, kNoException},
    {"no fusing option on the cuDNN tower", true, kRtx75, 128, 6, "res_block_fusing=true", true,
     false, false, true, {}, "Unknown boolean option: res_block_fusing"},
    {"a number is no boolean", true, kRtx75, 128, 6, "nhwc=0", true, false, false, true, {},
     "Unknown integer option: nhwc"},
    {"nothing to fuse without blocks", true, kPascal60, 64, 0, "res_block_fusing=true", false, true,
     false, false, {}, kNoException},
    // 256 filters x 20 blocks in float: the tower 94 MB, transformed 377 MB.
    {"transformed over half the memory: Winograd off", false,
     {7, 5, "Small", 0.5, 13000}, 256, 20, "", false, false, false, false, {kOffWarning},
     kNoException},
    {"transformed over 0.4 of it: warned", false, {7, 5, "Small", 0.8, 13000}, 256, 20, "", false,
     true, false, false, {kStillWarning}, kNoException},
    {"tower over 0.6 of it", false, {7, 5, "Tiny", 0.125, 13000}, 256, 20, "", false, false, false,
     false, {kTowerWarning, kOffWarning}, kNoException},
    {"custom_winograd given: never switched off", false, {7, 5, "Small", 0.5, 13000}, 256, 20,
     "custom_winograd=true", false, true, false, false, {kStillWarning}, kNoException},
};
// clang-format on

TEST(CudnnRulesTest, OptionsDeviceAndMemory) {
  // The memory rows compare shares of the device's total. For 256 filters and 20 blocks in float,
  // the transformed weights take 377487360 bytes: 0.70 of 0.5 GiB, so Winograd goes off, but 0.44
  // of 0.8 GiB, so it stays with a warning. The plain tower's 94371840 bytes are 0.70 of 0.125
  // GiB, above the 0.6 limit.
  for (const PathCase& c : kPathCases) {
    GpuInfo gpu;
    gpu.major = c.device.major;
    gpu.minor = c.device.minor;
    gpu.name = c.device.name;
    // Multiplied as a double, since the table holds fractions of a GiB, and then truncated: 0.8
    // becomes 858993459 bytes.
    gpu.total_memory = static_cast<size_t>(c.device.memory_gib * (size_t{1} << 30));
    BackendOptions options(c.options);
    // Reading an option marks it as used in options.dict, so the same dictionary has to serve the
    // check for unread options at the end of the loop.
    const CudnnPaths p =
        ChooseCudnnPaths(c.half, gpu, c.device.runtime, c.filters, c.blocks, options.dict);
    EXPECT_EQ(p.nhwc, c.nhwc) << c.what;
    EXPECT_EQ(p.custom_winograd, c.custom_winograd) << c.what;
    EXPECT_EQ(p.res_block_fusing, c.res_block_fusing) << c.what;
    EXPECT_EQ(p.tensor_cores, c.tensor_cores) << c.what;
    EXPECT_EQ(p.warnings, c.warnings) << c.what;
    // Called without a backend name, so the messages lack the "cudnn." prefix. In the "nhwc=0" row
    // the value is stored as an integer, the boolean lookup passes it by, and it remains unread.
    EXPECT_EQ(ErrorOf([&] { options.dict.RejectUnreadOptions(); }), c.unread) << c.what;
  }
}

TEST(CudnnRulesTest, TowerScratchAndActivations) {
  // 64 filters, 6 blocks, 4 bytes a value. One 3x3 convolution takes 64 x 64 x 9 x 4 = 147456
  // bytes, the tower's twelve take 1769472, and the transformed form is four times that, 36 values
  // in place of 9.
  const TowerBytes tower = TowerBytesOf(64, 6, 4);
  EXPECT_EQ(tower.conv, 147456u);
  EXPECT_EQ(tower.tower, 1769472u);
  EXPECT_EQ(tower.transformed, 7077888u);
  // Batch x channels x 144 values x bytes per value: 1024 x 64 x 144 x 2 = 18874368.
  EXPECT_EQ(TransformedTensorBytes(1024, 64, 2), 18874368u);
  EXPECT_EQ(TransformedTensorBytes(3, 13, 4), 3u * 13 * 144 * 4);

  // The query convolution: the widest one, at least the 112 input planes.
  EXPECT_EQ(WorkspaceChannels(64, 0), 112);
  EXPECT_EQ(WorkspaceChannels(256, 80), 256);
  EXPECT_EQ(WorkspaceChannels(64, 128), 128);

  constexpr size_t kMiB = size_t{1} << 20;
  // The scratch buffer is shared, so its size is the largest single need and not a sum. Each row
  // lets a different need win: the 128 MiB minimum, the workspace, twice the transformed tensor
  // (counted only when custom is set), three times one convolution's weights, or the loading size.
  struct ScratchCase {
    size_t workspace;
    TowerBytes tower;
    size_t transformed;
    bool custom;
    size_t loading;
    size_t expected;
  } scratch[] = {
      {1000, tower, 18874368, false, 10, 128 * kMiB},
      {200 * kMiB, tower, 18874368, true, 10, 200 * kMiB},
      {0, tower, 100 * kMiB, true, 0, 200 * kMiB},
      {0, tower, 100 * kMiB, false, 0, 128 * kMiB},
      {0, TowerBytesOf(4096, 1, 4), 0, false, 0, 3 * TowerBytesOf(4096, 1, 4).conv},
      {0, tower, 0, false, 300 * kMiB, 300 * kMiB},
  };
  for (const ScratchCase& c : scratch) {
    EXPECT_EQ(CudnnScratchBytes(c.workspace, c.tower, c.transformed, c.custom, c.loading),
              c.expected)
        << c.workspace << " " << c.transformed << " " << c.custom;
  }

  // At least max_batch x 7168 elements (the expanded input).
  EXPECT_EQ(CudnnActivationBytes(1024, 4, 100, 1 << 30, false), 1024u * 7168 * 4);
  // The fourth argument counts only when the last one is true. The call before this passes the
  // same 1 << 30 with false and gets the size of the expanded input instead.
  EXPECT_EQ(CudnnActivationBytes(1024, 2, 100, 1 << 30, true), size_t{1} << 30);
  // 16 x 7168 x 2 = 229376 bytes is less than the third argument, 1048576, so that one decides for
  // a small batch.
  EXPECT_EQ(CudnnActivationBytes(16, 2, 1 << 20, 0, false), size_t{1} << 20);
}

TEST(CudnnRulesTest, ConvolutionAlgorithmByShapeAndLayout) {
  // The values of these algorithms in cuDNN's convolution algorithm enumeration;
  // ConvolutionAlgorithm returns a plain int.
  constexpr int kPrecompGemm = 1, kWinogradNonfused = 7;
  struct Case {
    int outputs, filter_size;
    bool nhwc;
    int algorithm;
  } cases[] = {{256, 1, false, kPrecompGemm},
               {32, 3, false, kPrecompGemm},
               {33, 3, false, kWinogradNonfused},
               {256, 3, true, kPrecompGemm}};
  // Winograd is chosen just for 3x3 filters in NCHW with more than 32 outputs. The 32 and 33 rows
  // fix that boundary, and the last row shows NHWC overriding the width.
  for (const Case& c : cases) {
    EXPECT_EQ(ConvolutionAlgorithm(c.outputs, c.filter_size, c.nhwc), c.algorithm)
        << c.outputs << " " << c.filter_size << " " << c.nhwc;
  }
}

TEST(CudnnRulesTest, VersionTextAndAdvice) {
  // 91900 = 9 x 10000 + 19 x 100 + 0. The second value has a patch number, 90102 = 9.1.2, so that
  // a dropped last part would be noticed.
  EXPECT_EQ(CudnnVersionText(91900), "9.19.0");
  EXPECT_EQ(CudnnVersionText(90102), "9.1.2");
  // 70300 and 70301 enclose the 7.3.1 limit for a 7.5 device. Version 7.0.0 is still accepted on
  // 7.0 but not on 8.0, so the minor number matters within major 7.
  struct Case {
    size_t version;
    int major, minor;
    bool too_old;
  } cases[] = {{70300, 7, 5, true},
               {70301, 7, 5, false},
               {70000, 7, 0, false},
               {70000, 8, 0, true},
               {91900, 8, 6, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(CudnnTooOldForDevice(c.version, c.major, c.minor), c.too_old)
        << c.version << " " << c.major << "." << c.minor;
  }
}

}  // namespace
}  // namespace vantal::cudnn_backend
