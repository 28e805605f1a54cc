// Building the cuDNN network: the registry entries, factories, device
// checks, start-up lines, options, weights checks, and what a failed
// construction, evaluation or release leaves behind.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "common/fixture_network.h"
#include "common/test_util.h"
#include "cuda/network_fixture.h"
#include "cuda/standin_fixture.h"
#include "neural/cuda/cudnn_common.h"
#include "neural/cuda/gpu_info.h"
#include "neural/cuda/network_cudnn.h"
#include "neural/factory.h"

namespace vantal::cudnn_backend {
namespace {

using CudnnSetupTest = StandinTest;

// Takes the factory call as a callable, so that tests which go through cudnn-auto or the registry
// get the same Built, with its error, stderr and network, as those that call the two factories
// directly.
Built Build(const std::function<std::unique_ptr<Network>()>& create) {
  return BuildCapturing(create);
}

// Builds through the factory that half selects, with options given as "key=value,key=value" text.
// Options the construction did not read pass unnoticed here; a test that cares has to call
// RejectUnreadOptions itself, as UnreadOptionsAreRefused does.
Built Build(bool half, const NetworkPointer& network, const std::string& options = "") {
  BackendOptions backend(options);
  return Build([&] {
    return half ? CreateCudnnFp16Backend(network, backend.dict)
                : CreateCudnnBackend(network, backend.dict);
  });
}

// One residual block keeps the many builds below small. The second argument to FixtureNetwork is
// constant, so every call with the same se asks for the same network.
NetworkPointer Tiny(bool se = true) {
  testing::Shape shape;
  shape.blocks = 1;
  shape.se = se ? testing::Se::kAll : testing::Se::kNone;
  shape.moves_left = true;
  return testing::FixtureNetwork(shape, 3);
}

TEST_F(CudnnSetupTest, RegistryEntriesInTheOrderOfZq4Cudnn) {
  std::vector<std::pair<std::string, int>> gpu;
  for (const auto& entry : BackendFactory::Instance().Entries()) {
    // rfind with position 0 can match only at the start, so this is a prefix test. "cud" takes in
    // both the cudnn and the cuda entries and leaves other backends out of the comparison.
    if (entry.name.rfind("cud", 0) == 0) gpu.emplace_back(entry.name, entry.priority);
  }
  // The vectors are compared in order, so Entries() has to deliver descending priorities by
  // itself; nothing is sorted here. A new backend whose name starts with "cud" has to be added to
  // this list.
  EXPECT_EQ(gpu, (std::vector<std::pair<std::string, int>>{{"cudnn-auto", 120},
                                                           {"cudnn", 110},
                                                           {"cudnn-fp16", 105},
                                                           {"cuda-auto", 104},
                                                           {"cuda", 103},
                                                           {"cuda-fp16", 102}}));
  // Looks at all registered names, not just the filtered ones: cudnn-auto has to come before every
  // other backend in the program.
  EXPECT_EQ(BackendFactory::Instance().BackendNames().front(), "cudnn-auto");
}

TEST_F(CudnnSetupTest, FactoriesNameTheirBackendAndFormat) {
  ExpectFactoryRefusals(CreateCudnnBackend, CreateCudnnFp16Backend, "cudnn",
                        " is not supported by CuDNN backend.", Tiny());
}

// cudnn-auto: half precision on 5.3, 6.x but 6.1, and 7.0 up; the factory
// it hands over to checks the weights after the switch line.
TEST_F(CudnnSetupTest, AutoChoosesThePrecisionByComputeCapability) {
  // The cases sit on both sides of each boundary: 5.2 against 5.3, and 6.0 against 6.1. The major
  // number alone does not decide.
  struct Case {
    int major, minor;
    bool half;
  } cases[] = {{6, 1, false}, {6, 0, true}, {5, 3, true},  {7, 0, true},
               {7, 5, true},  {8, 6, true}, {5, 2, false}, {3, 5, false}};
  for (const Case& c : cases) {
    UseDevices({DeviceOf(c.major, c.minor)});
    OptionsDict options;
    // With no network the chosen factory refuses at once, and its message names it. That shows
    // which factory was really called, besides the name the switch line claims, without building
    // anything.
    const Built built = Build([&] { return CreateCudnnAutoBackend(nullptr, options); });
    EXPECT_EQ(built.stderr, c.half ? "Switching to [cudnn-fp16]...\n" : "Switching to [cudnn]...\n")
        << c.major << "." << c.minor;
    EXPECT_EQ(built.error, c.half ? "The cudnn-fp16 backend requires a network file."
                                  : "The cudnn backend requires a network file.");
  }
  // The same hand-over with a real network on a 6.0 device: it has to build, and position 0 of the
  // captured text means the switch line comes before all start-up output.
  UseDevices({DeviceOf(6, 0)});
  OptionsDict options;
  const Built built = Build([&] { return CreateCudnnAutoBackend(Tiny(), options); });
  EXPECT_EQ(built.error, "");
  EXPECT_EQ(built.stderr.find("Switching to [cudnn-fp16]...\n"), 0u);
}

TEST_F(CudnnSetupTest, DeviceChecks) {
  {
    // An id past the last device is caught by the backend's own check, after the version lines are
    // printed; hence the search for the cuDNN version in stderr.
    const Built built = Build(false, Tiny(), "gpu=1");
    EXPECT_EQ(built.error, "Invalid GPU Id: 1");
    EXPECT_NE(built.stderr.find("Cudnn version: "), std::string::npos);
  }
  // A negative id gets the runtime's "invalid device ordinal" instead of the "Invalid GPU Id"
  // message. Only the start is compared, because the source position follows the parenthesis.
  EXPECT_EQ(Build(false, Tiny(), "gpu=-1").error.rfind("CUDA error: invalid device ordinal (", 0),
            0u);
  // Refused after the handles exist: they go with the refusal (the fixture
  // finds no live object afterwards).
  for (int minor : {1, 2}) {
    // Minor 1 gives 6.1 and minor 2 gives 5.2, both of which cudnn-auto sends to the float
    // backend. Asked for directly, half precision is refused rather than replaced by float.
    UseDevices({DeviceOf(minor == 1 ? 6 : 5, minor)});
    EXPECT_EQ(Build(true, Tiny()).error, "Your GPU doesn't support FP16");
    // One call shows that the refusal came after the cuDNN handle was made.
    EXPECT_EQ(cuda_standin::CallCount("cudnnCreate"), 1);
    EXPECT_EQ(cuda_standin::LiveAllocations(), 0u);
  }
  cuda_standin::Config no_driver;
  no_driver.driver_status = cudaErrorInsufficientDriver;
  cuda_standin::Reset(no_driver);
  const Built built = Build(false, Tiny());
  const std::string prefix =
      "CUDA error: CUDA driver version is insufficient for CUDA runtime version "
      "(neural/cuda/network_cudnn.cc:";
  ASSERT_EQ(built.error.rfind(prefix, 0), 0u) << built.error;
  // The prefix stops before the source position, which may change with any edit of that file. From
  // the first closing parenthesis on, the message has to be exactly ") ", with no further text.
  EXPECT_EQ(built.error.substr(built.error.find(')')), ") ") << built.error;
}

TEST_F(CudnnSetupTest, StartUpLines) {
  cuda_standin::Config config;
  // Encoded as major x 1000 + minor x 10, so 12040 prints as 12.4.0. It has to differ from the
  // CUDART_VERSION the test is built with, or the mismatch warning expected below would not
  // appear.
  config.runtime_version = 12040;
  // Encoded as major x 10000 + minor x 100 + patch, so 90100 prints as 9.1.0.
  config.cudnn_version = 90100;
  config.devices[0].name = "Emulated Board";
  // 3 x 2^29 = 1610612736 bytes, which is 1.5 x 2^30 and prints as "1.5 Gb": the unit is the
  // binary one, and the fraction must survive the division.
  config.devices[0].total_memory = size_t{3} << 29;
  // In kHz: 1500500 / 1000 prints as 1500.5 MHz, again a value that an integer division would cut
  // short.
  config.devices[0].clock_khz = 1500500;
  config.devices[0].major = 8;
  config.devices[0].minor = 0;
  cuda_standin::Reset(config);
  const Built built = Build(false, Tiny());
  ASSERT_EQ(built.error, "");
  // The whole output is compared, so the order of the lines and the absence of others are checked
  // too. The CUDA versions follow the headers through CUDART_VERSION, but 9.19.0 is written out
  // and has to be changed together with the cuDNN the build uses.
  EXPECT_EQ(built.stderr,
            "CUDA Runtime version: 12.4.0\n"
            "WARNING: CUDA Runtime version mismatch, was compiled with version " +
                CudaVersionText(CUDART_VERSION) +
                "\n"
                "Cudnn version: 9.1.0\n"
                "WARNING: CUDNN Runtime version mismatch, was compiled with version 9.19.0\n"
                "Latest version of CUDA supported by the driver: " +
                CudaVersionText(CUDART_VERSION) +
                "\n"
                "GPU: Emulated Board\n"
                "GPU memory: 1.5 Gb\n"
                "GPU clock frequency: 1500.5 MHz\n"
                "GPU compute capability: 8.0\n"
                "WARNING: you will probably get better performance from the cudnn-fp16 "
                "backend.\n");
  // 7.3.0 is just below the 7.3.1 the advice asks for. The rest of the configuration stays, so the
  // device is still the 8.0 one.
  config.cudnn_version = 70300;
  cuda_standin::Reset(config);
  const std::string old_library = Build(true, Tiny()).stderr;
  // The searched text spans two lines, which pins the advice to the place directly after the
  // compute capability.
  EXPECT_NE(old_library.find("GPU compute capability: 8.0\n"
                             "WARNING: CUDNN version 7.3.1 or newer is better for this GPU.\n"),
            std::string::npos)
      << old_library;
  // This build is already half precision, so the hint to move to cudnn-fp16 must be gone.
  EXPECT_EQ(old_library.find("better performance"), std::string::npos) << old_library;
}

// Tensor-op math for cuBLAS and for the NHWC half convolutions on devices
// with tensor cores only.
TEST_F(CudnnSetupTest, TensorOpMathExceptWithoutTensorCores) {
  // The first two devices share compute capability 7.5 and differ only in name, so the name has to
  // take part in the decision.
  struct Case {
    int major, minor;
    std::string name;
    bool tensor_ops;
  } cases[] = {{7, 5, "GeForce RTX 2070", true},
               {7, 5, "GeForce GTX 1660", false},
               {6, 0, "Tesla P100", false},
               {8, 6, "GeForce RTX 3080", true}};
  for (const Case& c : cases) {
    UseDevices({DeviceOf(c.major, c.minor, c.name)});
    const Built built = Build(true, Tiny());
    ASSERT_EQ(built.error, "") << c.name;
    EXPECT_EQ(cuda_standin::CallCount("cublasSetMathMode"), c.tensor_ops ? 1 : 0) << c.name;
    // Asks for more than one call: a single call on a device without tensor cores still passes,
    // and the exact number on the others is left open.
    EXPECT_EQ(cuda_standin::CallCount("cudnnSetConvolutionMathType") > 1, c.tensor_ops) << c.name;
  }
}

// Options a path never reads are refused after construction, by name.
TEST_F(CudnnSetupTest, UnreadOptionsAreRefused) {
  // Without a moves-left head the network has no reason to read mlh, which makes even this valid
  // option name an unread one.
  testing::Shape no_mlh;
  no_mlh.blocks = 1;
  const auto without_mlh = testing::FixtureNetwork(no_mlh, 2);
  // Whether an option is read depends on the path. In the second row custom_winograd=true brings
  // res_block_fusing into play; two rows further on the same option is given without it and is
  // refused. The word "boolean" or "integer" in the message follows from the value that was given.
  struct Case {
    const char* backend;
    const char* options;
    NetworkPointer network;
    std::string error;
  } cases[] = {
      {"cudnn", "gpu=0,max_batch=8,custom_winograd=false", Tiny(), kNoException},
      {"cudnn-fp16", "nhwc=false,custom_winograd=true,res_block_fusing=false", Tiny(),
       kNoException},
      {"cudnn", "nhwc=true", Tiny(), "Unknown boolean option: cudnn.nhwc"},
      {"cudnn-fp16", "res_block_fusing=true", Tiny(),
       "Unknown boolean option: cudnn-fp16.res_block_fusing"},
      {"cudnn", "mlh=false", without_mlh, "Unknown boolean option: cudnn.mlh"},
      {"cudnn-fp16", "max_bacth=8", Tiny(), "Unknown integer option: cudnn-fp16.max_bacth"},
  };
  for (const Case& c : cases) {
    BackendOptions options(c.options);
    const Built built = Build([&] {
      auto network = BackendFactory::Instance().CreateBackend(c.backend, c.network, options.dict);
      // Has to follow the construction, since that is what reads the options, and stands inside
      // the callable so that its exception ends up in built.error. The argument supplies the
      // "cudnn." part of the message.
      options.dict.RejectUnreadOptions(c.backend);
      return network;
    });
    // An empty error means nothing was thrown; it is mapped to kNoException so that the table can
    // state success by name.
    EXPECT_EQ(built.error.empty() ? kNoException : built.error, c.error) << c.options;
  }
}

TEST_F(CudnnSetupTest, MaxBatchOutsideItsRangeIsRefused) {
  // The values just outside both ends of the range 1 to 16384, and a negative one.
  for (int max_batch : {0, -1, kMaxBatchLimit + 1}) {
    EXPECT_EQ(Build(true, Tiny(), "max_batch=" + std::to_string(max_batch)).error,
              "The cudnn-fp16 backend's max_batch is " + std::to_string(max_batch) +
                  "; it must be 1 to 16384.");
  }
  // Counted after all three builds: the range is checked before any device memory is requested.
  EXPECT_EQ(cuda_standin::CallCount("cudaMalloc"), 0);
}

// Layers that do not fit one another are refused with the first misfit,
// before any device memory is touched; an SE unit of width 0 when its
// layer is built.
TEST_F(CudnnSetupTest, MisshapenWeightsAreRefused) {
  // Two base shapes cover both kinds of policy and value head. The expected sizes follow from
  // them: ip2_val_b has 3 values with wdl and 1 without, and ip_pol_w has 1858 x 256 = 475648.
  testing::Shape conv;
  conv.blocks = 2;
  conv.se = testing::Se::kAll;
  conv.conv_policy = true;
  conv.policy_channels = 73;
  conv.wdl = true;
  conv.moves_left = true;
  testing::Shape classical;
  classical.blocks = 1;
  struct Case {
    const testing::Shape* shape;
    std::function<void(FloatWeights&)> change;
    std::string error;
    // False for a misfit that is found later, when the layer is built; device memory may have been
    // requested by then, so only its release is checked.
    bool before_device = true;
  } cases[] = {
      {&classical, [](FloatWeights& w) { w.ip_pol_b.resize(1000); },
       "Weights do not fit the network: ip_pol_b has 1000 values, expected 1858."},
      {&classical, [](FloatWeights& w) { w.ip_pol_w.pop_back(); },
       "Weights do not fit the network: ip_pol_w has 475647 values, expected 475648."},
      {&classical, [](FloatWeights& w) { w.ip2_val_b.resize(3); },
       "Weights do not fit the network: ip2_val_b has 3 values, expected 1."},
      {&conv, [](FloatWeights& w) { w.ip2_val_b.resize(1); },
       "Weights do not fit the network: ip2_val_b has 1 values, expected 3."},
      {&conv, [](FloatWeights& w) { w.policy.biases.resize(72); },
       "Weights do not fit the network: the convolutional policy head has 72 channels, at least 73 "
       "needed."},
      {&conv, [](FloatWeights& w) { w.residual[1].conv2.weights.pop_back(); },
       "Weights do not fit the network: residual block 1 conv2 weights has 575 values, expected "
       "576."},
      {&conv, [](FloatWeights& w) { w.residual[1].se.w2.pop_back(); },
       "Weights do not fit the network: residual block 1 SE w2 has 63 values, expected 64."},
      {&conv, [](FloatWeights& w) { w.ip2_mlh_w.clear(); },
       "Weights do not fit the network: ip2_mlh_w has 0 values, expected 8."},
      {&conv,
       [](FloatWeights& w) {
         // All three arrays are resized to agree with width 9 over 8 channels (w1 72 values, w2
         // 144). The size checks therefore pass and the limit on the width itself is what refuses
         // the network.
         FloatWeights::SEunit& se = w.residual[0].se;
         se.b1.resize(9);
         se.w1.resize(9 * 8);
         se.w2.resize(16 * 9);
       },
       "The network's residual 0 SE width is 9; the cuDNN backend runs 1 to 8."},
      {&conv,
       [](FloatWeights& w) {
         // Emptying all three arrays gives a consistent width of 0, which the size checks let
         // through. Emptying just one would be reported as a wrong size instead.
         FloatWeights::SEunit& se = w.residual[1].se;
         se.b1.clear();
         se.w1.clear();
         se.w2.clear();
       },
       "SE unit of width 0 over 8 channels; the width must be 1 to 8.", false},
  };
  for (const Case& c : cases) {
    // Fresh weights for each case, so that the change made by one does not carry over to the next.
    FloatWeights weights = testing::RandomWeights(*c.shape, 5);
    c.change(weights);
    const auto network = NetworkDescription::FromWeights(weights, testing::FormatOf(*c.shape));
    for (const char* path : {"custom_winograd=false", "custom_winograd=true"}) {
      // Starts the call counts afresh, so that the cudaMalloc count below belongs to this one
      // build.
      cuda_standin::Reset();
      EXPECT_EQ(Build(false, network, path).error, c.error) << path;
      if (c.before_device) {
        EXPECT_EQ(cuda_standin::CallCount("cudaMalloc"), 0) << c.error;
      }
      EXPECT_EQ(cuda_standin::LiveAllocations(), 0u) << c.error;
    }
  }
}

// Whichever call fails while the network is built, everything it had made
// is released (the engine retries the load at every go).
TEST_F(CudnnSetupTest, AFailedConstructionLeavesNothingBehind) {
  // Every kind of layer: SE, a convolutional policy head, the WDL softmax,
  // moves left.
  testing::Shape shape;
  shape.blocks = 1;
  shape.se = testing::Se::kAll;
  shape.conv_policy = true;
  shape.policy_channels = 73;
  shape.wdl = true;
  shape.moves_left = true;
  const auto network = testing::FixtureNetwork(shape, 7);
  // Each row gives the call to fail, the status it returns and the start of the expected message,
  // up to the source position. cuBLAS's header maps cublasCreate to cublasCreate_v2, so the fault
  // has to name that symbol. Status 2 has no name in the error text, which covers the "unknown
  // cublas error" branch.
  const std::vector<FaultCase> cases = {
      {"cudaMalloc", cudaErrorMemoryAllocation, "CUDA error: out of memory ("},
      {"cudaMemcpy", cudaErrorInvalidValue, "CUDA error: invalid argument ("},
      {"cudaMemset", cudaErrorInvalidValue, "CUDA error: invalid argument ("},
      {"cudnnCreate", CUDNN_STATUS_NOT_INITIALIZED, "CUDNN error: CUDNN_STATUS_NOT_INITIALIZED ("},
      {"cudnnCreateTensorDescriptor", CUDNN_STATUS_INTERNAL_ERROR_HOST_ALLOCATION_FAILED,
       "CUDNN error: CUDNN_STATUS_INTERNAL_ERROR_HOST_ALLOCATION_FAILED ("},
      {"cudnnCreateFilterDescriptor", CUDNN_STATUS_INTERNAL_ERROR,
       "CUDNN error: CUDNN_STATUS_INTERNAL_ERROR ("},
      {"cudnnSetFilter4dDescriptor", CUDNN_STATUS_BAD_PARAM,
       "CUDNN error: CUDNN_STATUS_BAD_PARAM ("},
      {"cudnnSetTensor4dDescriptor", CUDNN_STATUS_BAD_PARAM,
       "CUDNN error: CUDNN_STATUS_BAD_PARAM ("},
      {"cudnnSetConvolution2dDescriptor", CUDNN_STATUS_NOT_SUPPORTED,
       "CUDNN error: CUDNN_STATUS_NOT_SUPPORTED ("},
      {"cudnnSetConvolutionMathType", CUDNN_STATUS_BAD_PARAM,
       "CUDNN error: CUDNN_STATUS_BAD_PARAM ("},
      {"cudnnSetActivationDescriptor", CUDNN_STATUS_BAD_PARAM,
       "CUDNN error: CUDNN_STATUS_BAD_PARAM ("},
      {"cudnnGetConvolutionForwardWorkspaceSize", CUDNN_STATUS_NOT_SUPPORTED,
       "CUDNN error: CUDNN_STATUS_NOT_SUPPORTED ("},
      {"filterTransform", cudaErrorNoKernelImageForDevice,
       "CUDA error: no kernel image is available for execution on the device ("},
      {"cublasCreate_v2", CUBLAS_STATUS_ALLOC_FAILED, "CUBLAS error: CUBLAS_STATUS_ALLOC_FAILED ("},
      {"cublasSetMathMode", 2, "CUBLAS error: unknown cublas error ("},
  };
  // Collected over all six combinations of precision and path, because no single one needs to make
  // every call: filterTransform, for instance, belongs to the Winograd tower.
  std::map<std::string, int> refusals;
  for (bool half : {false, true}) {
    for (const char* path : {"", "custom_winograd=true", "custom_winograd=false"}) {
      ExpectCleanRefusals(
          cases, [&] { return Build(half, network, path); }, refusals);
    }
  }
  // Guards the test itself: a function that no build ever called would otherwise count as handled.
  // Reading a missing key yields 0, which fails here.
  for (const FaultCase& c : cases)
    EXPECT_GT(refusals[c.function], 0) << c.function << " never called";
}

// A failing library call in a forward pass reaches the caller of Evaluate;
// the network stays usable.
TEST_F(CudnnSetupTest, AFailedEvaluationThrowsAndTheNextOneRuns) {
  const std::vector<EncodedPlanes> inputs = RandomInputs(2, 4);
  for (const char* function : {"cudnnConvolutionBiasActivationForward", "cudnnSoftmaxForward"}) {
    // Built anew for each function. custom_winograd=false sends the tower's convolutions through
    // cuDNN, so that the first failing function is called there as well.
    Built built = Build(false, testing::FixtureNetwork(testing::kFixtureShapes[1].shape, 8),
                        "custom_winograd=false");
    ASSERT_EQ(built.error, "");
    // Set after the construction, so that the failure hits the evaluation: the first call of the
    // function from here on.
    cuda_standin::FailCall(function, 1, CUDNN_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(
        ErrorOf([&] {
          Evaluate(*built.network, inputs);
        }).rfind("CUDNN error: CUDNN_STATUS_EXECUTION_FAILED (neural/cuda/cudnn_layers.cc:", 0),
        0u)
        << function;
    // The same network and the same inputs, with no reset in between; a lock or buffer left taken
    // by the exception would show up here.
    const Results again = Evaluate(*built.network, inputs);
    EXPECT_EQ(again.q.size(), 2u);
  }
}

// A release that fails is logged and the rest released; nothing throws out
// of the destructor.
TEST_F(CudnnSetupTest, AFailedReleaseIsLoggedAndTheRestReleased) {
  for (const char* function :
       {"cudnnDestroy", "cudnnDestroyTensorDescriptor", "cudnnDestroyFilterDescriptor"}) {
    Built built = Build(true, Tiny());
    ASSERT_EQ(built.error, "");
    // Only the first such call fails. The check for no live allocations then shows that the
    // destructor went on past it.
    cuda_standin::FailCall(function, 1, CUDNN_STATUS_INTERNAL_ERROR);
    // Destructors are noexcept by default, so an exception that got out would normally end the
    // whole test program rather than fail this one check.
    EXPECT_NO_THROW(built.network.reset()) << function;
    EXPECT_EQ(cuda_standin::LiveAllocations(), 0u) << function;
  }
  Built built = Build(false, Tiny());
  cuda_standin::FailCall("cudaFree", 1, cudaErrorInvalidValue);
  built.network.reset();
  // Exactly one: the allocation whose cudaFree failed is still held, and a higher number would
  // mean that the release stopped there.
  EXPECT_EQ(cuda_standin::LiveAllocations(), 1u);
  ForgetLeaks(1);  // the stand-in holds the one allocation whose release failed
}

}  // namespace
}  // namespace vantal::cudnn_backend
