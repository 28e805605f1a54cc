// The dx12 network on the CPU device against the CPU backend `eigen`, and
// its errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "common/test_util.h"
#include "dx_test_util.h"
#include "neural/dx/shader_wrapper.h"
#include "vulkan/vulkan_executor.h"

namespace vantal::dx_cpu::testing {
namespace {

struct OracleCase {
  const char* name;
  bool se, conv_policy, wdl, moves_left;
};

constexpr OracleCase kOracleCases[] = {
    {"se_conv_policy_wdl_mlh", true, true, true, true},
    {"plain_classic_value", false, false, false, false},
    {"se_classic_wdl", true, false, true, false},
    {"plain_conv_policy_value_mlh", false, true, false, true},
};

// |a - b| within `tolerance` of the larger of 1 and |b|.
void ExpectNear(float actual, float expected, float tolerance, const std::string& what) {
  EXPECT_LE(std::abs(actual - expected), tolerance * std::max(1.0f, std::abs(expected)))
      << what << ": " << actual << " against " << expected;
}

// Every oracle case in both precisions, without meta-commands, with both
// (the GEMM one is taken) and with the convolution one alone, against eigen.
void ExpectEigenAgreement(CpuDeviceConfig::Shaders shaders) {
  const std::vector<EncodedPlanes> planes = RandomPositions(9, 5);
  for (const OracleCase& c : kOracleCases) {
    const pbvantal::Net net =
        BuildRandomNet(SmallNetworkShape(c.se, c.conv_policy, c.wdl, c.moves_left));
    const NetworkOutputs expected = EvaluateOutputs(*CreateEigen(net), planes);
    for (bool fp16 : {false, true}) {
      enum class Meta { kNone, kGemm, kConvolution };
      const char* const meta_names[] = {"", " gemm meta", " conv meta"};
      for (Meta meta : {Meta::kNone, Meta::kGemm, Meta::kConvolution}) {
        SCOPED_TRACE(std::string(c.name) + (fp16 ? " fp16" : " fp32") +
                     meta_names[static_cast<int>(meta)]);
        CpuDeviceConfig config;
        config.meta_commands = meta != Meta::kNone;
        config.shaders = shaders;
        auto runtime = std::make_shared<CpuDxRuntime>(config);
        std::string options = std::string("fp16=") + (fp16 ? "true" : "false");
        if (meta == Meta::kConvolution) options += ",enable-gemm-metacommand=false";
        auto network = CreateOnCpuDevice(runtime, net, options);
        const NetworkOutputs actual = EvaluateOutputs(*network, planes);
        const float tolerance = fp16 ? 1e-2f : 1e-4f;
        for (size_t i = 0; i < planes.size(); ++i) {
          for (int k = 0; k < 1858; ++k) {
            ExpectNear(actual.policies[i][k], expected.policies[i][k], tolerance,
                       "policy " + std::to_string(k));
          }
          ExpectNear(actual.q[i], expected.q[i], tolerance, "Q");
          ExpectNear(actual.d[i], expected.d[i], tolerance, "D");
          ExpectNear(actual.m[i], expected.m[i], tolerance, "M");
        }
        EXPECT_EQ(runtime->journal().Faults(), std::vector<std::string>{});
        // The fully connected layers run on the GEMM meta-command whenever
        // the device has meta-commands.
        EXPECT_EQ(runtime->journal().gemm_executions > 0, meta != Meta::kNone);
        EXPECT_EQ(runtime->journal().conv_executions > 0, meta == Meta::kConvolution);
        EXPECT_EQ(runtime->journal().vulkan_dispatches, shaders == CpuDeviceConfig::Shaders::kVulkan
                                                            ? runtime->journal().dispatches.load()
                                                            : 0u);
      }
    }
  }
}

TEST(DxNetworkTest, MatchesEigenInBothPrecisionsOnEveryMetaCommandPath) {
  ExpectEigenAgreement(CpuDeviceConfig::Shaders::kCppForms);
}

// The same with the HLSL shaders themselves, on the Vulkan executor.
TEST(DxNetworkTest, TheHlslShadersMatchEigenOnEveryPath) {
  std::string why;
  if (!dx_vulkan::VulkanExecutor::Instance(&why)) GTEST_SKIP() << why;
  ExpectEigenAgreement(CpuDeviceConfig::Shaders::kVulkan);
}

// Several search threads share one network: each records on its own list,
// only the submission is serialised, and every thread gets its own results.
TEST(DxNetworkTest, ConcurrentComputationsShareOneNetwork) {
  CpuDeviceConfig config;
  config.meta_commands = true;
  auto runtime = std::make_shared<CpuDxRuntime>(config);
  auto network = CreateOnCpuDevice(
      runtime, BuildRandomNet(SmallNetworkShape(true, true, true, true)), "fp16=false");
  constexpr int kThreads = 4, kBatches = 3;
  std::vector<std::vector<EncodedPlanes>> inputs;
  std::vector<NetworkOutputs> expected;
  for (int t = 0; t < kThreads; ++t) {
    inputs.push_back(RandomPositions(3 + t, 10 + t));
    expected.push_back(EvaluateOutputs(*network, inputs.back()));
  }
  std::vector<NetworkOutputs> actual(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) actual[t] = EvaluateOutputs(*network, inputs[t]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(actual[t].q.size(), expected[t].q.size());
    for (size_t i = 0; i < actual[t].q.size(); ++i) {
      EXPECT_EQ(actual[t].policies[i], expected[t].policies[i]);
      EXPECT_EQ(actual[t].q[i], expected[t].q[i]);
    }
  }
  EXPECT_EQ(runtime->journal().Faults(), std::vector<std::string>{});
}

// A scalar value head gets tanh and no draw; a WDL head's softmax keeps
// large logits finite.
TEST(DxNetworkTest, ValueHeads) {
  auto runtime = std::make_shared<CpuDxRuntime>();
  const std::vector<EncodedPlanes> planes = RandomPositions(2, 6);
  for (bool wdl : {false, true}) {
    auto network =
        CreateOnCpuDevice(runtime, BuildRandomNet(SmallNetworkShape(false, false, wdl, false)), "");
    const NetworkOutputs r = EvaluateOutputs(*network, planes);
    for (size_t i = 0; i < r.q.size(); ++i) {
      EXPECT_GE(r.q[i], -1.0f);
      EXPECT_LE(r.q[i], 1.0f);
      if (wdl) {
        EXPECT_GT(r.d[i], 0.0f);
      } else {
        EXPECT_EQ(r.d[i], 0.0f);
      }
      EXPECT_EQ(r.m[i], 0.0f);
    }
  }
}

}  // namespace
}  // namespace vantal::dx_cpu::testing
