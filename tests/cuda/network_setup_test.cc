// Building the CUDA network: factories, device checks, options, weights
// checks, and what a failed construction leaves behind (nothing).

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "network_fixture.h"
#include "neural/cuda/gpu_info.h"
#include "neural/cuda/network_cuda.h"
#include "neural/float_weights.h"
#include "standin_fixture.h"

namespace vantal::cudnn_backend {
namespace {

using CudaSetupTest = StandinTest;

// An Exception from the factory comes back as text in error beside a null network, so a test can
// check a refusal together with the start-up lines written before it.
Built Build(const std::function<std::unique_ptr<Network>()>& create) {
  return BuildCapturing(create);
}

// One block of 8 filters keeps each build small, and the weight counts in the expected messages
// follow from it. Where SE is on, its width is 8 / 2 = 4.
NetworkShape Tiny() {
  NetworkShape shape = SmallShape();
  shape.blocks = 1;
  shape.filters = 8;
  shape.se_ratio = 2;
  return shape;
}

TEST_F(CudaSetupTest, FactoriesNameTheirBackendAndFormat) {
  ExpectFactoryRefusals(CreateCudaBackend, CreateCudaFp16Backend, "cuda",
                        " is not supported by the CUDA backend.",
                        DescriptionOf(BuildRandomNet(Tiny())));
}

// cuda-auto: half precision on 5.3, 6.x but 6.1, and 7.0 up; the factory it
// hands over to checks the weights after the switch line.
TEST_F(CudaSetupTest, AutoChoosesThePrecisionByComputeCapability) {
  // The cases sit on both sides of each boundary: 5.2 against 5.3, and 6.0 against 6.1, where the
  // higher minor version is the one that gets single precision.
  struct Case {
    int major, minor;
    bool half;
  } cases[] = {{6, 1, false}, {6, 0, true}, {5, 3, true},  {7, 0, true},
               {7, 5, true},  {8, 6, true}, {5, 2, false}, {3, 5, false}};
  const pbvantal::Net net = BuildRandomNet(Tiny());
  for (const Case& c : cases) {
    UseDevices({DeviceOf(c.major, c.minor)});
    OptionsDict options;
    const Built built = Build([&] { return CreateCudaAutoBackend(DescriptionOf(net), options); });
    const std::string line = c.half ? "Switching to [cuda-fp16]...\n" : "Switching to [cuda]...\n";
    // Position 0 means the switch line comes before any start-up line of the backend chosen.
    EXPECT_EQ(built.stderr.find(line), 0u) << c.major << "." << c.minor << "\n" << built.stderr;
    // The half-precision cases below major 7, here 6.0 and 5.3, may end either in a network or in
    // the FP16 refusal. From 7.0 up, and for single precision, the build has to succeed.
    const bool fp16_refused = built.error == "Your GPU doesn't support FP16";
    EXPECT_TRUE(built.network || (c.half && fp16_refused && c.major < 7))
        << c.major << "." << c.minor << ": " << built.error;
  }
  // With a null description the switch line is still written, so the choice of precision comes
  // before the check for a network file. The error then names the backend chosen, not cuda-auto.
  UseDevices({DeviceOf(7, 5)});
  OptionsDict options;
  const Built none = Build([&] { return CreateCudaAutoBackend(nullptr, options); });
  EXPECT_EQ(none.stderr, "Switching to [cuda-fp16]...\n");
  EXPECT_EQ(none.error, "The cuda-fp16 backend requires a network file.");
  // No device to ask: the properties read as 0.0, so single precision.
  cuda_standin::Config no_driver;
  // The null description stops the build before the device start-up lines, which is why the whole
  // error output can be compared with the one switch line.
  no_driver.driver_status = cudaErrorInsufficientDriver;
  cuda_standin::Reset(no_driver);
  EXPECT_EQ(Build([&] { return CreateCudaAutoBackend(nullptr, options); }).stderr,
            "Switching to [cuda]...\n");
}

TEST_F(CudaSetupTest, DeviceChecks) {
  const pbvantal::Net net = BuildRandomNet(Tiny());
  {
    OptionsDict options;
    options.StoreInt("gpu", 1);
    const Built built = Build([&] { return CreateCudaBackend(DescriptionOf(net), options); });
    EXPECT_EQ(built.error, "Invalid GPU Id: 1");
    // The version report is already out when the device id is refused, so a user with a wrong id
    // still sees it.
    EXPECT_NE(built.stderr.find("CUDA Runtime version: "), std::string::npos);
  }
  for (int minor : {1, 2}) {
    // Minor 1 gives 6.1 and minor 2 gives 5.2, the neighbours of the versions for which cuda-auto
    // picks half precision. Asking for cuda-fp16 directly must refuse them.
    UseDevices({DeviceOf(minor == 1 ? 6 : 5, minor)});
    OptionsDict options;
    EXPECT_EQ(Build([&] { return CreateCudaFp16Backend(DescriptionOf(net), options); }).error,
              "Your GPU doesn't support FP16");
  }
  cuda_standin::Config no_driver;
  no_driver.driver_status = cudaErrorInsufficientDriver;
  cuda_standin::Reset(no_driver);
  OptionsDict options;
  const Built built = Build([&] { return CreateCudaBackend(DescriptionOf(net), options); });
  // The text, then the checking statement's file (as src/ names it) and line.
  const std::string prefix =
      "CUDA error: CUDA driver version is insufficient for CUDA runtime version "
      "(neural/cuda/network_cuda.cc:";
  // rfind with position 0 matches only at the start of the text. The assertion has to stop the
  // test on a mismatch, because the substr below cuts the text at the prefix's length.
  ASSERT_EQ(built.error.rfind(prefix, 0), 0u) << built.error;
  const std::string rest = built.error.substr(prefix.size());
  // stoi reads the leading digits and stops at the bracket, so a rest of "120) " gives 120. The
  // number itself is left open because it moves with each edit of the source.
  EXPECT_GT(std::stoi(rest), 0) << built.error;
  EXPECT_EQ(rest.substr(rest.find(')')), ") ") << built.error;
  // With the driver call failing, the driver version reads as 0.0.0 and the warning about it
  // follows. Both lines must be written before the error ends the build.
  EXPECT_NE(built.stderr.find("Latest version of CUDA supported by the driver: 0.0.0\n"
                              "WARNING: code was compiled with unsupported CUDA version.\n"),
            std::string::npos)
      << built.stderr;
}

TEST_F(CudaSetupTest, StartUpLines) {
  cuda_standin::Config config;
  // CUDA packs versions as 1000 * major + 10 * minor, so 12040 prints as 12.4.0. It must differ
  // from CUDART_VERSION for the mismatch warning below to appear.
  config.runtime_version = 12040;
  config.devices[0].name = "Emulated Board";
  // 3 * 2^29 bytes is 1.5 * 2^30, printed as 1.5 Gb. The clock below is in kHz, so 1500500 prints
  // as 1500.5 MHz; both values show that fractions are kept.
  config.devices[0].total_memory = size_t{3} << 29;
  config.devices[0].clock_khz = 1500500;
  config.devices[0].major = 8;
  config.devices[0].minor = 0;
  cuda_standin::Reset(config);
  OptionsDict options;
  const Built built =
      Build([&] { return CreateCudaBackend(DescriptionOf(BuildRandomNet(Tiny())), options); });
  ASSERT_EQ(built.error, "");
  // The whole text is compared, so an added, missing or reordered line fails. The closing advice
  // appears because the single-precision backend is built on an 8.0 device.
  EXPECT_EQ(built.stderr,
            "CUDA Runtime version: 12.4.0\n"
            "WARNING: CUDA Runtime version mismatch, was compiled with version " +
                CudaVersionText(CUDART_VERSION) +
                "\n"
                "Latest version of CUDA supported by the driver: " +
                CudaVersionText(CUDART_VERSION) +
                "\n"
                "GPU: Emulated Board\n"
                "GPU memory: 1.5 Gb\n"
                "GPU clock frequency: 1500.5 MHz\n"
                "GPU compute capability: 8.0\n"
                "WARNING: you will probably get better performance from the cuda-fp16 "
                "backend.\n");
}

TEST_F(CudaSetupTest, TensorOpMathExceptOnGtx16) {
  struct Case {
    int major, minor;
    std::string name;
    bool tensor_ops;
  } cases[] = {{7, 5, "GeForce RTX 2070", true},
               {7, 5, "GeForce GTX 1660", false},
               {6, 0, "Tesla P100", false},
               {5, 3, "Jetson", false},
               {8, 6, "GeForce RTX 3080", true}};
  // The first two cases share capability 7.5 and differ only in name, so the name must decide
  // between them. The 6.0 and 5.3 devices run half precision without tensor-op math.
  for (const Case& c : cases) {
    UseDevices({DeviceOf(c.major, c.minor, c.name)});
    OptionsDict options;
    const Built built = Build(
        [&] { return CreateCudaFp16Backend(DescriptionOf(BuildRandomNet(Tiny())), options); });
    ASSERT_EQ(built.error, "") << c.name;
    // The count has to start afresh with UseDevices, or the second case would still see the call
    // made by the first.
    EXPECT_EQ(cuda_standin::CallCount("cublasSetMathMode"), c.tensor_ops ? 1 : 0) << c.name;
  }
}

TEST_F(CudaSetupTest, BlockFusingDefaultsAndOption) {
  struct Case {
    bool half;
    int filters;
    std::optional<bool> option;
    bool fused;
  } cases[] = {{false, 8, std::nullopt, false},
               {false, 8, true, true},
               {true, 384, std::nullopt, true},
               {true, 512, std::nullopt, false},
               {true, 8, false, false}};
  // Without the option, single precision does not fuse, while half precision fuses at 384 filters
  // but not at 512. The second and last cases show the option overriding the default in either
  // direction.
  for (const Case& c : cases) {
    NetworkShape shape = Tiny();
    shape.filters = c.filters;
    shape.se = false;
    shape.conv_policy = false;
    const pbvantal::Net net = BuildRandomNet(shape);
    // An absent option becomes an empty text, which leaves the key unset. That is different from
    // storing false, which would hide the default under test.
    BackendOptions options(!c.option   ? ""
                           : *c.option ? "res_block_fusing=true"
                                       : "res_block_fusing=false");
    const Built built = Build([&] {
      return c.half ? CreateCudaFp16Backend(DescriptionOf(net), options.dict)
                    : CreateCudaBackend(DescriptionOf(net), options.dict);
    });
    ASSERT_EQ(built.error, "");
    // The cast is unchecked, so it must name the precision the factory was asked for. The
    // assertion above ensures there is a network to dereference.
    const bool fused = c.half ? static_cast<CudaNetwork<__half>&>(*built.network).res_block_fusing()
                              : static_cast<CudaNetwork<float>&>(*built.network).res_block_fusing();
    EXPECT_EQ(fused, c.fused) << c.half << " " << c.filters;
  }
}

// Shapes the kernels cannot run, and vectors too short for the layer that
// reads them, are refused before any device memory is touched.
TEST_F(CudaSetupTest, MisshapenWeightsAreRefused) {
  NetworkShape conv = Tiny();
  conv.conv_policy = true;
  conv.se = true;
  NetworkShape classical = Tiny();
  classical.conv_policy = false;
  classical.wdl = false;
  NetworkShape wide = classical;
  // No blocks and single-channel heads keep the weights small although the network has 1025
  // filters, one more than the limit.
  wide.blocks = 0;
  wide.filters = 1025;
  wide.policy_channels = 1;
  wide.value_channels = 1;
  // The expected counts come from the shapes: conv1 has 8 * 8 * 3 * 3 = 576 weights, ip2_val_w has
  // 32 hidden * 3 outputs = 96, and ip2_mlh_w has 16 hidden * 1 = 16. The classical shape has a
  // scalar value head, so its ip2_val_b expects 1 value.
  struct Case {
    const NetworkShape* shape;
    std::function<void(FloatWeights&)> change;
    std::string error;
  } cases[] = {
      {&conv, [](FloatWeights& w) { w.policy.biases.resize(72); },
       "Weights do not fit the network: the convolutional policy head has 72 channels, at least 73 "
       "needed."},
      {&conv,
       [](FloatWeights& w) {
         // All three vectors are resized to agree on a width of 9: 9 * 8 weights in, and 16 * 9
         // out for two values per channel. Only the width limit is then left to refuse them.
         FloatWeights::SEunit& se = w.residual[0].se;
         se.b1.resize(9);
         se.w1.resize(9 * 8);
         se.w2.resize(16 * 9);
       },
       "The network's residual 0 SE width is 9; the CUDA backend runs 1 to 8."},
      {&wide, [](FloatWeights&) {},
       "The network's residual channel count is 1025; the CUDA backend runs 1 to 1024."},
      {&classical, [](FloatWeights& w) { w.ip_pol_b.resize(1000); },
       "Weights do not fit the network: ip_pol_b has 1000 values, expected 1858."},
      {&classical, [](FloatWeights& w) { w.ip2_val_b.resize(3); },
       "Weights do not fit the network: ip2_val_b has 3 values, expected 1."},
      {&conv, [](FloatWeights& w) { w.ip2_val_w.pop_back(); },
       "Weights do not fit the network: ip2_val_w has 95 values, expected 96."},
      {&conv, [](FloatWeights& w) { w.residual[0].conv1.weights.pop_back(); },
       "Weights do not fit the network: residual block 0 conv1 weights has 575 values, expected "
       "576."},
      {&conv, [](FloatWeights& w) { w.ip2_mlh_w.clear(); },
       "Weights do not fit the network: ip2_mlh_w has 0 values, expected 16."},
  };
  for (const Case& c : cases) {
    const pbvantal::Net net = BuildRandomNet(*c.shape);
    // The change is made to a local copy, and a new description is built from it below with the
    // format of the unchanged network.
    FloatWeights weights = DescriptionOf(net)->weights();
    c.change(weights);
    OptionsDict options;
    EXPECT_EQ(Build([&] {
                const auto format = DescriptionOf(net)->format();
                return std::make_unique<CudaNetwork<float>>(
                    *NetworkDescription::FromWeights(weights, format), options);
              }).error,
              c.error);
  }
  // Checked once after the loop, so it covers every case: a single allocation by any of them would
  // fail it.
  EXPECT_EQ(cuda_standin::CallCount("cudaMalloc"), 0);
}

// Whichever call fails while the network is built, everything it had
// allocated is released (the engine retries the load at every go).
TEST_F(CudaSetupTest, AFailedConstructionLeavesNothingBehind) {
  const pbvantal::Net net = BuildRandomNet(Tiny());
  // Each entry holds the call to fail, the status it returns and the start of the expected error.
  // Status 2 has no name in cublasStatus_t, so it exercises the text for unknown codes.
  const std::vector<FaultCase> cases = {
      {"cudaMalloc", cudaErrorMemoryAllocation, "CUDA error: out of memory ("},
      {"cudaMemcpy", cudaErrorInvalidValue, "CUDA error: invalid argument ("},
      {"cudaMemset", cudaErrorInvalidValue, "CUDA error: invalid argument ("},
      {"filterTransform", cudaErrorNoKernelImageForDevice,
       "CUDA error: no kernel image is available for execution on the device ("},
      {"cublasCreate_v2", CUBLAS_STATUS_ALLOC_FAILED, "CUBLAS error: CUBLAS_STATUS_ALLOC_FAILED ("},
      {"cublasSetMathMode", 2, "CUBLAS error: unknown cublas error ("},
  };
  // Shared by both precisions, so a function called in only one of them still counts as exercised.
  std::map<std::string, int> refusals;
  for (bool half : {false, true}) {
    ExpectCleanRefusals(
        cases,
        [&] {
          OptionsDict options;
          return Build([&] {
            return half ? CreateCudaFp16Backend(DescriptionOf(net), options)
                        : CreateCudaBackend(DescriptionOf(net), options);
          });
        },
        refusals);
  }
  // Without this, a misspelt name or a call the build no longer makes would let its case pass with
  // nothing tested.
  for (const FaultCase& c : cases)
    EXPECT_GT(refusals[c.function], 0) << c.function << " never called";
}

TEST_F(CudaSetupTest, AFailedReleaseIsLoggedAndTheRestReleased) {
  OptionsDict options;
  auto network =
      Build([&] { return CreateCudaBackend(DescriptionOf(BuildRandomNet(Tiny())), options); });
  ASSERT_EQ(network.error, "");
  const size_t live = cuda_standin::LiveAllocations();
  // Only the first cudaFree fails. The destructor has to carry on with the remaining allocations,
  // which leaves exactly one alive.
  cuda_standin::FailCall("cudaFree", 1, cudaErrorInvalidValue);
  network.network.reset();
  EXPECT_EQ(cuda_standin::LiveAllocations(), 1u) << "of " << live;
  // The stand-in still holds the one allocation whose release failed.
  ForgetLeaks(1);
}

}  // namespace
}  // namespace vantal::cudnn_backend
