// The pieces that every compute backend may share: plane expansion, the
// Winograd filter transform, the WDL softmax and the output convention on
// worked values, and the rule of the batch-size option.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "neural/network.h"
#include "neural/shared/batch_limit.h"
#include "neural/shared/outputs.h"
#include "neural/shared/planes.h"
#include "neural/shared/wdl_softmax.h"
#include "neural/shared/winograd_filter.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace vantal {
namespace {

TEST(ExpandPlanesToFloatsTest, WritesValueWhereMaskBitIsSet) {
  const std::vector<EncodedPlane> planes = {
      {~0ull, 0.5f}, {0, 1.0f}, {(1ull << 0) | (1ull << 63), 2.0f}, {0x00000000ff000000ull, -1.0f}};
  std::vector<float> out(planes.size() * 64, 99.0f);
  ExpandPlanesToFloats(planes, out.data());
  for (int s = 0; s < 64; ++s) {
    EXPECT_EQ(out[s], 0.5f);
    EXPECT_EQ(out[64 + s], 0.0f);
    EXPECT_EQ(out[128 + s], (s == 0 || s == 63) ? 2.0f : 0.0f);
    EXPECT_EQ(out[192 + s], (s >= 24 && s < 32) ? -1.0f : 0.0f);
  }
}

TEST(WdlSoftmaxTest, WorkedValues) {
  struct Case {
    float in[3];
    float out[3];
  } cases[] = {
      {{0, 0, 0}, {1.0f / 3, 1.0f / 3, 1.0f / 3}},
      {{1000, 0, 0}, {1, 0, 0}},
      {{100, 0, 0}, {1, 0, 0}},
      {{0, 0, -1000}, {0.5f, 0.5f, 0}},
      {{std::log(0.5f), std::log(0.3f), std::log(0.2f)}, {0.5f, 0.3f, 0.2f}},
  };
  for (const Case& c : cases) {
    float out[3];
    WdlSoftmax(c.in, out);
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(std::isfinite(out[k]));
      EXPECT_NEAR(out[k], c.out[k], 1e-6) << c.in[0] << " " << c.in[1] << " " << c.in[2];
    }
  }
}

// Two positions of a WDL network with a moves-left head, and the same
// arrays read as a scalar-value network without one.
TEST(BatchOutputsTest, ReadsEachPositionsSlots) {
  const std::vector<float> values = {0.5f, 0.3f, 0.2f, 0.1f, 0.25f, 0.65f};
  std::vector<float> policies(2 * kPolicyOutputs);
  for (size_t i = 0; i < policies.size(); ++i) policies[i] = static_cast<float>(i);
  const std::vector<float> moves_left = {12.0f, 40.0f};

  const BatchOutputs wdl{values, policies, moves_left, true, true};
  EXPECT_FLOAT_EQ(wdl.Q(0), 0.3f);  // win minus loss
  EXPECT_FLOAT_EQ(wdl.D(0), 0.3f);
  EXPECT_FLOAT_EQ(wdl.Q(1), 0.1f - 0.65f);
  EXPECT_FLOAT_EQ(wdl.D(1), 0.25f);
  EXPECT_EQ(wdl.P(1, 5), static_cast<float>(kPolicyOutputs + 5));
  EXPECT_EQ(wdl.P(0, kPolicyOutputs - 1), static_cast<float>(kPolicyOutputs - 1));
  EXPECT_EQ(wdl.M(1), 40.0f);

  const BatchOutputs scalar{values, policies, {}, false, false};
  EXPECT_EQ(scalar.Q(1), 0.3f);  // the value of position 1 is its one slot
  EXPECT_EQ(scalar.D(1), 0.0f);
  EXPECT_EQ(scalar.M(1), 0.0f);
}

// Refused values name themselves in the text, as the backends' texts may.
TEST(ReadBatchLimitTest, RefusesOrLowersAsTheOptionSays) {
  using Above = BatchLimitOption::Above;
  struct Case {
    Above above;
    std::optional<int> given;
    int expected;  // 0: refused
  } cases[] = {
      {Above::kRefused, std::nullopt, 100},
      {Above::kRefused, 1, 1},
      {Above::kRefused, 300, 300},
      {Above::kRefused, 301, 0},
      {Above::kRefused, 0, 0},
      {Above::kRefused, -4, 0},
      {Above::kLowered, std::nullopt, 100},
      {Above::kLowered, 300, 300},
      {Above::kLowered, 5000, 300},
      {Above::kLowered, -4, 300},
      {Above::kLowered, 0, 0},
  };
  for (const Case& c : cases) {
    OptionsDict options;
    if (c.given) options.StoreInt("batch_size", *c.given);
    const BatchLimitOption option{
        .name = "batch_size",
        .default_value = 100,
        .largest = 300,
        .above = c.above,
        .refusal = [](int value) { return "refused " + std::to_string(value); }};
    const std::string where = std::to_string(c.given.value_or(-1000));
    if (c.expected == 0) {
      try {
        ReadBatchLimit(options, option);
        ADD_FAILURE() << where << " was accepted";
      } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "refused " + std::to_string(*c.given)) << where;
      }
    } else {
      EXPECT_EQ(ReadBatchLimit(options, option), c.expected) << where;
    }
  }
}

TEST(WinogradFilterTransformTest, CentreFilterGivesOuterProductOfHalves) {
  std::vector<float> centre(9, 0.0f);
  centre[4] = 1.0f;
  const std::vector<float> u = WinogradFilterTransform(centre, 1, 1);
  const float h[4] = {0.0f, 0.5f, -0.5f, 0.0f};
  ASSERT_EQ(u.size(), 16u);
  for (int a = 0; a < 4; ++a) {
    for (int b = 0; b < 4; ++b) EXPECT_FLOAT_EQ(u[4 * a + b], h[a] * h[b]) << a << "," << b;
  }
}

TEST(WinogradFilterTransformTest, LayoutIsXiInputOutput) {
  // Filter (o, c) is all zero but for its centre, which holds 10 o + c; the
  // centre term of U(xi = 5) is 1/4 of it.
  const size_t outputs = 3, inputs = 2;
  std::vector<float> filters(outputs * inputs * 9, 0.0f);
  for (size_t o = 0; o < outputs; ++o) {
    for (size_t c = 0; c < inputs; ++c) filters[(o * inputs + c) * 9 + 4] = 10.0f * o + c;
  }
  const std::vector<float> u = WinogradFilterTransform(filters, outputs, inputs);
  for (size_t o = 0; o < outputs; ++o) {
    for (size_t c = 0; c < inputs; ++c) {
      EXPECT_FLOAT_EQ(u[(5 * inputs + c) * outputs + o], 0.25f * (10.0f * o + c));
    }
  }
}

}  // namespace
}  // namespace vantal
