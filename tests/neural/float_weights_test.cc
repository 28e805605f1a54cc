/*
 * Checks how 16-bit layers turn into floats and how batch normalization is folded into the weights
 * and biases of a convolution block. The tests build messages in memory, decode them with
 * Uint16LayerView or FloatWeights, and compare the result with a stepwise reference or with
 * hand-worked numbers. The later tests lean on the earlier ones: their inputs come from Exact,
 * which is right only if the decoding of the two end values, 0 and 65535, is right.
 */
#include "neural/float_weights.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fixtures/network_writer.h"
#include "utils/exception.h"
#include "weights_test_util.h"

namespace vantal {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;
using testing::Hex;
using ::testing::IsEmpty;

pbvantal::Weights::Layer RawLayer(float min, float max, const std::string& params) {
  pbvantal::Weights::Layer layer;
  layer.set_min_val(min);
  layer.set_max_val(max);
  layer.set_params(params);
  return layer;
}

// The reference decoding, step by step, each step rounded to a float.
float Reference(uint16_t v, float min, float max) {
  // The volatile variables force each intermediate to be stored as a float. Without them the
  // compiler could keep extra precision or fuse the multiplication with the addition, and the last
  // bit could differ from one build to the next.
  volatile float range = max - min;
  volatile float x = static_cast<float>(v);
  x = x / 65535.0f;
  x = x * range;
  x = x + min;
  return x;
}

struct DecodeCase {
  // Used as the test's suffix, so it must be unique in the suite and hold only letters, digits and
  // underscores.
  const char* name;
  pbvantal::Weights::Layer layer;
  std::vector<float> expected;
};

class DecodeUint16 : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUint16, GivesTheExpectedFloats) {
  const DecodeCase& c = GetParam();
  // Compared bit for bit in effect, with no tolerance: decoding has to round exactly like
  // Reference.
  EXPECT_EQ(Uint16LayerView(c.layer).ToFloatVector(), c.expected);
}

// Values are stored low byte first, so the bytes 00 80 are 0x8000 = 32768. With the range 0 ..
// 65535 one step is worth 1, so 0100 and 0200 decode to 1 and 2, and the lone 03 yields nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeUint16,
    ::testing::Values(
        DecodeCase{"MinMaxAndMiddle",
                   RawLayer(-1, 1, Hex("0000 ffff 0080")),
                   {-1.0f, 1.0f, Reference(32768, -1, 1)}},
        DecodeCase{"OddLastByteIgnored", RawLayer(0, 65535, Hex("0100 0200 03")), {1.0f, 2.0f}},
        DecodeCase{"AbsentLayer", pbvantal::Weights::Layer(), {}},
        DecodeCase{
            "EqualBoundsGiveTheMinimum", RawLayer(0.5f, 0.5f, Hex("0000 ffff")), {0.5f, 0.5f}}),
    [](const auto& test) { return std::string(test.param.name); });

// Ties Reference itself to a number worked by hand, since the other tests trust it: 32768 / 65535
// * 2 - 1 = 1 / 65535, about 0.0000153.
TEST(DecodeUint16, MiddleValueIsAbout0_0000153) {
  EXPECT_NEAR(Reference(32768, -1, 1), 0.0000153f, 1e-7f);
}

TEST(DecodeUint16, EveryValueRoundsLikeTheStepwiseFormula) {
  std::string params;
  // Writes each value low byte first, so that decoded[v] below is the decoding of v itself.
  for (int v = 0; v < 65536; ++v) {
    params.push_back(static_cast<char>(v & 0xff));
    params.push_back(static_cast<char>(v >> 8));
  }
  const float min = -0.3712f;
  const float max = 1.9031f;
  // The temporary layer lives until the end of this statement, long enough for the view, and the
  // vector is kept on its own.
  const std::vector<float> decoded = Uint16LayerView(RawLayer(min, max, params)).ToFloatVector();
  ASSERT_EQ(decoded.size(), 65536u);
  for (int v = 0; v < 65536; ++v) {
    // An assertion rather than an expectation: a systematic rounding difference stops at its first
    // v instead of printing thousands of failures.
    ASSERT_EQ(decoded[v], Reference(static_cast<uint16_t>(v), min, max)) << "v = " << v;
  }
}

// A layer that decodes exactly to `values`, which hold at most two distinct
// numbers: the smaller is min_val (v = 0), the larger max_val (v = 65535).
pbvantal::Weights::Layer Exact(const std::vector<float>& values) {
  // The values must not be empty, because both iterators would then be the end and may not be
  // dereferenced. Block leaves out empty vectors for this reason.
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  std::string params;
  // Values equal to the smaller number become 0 and the rest 65535: {0.5, 0.25} gives the range
  // 0.25 .. 0.5 and the bytes ffff 0000. When all are equal, each one is stored as 0.
  for (float v : values) params += v == *lo ? Hex("0000") : Hex("ffff");
  return RawLayer(*lo, *hi, params);
}

// The vectors of a FloatWeights::ConvBlock, in its member order.
struct ExpectedBlock {
  // This order differs from FoldCase::layers, where means and stddivs come before gammas and
  // betas.
  std::vector<float> weights, biases, bn_gammas, bn_betas, bn_means, bn_stddivs;
};

struct FoldCase {
  const char* name;
  // An empty vector, or one left off the end of the list, leaves its layer unset.
  std::vector<std::vector<float>> layers;  // weights, biases, means, stddivs, gammas, betas
  ExpectedBlock expected;
};

pbvantal::Weights::ConvBlock Block(const std::vector<std::vector<float>>& layers) {
  pbvantal::Weights::ConvBlock block;
  // The order has to match FoldCase::layers, and six is the most entries a case may have.
  pbvantal::Weights::Layer* fields[] = {block.mutable_weights(),   block.mutable_biases(),
                                        block.mutable_bn_means(),  block.mutable_bn_stddivs(),
                                        block.mutable_bn_gammas(), block.mutable_bn_betas()};
  for (size_t i = 0; i < layers.size(); ++i) {
    if (!layers[i].empty()) *fields[i] = Exact(layers[i]);
  }
  return block;
}

class FoldBatchNorm : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldBatchNorm, FoldsIntoWeightsAndBiases) {
  const FoldCase& c = GetParam();
  const FloatWeights::ConvBlock got(Block(c.layers));
  // The tolerance absorbs the rounding of the 1e-5 added to the stddivs and of the square root. An
  // expected {} matches an empty vector only, so it also checks that the batch normalization
  // vectors are gone after a fold.
  const auto near = [](const std::vector<float>& v) {
    std::vector<::testing::Matcher<float>> m;
    for (float x : v) m.push_back(::testing::FloatNear(x, 1e-5f));
    return ::testing::ElementsAreArray(m);
  };
  EXPECT_THAT(got.weights, near(c.expected.weights));
  EXPECT_THAT(got.biases, near(c.expected.biases));
  EXPECT_THAT(got.bn_means, near(c.expected.bn_means));
  EXPECT_THAT(got.bn_stddivs, near(c.expected.bn_stddivs));
  EXPECT_THAT(got.bn_gammas, near(c.expected.bn_gammas));
  EXPECT_THAT(got.bn_betas, near(c.expected.bn_betas));
}

// Each channel's factor is gamma / sqrt(stddiv + 1e-5), and its bias becomes beta - factor * (mean
// - bias). For the second channel of BiasSubtractedFromMean the factor is 1 / 1, so the weight
// stays -2 and the bias is 0 - 1 * (0 - 0.25) = 0.25. Without weights or without means nothing is
// folded, and the decoded vectors stay where they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, FoldBatchNorm,
    ::testing::Values(
        // Stddivs 0.99999 + 1e-5 make a divisor of 1: gamma stays 2.
        FoldCase{"WorkedExample",
                 {{1, 1, 1, 1}, {0, 0}, {1, 1}, {0.99999f, 0.99999f}, {2, 2}, {0.5f, 0.5f}},
                 {{2, 2, 2, 2}, {-1.5f, -1.5f}, {}, {}, {}, {}}},
        FoldCase{"BiasSubtractedFromMean",
                 // w * 2 / sqrt(4) and 0.25 - 2 / 2 * (1.5 - 0.5)
                 {{1, -2}, {0.5f, 0.25f}, {1.5f, 0}, {4 - 1e-5f, 1 - 1e-5f}, {2, 1}, {0.25f, 0}},
                 {{1, -2}, {-0.75f, 0.25f}, {}, {}, {}, {}}},
        FoldCase{"NoBetasOrGammasFoldAsOneAndZero",
                 {{2, 2}, {0.5f}, {1.5f}, {1 - 1e-5f}},
                 {{2, 2}, {-1}, {}, {}, {}, {}}},
        FoldCase{"NoBiasesFoldAsZero",
                 {{3}, {}, {1}, {1 - 1e-5f}, {1}, {0}},
                 {{3}, {-1}, {}, {}, {}, {}}},
        FoldCase{"NoWeightsStaysAsDecoded",
                 {{}, {0.5f}, {1}, {2}, {3}, {4}},
                 {{}, {0.5f}, {3}, {4}, {1}, {2}}},
        FoldCase{"NoMeansStaysAsDecoded",
                 {{1, 2}, {0.5f}, {}, {2}, {3}, {4}},
                 {{1, 2}, {0.5f}, {3}, {4}, {}, {2}}},
        FoldCase{"NoStddivsSkipsTheScaling",
                 // gamma 2 as it is; the mean keeps the bias: 0.5 - 2 * 1.
                 {{1}, {0.25f}, {1}, {}, {2}, {0.5f}},
                 {{2}, {-1.5f}, {}, {}, {}, {}}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(FoldBatchNorm, RefusesVectorsThatDoNotFitTheChannels) {
  // The last row ends after five entries, so its betas stay unset, while the case without both
  // gammas and betas folds normally.
  const std::vector<std::vector<std::vector<float>>> bad = {
      {{1, 1, 1, 1}, {0, 0}, {1}, {1, 1}, {1, 1}, {0, 0}},        // fewer means
      {{1, 1, 1, 1}, {0, 0}, {1, 1}, {1, 1, 1}, {1, 1}, {0, 0}},  // more stddivs
      {{1, 1, 1}, {0, 0}, {1, 1}, {1, 1}, {1, 1}, {0, 0}},        // weights not a multiple
      {{1, 1}, {0}, {1}, {1}, {1, 1}},                            // gammas without betas
  };
  for (const auto& layers : bad) {
    EXPECT_THROW(FloatWeights::ConvBlock{Block(layers)}, Exception);
  }
}

// Every value is used once, so two members filled from each other's fields would show up. The
// blocks get weights alone, with no means, and so pass through without folding.
TEST(FloatWeights, FillsEveryMemberFromItsField) {
  // Each layer holds one value: its field's position in this list.
  pbvantal::Weights w;
  pbvantal::Weights::Layer* layers[] = {
      w.mutable_ip_pol_w(),  w.mutable_ip_pol_b(),  w.mutable_ip1_val_w(), w.mutable_ip1_val_b(),
      w.mutable_ip2_val_w(), w.mutable_ip2_val_b(), w.mutable_ip1_mlh_w(), w.mutable_ip1_mlh_b(),
      w.mutable_ip2_mlh_w(), w.mutable_ip2_mlh_b()};
  for (int i = 0; i < 10; ++i) *layers[i] = Exact({static_cast<float>(i + 1)});
  pbvantal::Weights::ConvBlock* blocks[] = {w.mutable_input(), w.mutable_policy1(),
                                            w.mutable_policy(), w.mutable_value(), w.mutable_mlh()};
  for (int i = 0; i < 5; ++i) *blocks[i]->mutable_weights() = Exact({static_cast<float>(20 + i)});
  // Everything written through this pointer comes before the second add_residual, so the test
  // doesn't depend on the pointer surviving growth of the list.
  auto* with_se = w.add_residual();
  *with_se->mutable_conv1()->mutable_weights() = Exact({30});
  *with_se->mutable_conv2()->mutable_weights() = Exact({31});
  *with_se->mutable_se()->mutable_w1() = Exact({32});
  *with_se->mutable_se()->mutable_b1() = Exact({33});
  *with_se->mutable_se()->mutable_w2() = Exact({34});
  *with_se->mutable_se()->mutable_b2() = Exact({35});
  *w.add_residual()->mutable_conv1()->mutable_weights() = Exact({40});

  const FloatWeights f(w);
  const std::vector<float>* vectors[] = {&f.ip_pol_w,  &f.ip_pol_b,  &f.ip1_val_w, &f.ip1_val_b,
                                         &f.ip2_val_w, &f.ip2_val_b, &f.ip1_mlh_w, &f.ip1_mlh_b,
                                         &f.ip2_mlh_w, &f.ip2_mlh_b};
  for (int i = 0; i < 10; ++i) EXPECT_THAT(*vectors[i], ElementsAre(i + 1.0f)) << i;
  const FloatWeights::ConvBlock* convs[] = {&f.input, &f.policy1, &f.policy, &f.value, &f.mlh};
  for (int i = 0; i < 5; ++i) EXPECT_THAT(convs[i]->weights, ElementsAre(20.0f + i)) << i;
  // Must stop here on a wrong size, because the lines below index both blocks.
  ASSERT_EQ(f.residual.size(), 2u);
  EXPECT_THAT(f.residual[0].conv1.weights, ElementsAre(30.0f));
  EXPECT_THAT(f.residual[0].conv2.weights, ElementsAre(31.0f));
  EXPECT_THAT(f.residual[0].se.w1, ElementsAre(32.0f));
  EXPECT_THAT(f.residual[0].se.b1, ElementsAre(33.0f));
  EXPECT_THAT(f.residual[0].se.w2, ElementsAre(34.0f));
  EXPECT_THAT(f.residual[0].se.b2, ElementsAre(35.0f));
  EXPECT_TRUE(f.residual[0].has_se);
  EXPECT_THAT(f.residual[1].conv1.weights, ElementsAre(40.0f));
  EXPECT_FALSE(f.residual[1].has_se);
  EXPECT_THAT(f.residual[1].se.w1, IsEmpty());
  EXPECT_THAT(f.residual[1].se.b2, IsEmpty());
}

// Sizes follow from the shape: with 16 filters and an se_ratio of 4, w1 has 16 / 4 = 4 rows of 16,
// and b2 has 2 * 16 = 32 entries. The empty bn_means show that the generated input block was
// folded.
TEST(FloatWeights, GeneratedNetworkHasTheLayoutBackendsExpect) {
  NetworkShape shape;
  shape.blocks = 2;
  shape.filters = 16;
  shape.se_ratio = 4;
  const FloatWeights f(BuildRandomNet(shape).weights());
  EXPECT_EQ(f.input.weights.size(), 16u * 112 * 9);
  EXPECT_EQ(f.input.biases.size(), 16u);
  EXPECT_THAT(f.input.bn_means, IsEmpty());
  ASSERT_EQ(f.residual.size(), 2u);
  EXPECT_EQ(f.residual[1].conv2.weights.size(), 16u * 16 * 9);
  EXPECT_EQ(f.residual[1].se.w1.size(), 4u * 16);
  EXPECT_EQ(f.residual[1].se.b2.size(), 32u);
  EXPECT_EQ(f.policy1.biases.size(), 16u);
  EXPECT_EQ(f.policy.weights.size(), 80u * 16 * 9);
  EXPECT_EQ(f.policy.biases.size(), 80u);
  EXPECT_THAT(f.ip_pol_w, IsEmpty());
  EXPECT_EQ(f.ip1_val_w.size(), 128u * 32 * 64);
  EXPECT_EQ(f.ip2_val_b.size(), 3u);
  EXPECT_EQ(f.mlh.biases.size(), 8u);
  EXPECT_EQ(f.ip2_mlh_w.size(), 128u);
  for (float x : f.residual[0].conv1.weights) ASSERT_TRUE(std::isfinite(x));
}

}  // namespace
}  // namespace vantal
