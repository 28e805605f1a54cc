// What the loader refuses beyond malformed wire bytes: absurd entry counts,
// checked before parsing, and layers that cannot decode to finite numbers.
// Every case runs through ParseAndValidateNet with our own reader and with
// the Protocol Buffers library, which must refuse alike.

#include "neural/net_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "fixtures/network_writer.h"
#include "neural/loader.h"
#include "protobuf_net_parser.h"
#include "weights_test_util.h"

namespace vantal {
namespace {

using testing::Hex;
using testing::SmallNetShape;
using Layer = pbvantal::Weights::Layer;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The message of ParseAndValidateNet with each reader; both must agree.
std::string LoadError(const std::string& bytes) {
  const std::string own = ErrorOf([&] { ParseAndValidateNet(bytes); });
  const std::string with_library =
      ErrorOf([&] { ParseAndValidateNet(bytes, ParseNetWithProtobuf); });
  EXPECT_EQ(own, with_library);
  return own;
}

void SetRange(Layer* layer, float min, float max) {
  layer->set_min_val(min);
  layer->set_max_val(max);
}

pbvantal::Weights::Residual& Block(pbvantal::Weights* w, int i) {
  return (*w->mutable_residual())[static_cast<size_t>(i)];
}

struct LayerCase {
  const char* name;
  std::function<void(pbvantal::Weights*)> damage;
  const char* message;  // kNoException: the file loads
};

class DamagedLayer : public ::testing::TestWithParam<LayerCase> {};

TEST_P(DamagedLayer, IsRefusedByNameAtLoad) {
  const LayerCase& c = GetParam();
  pbvantal::Net net = BuildRandomNet(SmallNetShape(/*blocks=*/2));  // the cases reach residual[1]
  c.damage(net.mutable_weights());
  EXPECT_EQ(LoadError(SerializeNet(net)), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedLayer,
    ::testing::Values(
        LayerCase{"Undamaged", [](pbvantal::Weights*) {}, kNoException},
        // The reproducer: the value head's last biases.
        LayerCase{"NaNMinimum",
                  [](pbvantal::Weights* w) { SetRange(w->mutable_ip2_val_b(), kNaN, 1.0f); },
                  "Invalid weight file: layer ip2_val_b has the range nan .. 1, which is not "
                  "finite."},
        LayerCase{"InfiniteMaximum",
                  [](pbvantal::Weights* w) {
                    SetRange(w->mutable_input()->mutable_weights(), -1.0f, kInf);
                  },
                  "Invalid weight file: layer input.weights has the range -1 .. inf, which is "
                  "not finite."},
        LayerCase{"InfiniteMinimumInABlock",
                  [](pbvantal::Weights* w) {
                    SetRange(Block(w, 1).mutable_conv1()->mutable_bn_means(), -kInf, 0.0f);
                  },
                  "Invalid weight file: layer residual[1].conv1.bn_means has the range -inf .. "
                  "0, which is not finite."},
        // A convolutional policy head has no ip_pol_w: checked all the same.
        LayerCase{"NaNInALayerThatIsNotUsed",
                  [](pbvantal::Weights* w) { w->mutable_ip_pol_w()->set_max_val(kNaN); },
                  "Invalid weight file: layer ip_pol_w has the range 0 .. nan, which is not "
                  "finite."},
        LayerCase{
            "Reversed",
            [](pbvantal::Weights* w) { SetRange(Block(w, 0).mutable_se()->mutable_w1(), 1, -1); },
            "Invalid weight file: layer residual[0].se.w1 has the range 1 .. -1, whose "
            "maximum is below its minimum."},
        LayerCase{"SpanOverflows",
                  [](pbvantal::Weights* w) {
                    SetRange(w->mutable_policy()->mutable_biases(), -3e38f, 3e38f);
                  },
                  "Invalid weight file: layer policy.biases has the range -3e+38 .. 3e+38, too "
                  "wide for its values to be float numbers."},
        // Huge but finite ranges decode to numbers: a backend's output check
        // catches what such weights do in a forward pass.
        LayerCase{"WideButFinite",
                  [](pbvantal::Weights* w) {
                    SetRange(w->mutable_policy()->mutable_biases(), -1.5e38f, 1.5e38f);
                  },
                  kNoException},
        LayerCase{"EmptyRange",
                  [](pbvantal::Weights* w) { SetRange(w->mutable_ip2_val_w(), 3e38f, 3e38f); },
                  kNoException},
        LayerCase{"OddParams",
                  [](pbvantal::Weights* w) {
                    Layer* layer = Block(w, 1).mutable_conv2()->mutable_weights();
                    layer->set_params(layer->params() + "x");
                  },
                  "Invalid weight file: layer residual[1].conv2.weights has an odd number of "
                  "params bytes (289); its values are 16 bits each."},
        LayerCase{"OneByteOfParams",
                  [](pbvantal::Weights* w) { w->mutable_ip_pol_b()->set_params("x"); },
                  "Invalid weight file: layer ip_pol_b has an odd number of params bytes (1); its "
                  "values are 16 bits each."}),
    [](const auto& test) { return std::string(test.param.name); });

// --- Entry counts ------------------------------------------------------------

std::string Varint(uint64_t value) {
  std::string out;
  do {
    out.push_back(static_cast<char>((value & 0x7f) | (value >= 0x80 ? 0x80 : 0)));
    value >>= 7;
  } while (value != 0);
  return out;
}

// A length-delimited field.
std::string Field(uint32_t number, const std::string& payload) {
  return Varint(uint64_t{number} << 3 | 2) + Varint(payload.size()) + payload;
}

std::string Repeat(const std::string& bytes, uint64_t times) {
  std::string out;
  out.reserve(bytes.size() * times);
  for (uint64_t i = 0; i < times; ++i) out += bytes;
  return out;
}

// magic, format { weights_encoding: LINEAR16 }: a file that loads.
const std::string kHeader = Hex("0d d7 02 00 00  22 02 08 01");
// An empty residual entry of Weights.
const std::string kEmptyResidual = Hex("12 00");
// Field 7 (varint 0), which no message defines.
const std::string kUnknown = Hex("38 00");

std::string WithWeights(const std::string& weights) { return kHeader + Field(10, weights); }

const std::string kTooManyBlocks =
    "Invalid weight file: more than 10000 residual blocks, the most a network may have.";
const std::string kTooManyUnknown =
    "Invalid weight file: more than 1000000 fields that the weights format does not define.";

TEST(EntryCounts, ResidualBlocksUpToTheLimitLoad) {
  const pbvantal::Net net = ParseAndValidateNet(WithWeights(Repeat(kEmptyResidual, 10000)));
  EXPECT_EQ(net.weights().residual_size(), 10000);
}

TEST(EntryCounts, AbsurdCountsAreRefusedBeforeParsing) {
  struct Case {
    const char* name;
    std::string bytes;
    const std::string& message;
  };
  const Case cases[] = {
      {"one block too many", WithWeights(Repeat(kEmptyResidual, 10001)), kTooManyBlocks},
      // Two weights fields merge, so their blocks add up.
      {"blocks of two weights fields",
       WithWeights(Repeat(kEmptyResidual, 6000)) + Field(10, Repeat(kEmptyResidual, 4001)),
       kTooManyBlocks},
      // Followed by damage: the count speaks first.
      {"blocks, then a cut-off field", WithWeights(Repeat(kEmptyResidual, 10001)) + Hex("12 05 00"),
       kTooManyBlocks},
      {"unknown fields at the top", kHeader + Repeat(kUnknown, 1000001), kTooManyUnknown},
      // Counted in every message: here half in a layer of the input block.
      {"unknown fields at every level",
       kHeader + Repeat(kUnknown, 500000) +
           WithWeights(Field(1, Field(1, Repeat(Hex("48 00"), 500001)))),
       kTooManyUnknown},
      // The library keeps a defined field with another wire type as unknown.
      {"residual entries as varints", WithWeights(Repeat(Hex("10 00"), 1000001)), kTooManyUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(LoadError(c.bytes), c.message) << c.name;
}

TEST(EntryCounts, UnknownFieldsUpToTheLimitLoad) {
  // The header's weights_encoding counts as one: the library keeps an
  // enumeration value it does not name as an unknown field.
  EXPECT_EQ(ErrorOf([&] { ParseAndValidateNet(kHeader + Repeat(kUnknown, 999999)); }),
            kNoException);
  EXPECT_EQ(ErrorOf([&] { ParseAndValidateNet(kHeader + Repeat(kUnknown, 1000000)); }),
            kTooManyUnknown);
}

TEST(EntryCounts, MalformedBytesAreLeftToTheParser) {
  EXPECT_EQ(ErrorOf([] { CheckNetEntryCounts(Hex("0d d7 02 00 00  12 05 61")); }), kNoException);
  EXPECT_EQ(ErrorOf([] { ParseAndValidateNet(Hex("0d d7 02 00 00  12 05 61")); }),
            "The file is truncated.");
}

}  // namespace
}  // namespace vantal
