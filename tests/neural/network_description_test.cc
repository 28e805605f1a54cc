// The network description: what a loaded file's format and decoded weights
// tell the backends, the problems it keeps for the backends that run the
// affected layers, and the "formats I run" check.

#include "neural/network_description.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fixture_network.h"
#include "common/test_util.h"
#include "fixtures/network_writer.h"
#include "neural/net_message.h"

namespace vantal {
namespace {

using ::testing::ElementsAre;
using testing::FormatOf;
using ::testing::HasSubstr;
using testing::kFixtureShapes;
using testing::NamedShape;
using testing::RandomWeights;
using testing::Se;
using testing::Shape;

constexpr char kBatchNormProblem[] =
    "Invalid weight file: batch normalisation does not match its convolution.";

// The SE, policy, value, moves-left and input format settings stay at NetworkShape's defaults,
// which the first case below shows to be SE blocks, a convolutional policy, WDL, a moves-left head
// and input format 1. The layer sizes in the expected messages further down rest on these numbers;
// for example, 8 filters with se_ratio 2 give an SE width of 8 / 2 = 4.
NetworkShape Small() {
  NetworkShape shape;
  shape.blocks = 3;
  shape.filters = 8;
  shape.se_ratio = 2;
  shape.value_channels = 4;
  shape.value_hidden = 16;
  shape.mlh_channels = 2;
  shape.mlh_hidden = 6;
  return shape;
}

TEST(NetworkDescription, FormatAndDimsComeFromTheFile) {
  struct Case {
    const char* name;
    NetworkShape shape;
    NetworkFormatFlags format;
    NetworkDims dims;
  };
  // Turns off what Small leaves on, and moves the input format and the policy channel count off
  // their defaults, so that a value assumed instead of read from the file would show.
  NetworkShape classical = Small();
  classical.se = false;
  classical.conv_policy = false;
  classical.wdl = false;
  classical.moves_left = false;
  classical.input_format = 3;
  classical.policy_channels = 5;
  // The flags stand in the order input, output, network, policy, value, moves_left. In the dims,
  // the inner braces hold one SE width per block, and the number after value_hidden is
  // value_outputs: 3 for WDL, 1 for a scalar. The classical row stops there, so its moves-left
  // members take NetworkDims's defaults.
  const Case cases[] = {
      {"se_convpolicy_wdl_mlh",
       Small(),
       {1, 2, 4, 2, 2, 1},
       {112, 8, 3, {4, 4, 4}, true, 80, 4, 16, 3, true, 2, 6}},
      {"classical", classical, {3, 1, 3, 1, 1, 0}, {112, 8, 3, {0, 0, 0}, false, 5, 4, 16, 1}},
  };
  for (const Case& c : cases) {
    const auto description = NetworkDescription::FromNet(BuildRandomNet(c.shape));
    const NetworkFormatFlags& f = description->format();
    EXPECT_EQ((std::vector<int32_t>{f.input, f.output, f.network, f.policy, f.value, f.moves_left}),
              (std::vector<int32_t>{c.format.input, c.format.output, c.format.network,
                                    c.format.policy, c.format.value, c.format.moves_left}))
        << c.name;
    const NetworkDims& d = description->dims();
    const NetworkDims& e = c.dims;
    EXPECT_EQ(
        (std::vector<int>{d.input_planes, d.channels, d.blocks, d.policy_channels, d.value_channels,
                          d.value_hidden, d.value_outputs, d.mlh_channels, d.mlh_hidden}),
        (std::vector<int>{e.input_planes, e.channels, e.blocks, e.policy_channels, e.value_channels,
                          e.value_hidden, e.value_outputs, e.mlh_channels, e.mlh_hidden}))
        << c.name;
    // A block without SE counts as width 0 and is not left out, so the list has one entry per
    // block, and any_se depends on the values in it, not on its length.
    EXPECT_EQ(d.se_widths, e.se_widths) << c.name;
    EXPECT_EQ(d.any_se(), c.shape.se) << c.name;
    EXPECT_EQ(d.conv_policy, e.conv_policy) << c.name;
    EXPECT_EQ(d.moves_left, e.moves_left) << c.name;
    EXPECT_NO_THROW(description->RequireLayers(c.shape.moves_left)) << c.name;
  }
}

// A block whose batch normalisation does not fit is no reason to refuse the
// file for a backend that reads no weights; a backend that reads them gets the
// decoding's message, from both accessors.
TEST(NetworkDescription, KeepsADecodingProblemForTheBackendsThatReadWeights) {
  // Three means cannot match the 8 channels of block 1's second convolution, so folding the
  // normalisation into that convolution fails.
  pbvantal::Net net = BuildRandomNet(Small());
  *net.mutable_weights()->mutable_residual()->at(1).mutable_conv2()->mutable_bn_means() =
      EncodeLayer({0.0f, 0.0f, 0.0f});
  // Declared ahead of the macro because ASSERT_NO_THROW runs its statement in a block of its own,
  // where a variable declared inside would end.
  std::shared_ptr<const NetworkDescription> description;
  ASSERT_NO_THROW(description = NetworkDescription::FromNet(net));
  EXPECT_EQ(description->format().policy, 2);
  EXPECT_EQ(ErrorOf([&] { description->weights(); }), kBatchNormProblem);
  // The stored problem comes up even with the moves-left check off, since it belongs to the
  // decoding and not to one head.
  EXPECT_EQ(ErrorOf([&] { description->RequireLayers(false); }), kBatchNormProblem);
}

// Only the heads a backend runs are checked: a broken moves-left head stops
// the backends that evaluate it and no other.
TEST(NetworkDescription, ChecksTheMovesLeftHeadOnlyWhenAsked) {
  pbvantal::Net net = BuildRandomNet(Small());
  // An emptied layer still decodes, to no values, so the problem appears only when sizes are
  // compared: the head's single output needs one bias.
  net.mutable_weights()->mutable_ip2_mlh_b()->Reset();
  const auto description = NetworkDescription::FromNet(net);
  EXPECT_EQ(ErrorOf([&] { description->RequireLayers(false); }), kNoException);
  EXPECT_EQ(ErrorOf([&] { description->RequireLayers(true); }),
            "Weights do not fit the network: ip2_mlh_b has 0 values, expected 1.");
}

// The value head's size follows the value format, the policy head's kind the
// policy format.
TEST(NetworkDescription, HeadKindsFollowTheFormat) {
  struct Case {
    const char* name;
    void (*change)(pbvantal::NetworkFormat&);
    const char* error;
  };
  // Only the format changes; the weights stay as written. The policy layer has 80 channels over 8
  // filters, which is 80 * 8 * 9 = 5760 values with 3x3 kernels but 80 * 8 = 640 with the 1x1
  // kernels a classical policy has. In the same way a WDL head carries 3 biases where a scalar
  // head has 1.
  const Case cases[] = {
      {"as written", [](pbvantal::NetworkFormat&) {}, kNoException},
      {"scalar value format over a WDL head",
       [](pbvantal::NetworkFormat& f) { f.set_value(pbvantal::NetworkFormat::VALUE_CLASSICAL); },
       "Weights do not fit the network: ip2_val_b has 3 values, expected 1."},
      {"classical policy format over a convolutional head",
       [](pbvantal::NetworkFormat& f) { f.set_policy(pbvantal::NetworkFormat::POLICY_CLASSICAL); },
       "Weights do not fit the network: policy weights has 5760 values, expected 640."},
  };
  for (const Case& c : cases) {
    pbvantal::Net net = BuildRandomNet(Small());
    c.change(*net.mutable_format()->mutable_network_format());
    const auto description = NetworkDescription::FromNet(net);
    EXPECT_EQ(ErrorOf([&] { description->RequireLayers(true); }), c.error) << c.name;
  }
}

// The fields are checked in the order network, policy, value, moves-left, and the first mismatch
// ends the check: the row with value -1 and moves-left 7 reports only the value.
TEST(RequireFormats, NamesTheFirstFieldTheBackendDoesNotRun) {
  // Static storage lets the lambda at the end of this test use kNetworks without capturing it.
  static constexpr int32_t kNetworks[] = {3, 4};
  static constexpr int32_t kPolicies[] = {1, 2};
  static constexpr int32_t kValues[] = {1, 2};
  static constexpr int32_t kMovesLeft[] = {0, 1};
  const SupportedFormats all{kNetworks, kPolicies, kValues, kMovesLeft};
  struct Case {
    NetworkFormatFlags format;
    SupportedFormats supported;
    const char* error;
  };
  const Case cases[] = {
      {{1, 2, 4, 2, 2, 1}, all, kNoException},
      {{1, 2, 2, 0, 0, 0}, all, "Network format 2 is not supported by BLAS backend."},
      {{1, 2, 3, 0, 0, 0}, all, "Policy format 0 is not supported by BLAS backend."},
      {{1, 2, 3, 1, 3, 0}, all, "Value format 3 is not supported by BLAS backend."},
      {{1, 2, 3, 1, 1, 7}, all, "Movest left head format 7 is not supported by BLAS backend."},
      {{1, 2, 3, 1, -1, 7}, all, "Value format -1 is not supported by BLAS backend."},
      // Empty lists accept any value.
      {{1, 2, 2, 9, 9, 9}, {}, kNoException},
      {{1, 2, 9, 9, 9, 9},
       {{}, kPolicies, {}, {}},
       "Policy format 9 is not supported by BLAS "
       "backend."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { RequireFormats(c.format, c.supported, "BLAS"); }), c.error);
  }
  // The name goes into the message as given, so it can bring its own article.
  EXPECT_EQ(ErrorOf([] {
              RequireFormats({1, 2, 2, 1, 1, 0}, {kNetworks, {}, {}, {}}, "the CUDA");
            }),
            "Network format 2 is not supported by the CUDA backend.");
}

TEST(NetworkDescription, FromWeightsTakesTheRecordAsItIs) {
  FloatWeights weights;
  // The channel count is taken from the number of input biases, here 3; the SE width of a block
  // likewise comes from the length of its b1.
  weights.input.biases = {1, 2, 3};
  weights.residual.resize(2);
  weights.residual[1].has_se = true;
  weights.residual[1].se.b1 = {0, 0};
  NetworkFormatFlags format;
  // The number of value outputs follows this flag, so it is 3 even though the record has no value
  // head.
  format.value = 2;
  const auto description = NetworkDescription::FromWeights(weights, format);
  EXPECT_EQ(description->dims().channels, 3);
  EXPECT_THAT(description->dims().se_widths, ElementsAre(0, 2));
  EXPECT_EQ(description->dims().value_outputs, 3);
  // Building the description checked no sizes; RequireLayers does, starting with the input
  // convolution: 3 channels * 112 planes * 9 kernel values = 3024. The other layers missing here
  // are therefore not the ones named.
  EXPECT_THAT(ErrorOf([&] { description->RequireLayers(false); }),
              HasSubstr("input convolution weights has 0 values, expected 3024."));
}

// RequireLayers over a fixture of each shape with one layer damaged.
TEST(NetworkDescription, RequireLayersNamesTheLayerThatDoesNotFit) {
  // The expected sizes come from 8 filters: 8 * 112 * 9 = 8064 input weights, and 2 * 8 outputs
  // over an SE width of 4 make 64 values in w2. The first row damages nothing, because its shape
  // is what does not fit: 72 channels is the largest count still refused.
  struct Case {
    const char* name;
    Shape shape;
    void (*damage)(FloatWeights&);
    const char* message;
  } cases[] = {
      {"conv policy with 72 channels",
       {.conv_policy = true, .policy_channels = 72},
       [](FloatWeights&) {},
       "the convolutional policy head has 72 channels, at least 73 needed."},
      {"input weights short",
       {},
       [](FloatWeights& w) { w.input.weights.pop_back(); },
       "input convolution weights has 8063 values, expected 8064."},
      {"empty input", {}, [](FloatWeights& w) { w.input = {}; }, "the input convolution is empty."},
      {"residual conv2 biases",
       {},
       [](FloatWeights& w) { w.residual[1].conv2.biases.push_back(0); },
       "residual block 1 conv2 biases has 9 values, expected 8."},
      {"SE w2",
       {.se = Se::kAll},
       [](FloatWeights& w) { w.residual[0].se.w2.resize(3); },
       "residual block 0 SE w2 has 3 values, expected 64."},
      {"classical policy dense",
       {},
       [](FloatWeights& w) { w.ip_pol_b.resize(1857); },
       "ip_pol_b has 1857 values, expected 1858."},
      {"WDL head with one output",
       {.wdl = true},
       [](FloatWeights& w) { w.ip2_val_b.resize(1); },
       "ip2_val_b has 1 values, expected 3."},
      {"value dense",
       {},
       [](FloatWeights& w) { w.ip1_val_w.push_back(0); },
       "ip1_val_w has 4097 values, expected 4096."},
      {"moves-left head missing",
       {.moves_left = true},
       [](FloatWeights& w) { w.ip2_mlh_b.clear(); },
       "ip2_mlh_b has 0 values, expected 1."},
  };
  for (const Case& c : cases) {
    FloatWeights w = RandomWeights(c.shape, 5);
    c.damage(w);
    const auto description = NetworkDescription::FromWeights(w, FormatOf(c.shape));
    // Asking for the moves-left head wherever the shape has one is what lets the last row fail;
    // with false its missing layer would go unnoticed.
    EXPECT_THAT(ErrorOf([&] { description->RequireLayers(c.shape.moves_left); }),
                HasSubstr(std::string("Weights do not fit the network: ") + c.message))
        << c.name;
  }
}

// The counterpart of the damage test: undamaged fixtures must pass, so a size rule that is too
// strict for a valid combination of heads fails here.
TEST(NetworkDescription, RequireLayersAcceptsEveryFixtureShape) {
  for (const NamedShape& c : kFixtureShapes) {
    EXPECT_NO_THROW(NetworkDescription::FromWeights(RandomWeights(c.shape, 1), FormatOf(c.shape))
                        ->RequireLayers(c.shape.moves_left))
        << c.name;
  }
}

}  // namespace
}  // namespace vantal
