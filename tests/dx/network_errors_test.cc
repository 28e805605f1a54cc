// The dx12 network's errors and limits on the CPU device: what the user
// sees for a missing network, a missing adapter, failing device calls, a
// removed device, batches past the limits.

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "dx_test_util.h"
#include "neural/dx/shader_wrapper.h"

namespace vantal::dx_cpu::testing {
namespace {

// Builds the net on the first call and hands out the same const object afterwards, so the tests
// share one set of weights and pay for building it once.
const pbvantal::Net& SmallNet() {
  static const pbvantal::Net net = BuildRandomNet(SmallNetworkShape(true, true, true, true));
  return net;
}

// Each case runs creation and the first CreateComputation on a device set up to fail at one point,
// then compares the start of the message.
TEST(DxNetworkErrorsTest, CreationFailures) {
  struct Case {
    const char* name;
    CpuDeviceConfig config;
    const char* options;
    std::string error;  // a prefix of the message
  };
  // Makes the nth call of the named function fail, counting from 1: failing("CreateCommandList",
  // 2) lets construction take its list and fails the one a computation asks for.
  auto failing = [](const char* call, int nth = 1) {
    CpuDeviceConfig config;
    config.fail_call[call] = nth;
    return config;
  };
  CpuDeviceConfig two_adapters;
  two_adapters.adapters = 2;
  CpuDeviceConfig no_adapter_past_end = two_adapters;
  no_adapter_past_end.null_adapter_past_end = true;
  // The longer prefixes stop right after the source file's name and colon, so they pin which file
  // raised the error without depending on what follows the colon.
  const Case cases[] = {
      {"adapter past the last", two_adapters, "gpu=3",
       "Dx error: The object was not found. If calling IDXGIFactory::EnumAdaptes, there is no "
       "adapter with the specified ordinal. (neural/dx/device_context:"},
      {"enumeration without an adapter", no_adapter_past_end, "gpu=3", "Invalid GPU Id: 3"},
      {"factory", failing("CreateDXGIFactory2"), "",
       "Dx error: Not enough memory resources are available to complete this operation. "
       "(neural/dx/device_context:"},
      {"device", failing("D3D12CreateDevice"), "", "Dx error: Not enough memory"},
      {"queue", failing("CreateCommandQueue"), "", "Dx error: Not enough memory"},
      {"allocator", failing("CreateCommandAllocator"), "", "Dx error: Not enough memory"},
      {"list", failing("CreateCommandList"), "", "Dx error: Not enough memory"},
      {"heap", failing("CreateDescriptorHeap"), "", "Dx error: Not enough memory"},
      {"fence", failing("CreateFence"), "", "Dx error: Not enough memory"},
      {"root signature", failing("CreateRootSignature"), "",
       "Dx error: Not enough memory resources are available to complete this operation. "
       "(neural/dx/shader_wrapper:"},
      {"a pipeline", failing("CreateComputePipelineState", 9), "",
       "Dx error: Not enough memory resources are available to complete this operation. "
       "(neural/dx/shader_wrapper:"},
      {"the staging buffer", failing("CreateCommittedResource"), "", "Dx error: Not enough memory"},
      {"a layer's buffer", failing("CreateCommittedResource", 5), "",
       "Dx error: Not enough memory"},
      {"the staging mapping", failing("Map"), "", "Dx error: Not enough memory"},
      {"a computation's list", failing("CreateCommandList", 2), "", "Dx error: Not enough memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runtime per case keeps one case's injected failure and journal out of the next.
    auto runtime = std::make_shared<CpuDxRuntime>(c.config);
    const std::string error = ErrorOf([&] {
      auto network = CreateOnCpuDevice(runtime, SmallNet(), c.options);
      // Part of the guarded code because some failures, such as the second command list, show up
      // here and not while the network is created.
      network->CreateComputation();
    });
    // If the message is shorter than the expected prefix, substr returns all of it and the
    // comparison fails; the whole message is printed either way.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    // A creation that gives up halfway must also leave the journal without faults, so its cleanup
    // is tested along with its message.
    EXPECT_EQ(runtime->journal().Faults(), std::vector<std::string>{});
  }
}

// The null pointer is given its full type so that the call picks the overload taking a description
// and not the one taking a net.
TEST(DxNetworkErrorsTest, NoNetworkFile) {
  auto runtime = std::make_shared<CpuDxRuntime>();
  EXPECT_EQ(
      ErrorOf([&] { CreateOnCpuDevice(runtime, std::shared_ptr<const NetworkDescription>(), ""); }),
      "The dx12 backend requires a network file.");
}

// Two limits are told apart: Evaluate refuses more than 256 positions, and PushInput refuses more
// than max_batch.
TEST(DxNetworkErrorsTest, BatchLimits) {
  auto runtime = std::make_shared<CpuDxRuntime>();
  // Set above 256 so that position 257 gets past PushInput and the refusal has to come from
  // Evaluate.
  auto network = CreateOnCpuDevice(runtime, SmallNet(), "max_batch=300");
  const std::vector<EncodedPlanes> planes = RandomPositions(1, 1);
  {
    auto computation = network->CreateComputation();
    // One position is copied for each push, as only the number of inputs matters here.
    for (int i = 0; i < 257; ++i) computation->PushInput(CopyEncodedPlanes(planes[0]));
    EXPECT_EQ(ErrorOf([&] { computation->Evaluate(); }), "Unsupported batch size: 257");
  }
  {
    // Nothing pushed: nothing to run (no meta-command variant serves 0).
    auto computation = network->CreateComputation();
    computation->Evaluate();
    EXPECT_EQ(computation->InputCount(), 0);
  }
  // A computation whose list was left unsubmitted still evaluates afterwards.
  EXPECT_EQ(EvaluateOutputs(*network, RandomPositions(256, 2)).q.size(), 256u);

  // Shares the runtime with the first network, so the journal check at the end covers both.
  auto small = CreateOnCpuDevice(runtime, SmallNet(), "max_batch=3");
  auto computation = small->CreateComputation();
  for (int i = 0; i < 3; ++i) computation->PushInput(CopyEncodedPlanes(planes[0]));
  // The fourth push throws but leaves the computation usable: the Evaluate that follows runs the
  // three positions already accepted.
  EXPECT_EQ(ErrorOf([&] { computation->PushInput(CopyEncodedPlanes(planes[0])); }),
            "The dx12 backend takes at most 3 positions in one batch (max_batch).");
  computation->Evaluate();
  EXPECT_EQ(ErrorOf([] {
              // This runtime is local to the lambda, so the final check does not look at its
              // journal.
              auto rt = std::make_shared<CpuDxRuntime>();
              CreateOnCpuDevice(rt, SmallNet(), "max_batch=0");
            }),
            "The dx12 backend needs a max_batch of at least 1, not 0.");
  EXPECT_EQ(runtime->journal().Faults(), std::vector<std::string>{});
}

// Each tensor holds what the largest evaluation needs, for every max_batch:
// no access of any shader or meta-command leaves its buffer.
TEST(DxNetworkErrorsTest, ScratchTensorsHoldTheLargestBatch) {
  // Every batch equals its max_batch, so tensors sized from the option are filled to their end.
  struct Case {
    const char* options;
    int batch;
  };
  const Case cases[] = {{"max_batch=5", 5},
                        {"max_batch=256", 256},
                        {"max_batch=1", 1},
                        {"max_batch=9,fp16=false", 9}};
  // Few filters and the widest heads: the input planes and the policy head
  // outgrow the tower's own tensors.
  NetworkShape shape = SmallNetworkShape(true, true, true, true);
  // The smallest count the backend takes, since it wants a positive multiple of 4.
  shape.filters = 4;
  shape.se_ratio = 2;
  const pbvantal::Net net = BuildRandomNet(shape);
  // Runs every case with and without meta-commands, as the two ways of evaluating may touch the
  // tensors differently.
  for (bool meta : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.options) + (meta ? " meta" : ""));
      CpuDeviceConfig config;
      config.meta_commands = meta;
      auto runtime = std::make_shared<CpuDxRuntime>(config);
      auto network = CreateOnCpuDevice(runtime, net, c.options);
      // The outputs are dropped on purpose: an access past a buffer shows up in the journal, not
      // in the values.
      EvaluateOutputs(*network, RandomPositions(c.batch, 3));
      EXPECT_EQ(runtime->journal().Faults(), std::vector<std::string>{});
    }
  }
}

// Covers a device lost before the evaluation starts and one lost while its list runs; both must
// surface as an exception instead of numbers.
TEST(DxNetworkErrorsTest, RemovedDeviceIsAnErrorNotAResult) {
  for (bool during : {false, true}) {
    SCOPED_TRACE(during ? "removed while the list runs" : "removed before the evaluation");
    CpuDeviceConfig config;
    // Construction runs one list; the first evaluation's is the second.
    if (during) config.remove_after_lists = 2;
    auto runtime = std::make_shared<CpuDxRuntime>(config);
    auto network = CreateOnCpuDevice(runtime, SmallNet(), "");
    if (!during) runtime->RemoveDevices();
    const std::string error = ErrorOf([&] { EvaluateOutputs(*network, RandomPositions(2, 4)); });
    // 35 is the length of the expected text including its final space, so the rest of the message
    // is free to vary.
    EXPECT_EQ(error.substr(0, 35), "Dx error: The GPU will not respond ") << error;
    // A later evaluation fails the same way; destruction does not hang.
    EXPECT_NE(ErrorOf([&] { EvaluateOutputs(*network, RandomPositions(1, 4)); }), kNoException);
  }
}

// The cases sit on both sides of several bounds: 128 gives variant 0 and 129 gives 1, 320 gives 2
// and 321 gives 3, 768 gives 6 and 769 gives 7. 1024 is the last count accepted and 1025 throws.
TEST(DxNetworkErrorsTest, SeVariantByChannelCount) {
  struct Case {
    int channels;
    int variant;
  };
  const Case cases[] = {{1, 0},   {128, 0}, {129, 1}, {320, 2}, {321, 3},
                        {640, 5}, {768, 6}, {769, 7}, {1024, 7}};
  for (const Case& c : cases) {
    EXPECT_EQ(dx_backend::ShaderWrapper::SeVariant(c.channels), c.variant) << c.channels;
  }
  EXPECT_EQ(ErrorOf([] { dx_backend::ShaderWrapper::SeVariant(1025); }),
            "Unsupported channel count for SE");
}

TEST(DxNetworkErrorsTest, FormatsItDoesNotRunAreRefused) {
  struct Case {
    NetworkFormatFlags format;
    const char* error;
  };
  const auto description = NetworkDescription::FromNet(SmallNet());
  // All three copies are taken before any field changes, so each ends up with exactly one
  // unsupported field and its error can only come from that one.
  NetworkFormatFlags se_only = description->format(), policy = se_only, value = se_only;
  se_only.network = 2;
  policy.policy = 3;
  value.value = 0;
  const Case cases[] = {
      {se_only, "Network format 2 is not supported by the dx12 backend."},
      {policy, "Policy format 3 is not supported by the dx12 backend."},
      {value, "Value format 0 is not supported by the dx12 backend."},
  };
  auto runtime = std::make_shared<CpuDxRuntime>();
  for (const Case& c : cases) {
    // Reuses the valid weights with the altered format, so nothing but the format can cause the
    // refusal.
    const auto refused = NetworkDescription::FromWeights(description->weights(), c.format);
    EXPECT_EQ(ErrorOf([&] { CreateOnCpuDevice(runtime, refused, ""); }), c.error);
  }
}

TEST(DxNetworkErrorsTest, ShapesTheShadersCannotRunAreRefused) {
  NetworkShape shape = SmallNetworkShape(false, false, false, false);
  // Positive but not a multiple of 4 (6 % 4 is 2), which isolates the multiple-of-4 half of the
  // rule.
  shape.filters = 6;
  auto runtime = std::make_shared<CpuDxRuntime>();
  EXPECT_EQ(ErrorOf([&] { CreateOnCpuDevice(runtime, BuildRandomNet(shape), ""); }),
            "The dx12 backend runs only networks whose filter count is a positive multiple of 4, "
            "not 6.");
}

}  // namespace
}  // namespace vantal::dx_cpu::testing
