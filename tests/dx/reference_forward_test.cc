// The dx12 network on the CPU device against the double-precision reference
// forward pass, for every fixture shape: the shapes whose rows the shaders
// cannot read four at a time are refused by name.

#include "common/reference_forward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "common/fixture_network.h"
#include "common/test_util.h"
#include "dx_test_util.h"

namespace vantal::dx_cpu::testing {
namespace {

using vantal::testing::FixtureNetwork;
using vantal::testing::kFixtureShapes;
using vantal::testing::NamedShape;
using vantal::testing::ReferenceForward;

// Checks each shape in four modes, fp32 and fp16 with and without meta-commands. The network and
// positions are made outside the mode loops, so all four modes are held to the same expected
// values.
TEST(DxReferenceTest, EveryFixtureShape) {
  for (const NamedShape& c : kFixtureShapes) {
    const auto network = FixtureNetwork(c.shape, 11);
    const std::vector<EncodedPlanes> planes = RandomPositions(5, 12);
    for (bool fp16 : {false, true}) {
      for (bool meta : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (fp16 ? " fp16" : " fp32") + (meta ? " meta" : ""));
        CpuDeviceConfig config;
        config.meta_commands = meta;
        auto runtime = std::make_shared<CpuDxRuntime>(config);
        const std::string options = fp16 ? "fp16=true" : "fp16=false";
        // Such a shape has to be refused in every mode, with its own channel count in the message;
        // there is nothing to compare after that.
        if (c.shape.channels % 4 != 0) {
          EXPECT_EQ(ErrorOf([&] { CreateOnCpuDevice(runtime, network, options); }),
                    "The dx12 backend runs only networks whose filter count is a positive "
                    "multiple of 4, not " +
                        std::to_string(c.shape.channels) + ".");
          continue;
        }
        const NetworkOutputs actual =
            EvaluateOutputs(*CreateOnCpuDevice(runtime, network, options), planes);
        // Half precision gets a hundred times the slack of single precision.
        const double tolerance = fp16 ? 1e-2 : 1e-4;
        // The error allowed is absolute for expected values up to 1 in size and relative above
        // that: in fp16, 0.1 may be off by 0.01 and 50 by 0.5. A NaN output compares false and so
        // counts as wrong.
        auto near = [&](double a, double e) {
          return std::abs(a - e) <= tolerance * std::max(1.0, std::abs(e));
        };
        for (size_t i = 0; i < planes.size(); ++i) {
          const auto expected = ReferenceForward(*network, planes[i]);
          int wrong = 0;
          // Mismatches are counted first, so a bad position gives one failure line and not up to
          // 1858.
          for (int k = 0; k < 1858; ++k) wrong += !near(actual.policies[i][k], expected.policy[k]);
          EXPECT_EQ(wrong, 0) << "policy outputs off, position " << i;
          EXPECT_TRUE(near(actual.q[i], expected.q)) << actual.q[i] << " " << expected.q;
          EXPECT_TRUE(near(actual.d[i], expected.d)) << actual.d[i] << " " << expected.d;
          EXPECT_TRUE(near(actual.m[i], expected.m)) << actual.m[i] << " " << expected.m;
        }
        // Right values are not enough: the run must also have recorded no fault on the device.
        EXPECT_EQ(runtime->journal().Faults(), std::vector<std::string>{});
      }
    }
  }
}

}  // namespace
}  // namespace vantal::dx_cpu::testing
