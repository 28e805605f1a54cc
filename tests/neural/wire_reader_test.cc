// The wire reader (ProtoMessage and the pbvantal classes), run side by side
// with the Protocol Buffers library's parser on the same bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "fixtures/network_writer.h"
#include "neural/loader.h"
#include "neural/net_checks.h"
#include "neural/net_message.h"
#include "protobuf_net_parser.h"
#include "utils/exception.h"
#include "weights_test_util.h"

namespace vantal {
namespace {

using testing::Hex;

pbvantal::Net ParseOwn(const std::string& bytes) {
  pbvantal::Net net;
  ParseNetWithOwnReader(bytes, net);
  return net;
}

pbvantal::Net ParseLibrary(const std::string& bytes) {
  pbvantal::Net net;
  ParseNetWithProtobuf(bytes, net);
  return net;
}

// Well-formed bytes: both readers must give this same message.
struct ReadCase {
  // Becomes the last part of the test's name, so it must be unique within its table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string bytes;
  // Runs on our reader's message only; the library's message is then compared with that one as a
  // whole, so the expectations hold for both.
  std::function<void(const pbvantal::Net&)> check;
};

class WireReaderReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(WireReaderReads, BothReadersGiveTheSameMessage) {
  const ReadCase& c = GetParam();
  const pbvantal::Net own = ParseOwn(c.bytes);
  c.check(own);
  EXPECT_EQ(own, ParseLibrary(c.bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WireReaderReads,
    ::testing::Values(
        ReadCase{"Empty", "",
                 [](const pbvantal::Net& net) {
                   // Absent fields read as defaults and an absent sub-message as an empty one, so
                   // net.weights() can be read without asking has_weights() first.
                   EXPECT_FALSE(net.has_magic());
                   EXPECT_FALSE(net.has_weights());
                   EXPECT_EQ(net.magic(), 0u);
                   EXPECT_EQ(net.license(), "");
                   EXPECT_EQ(net.weights().residual_size(), 0);
                   EXPECT_EQ(net, pbvantal::Net());
                 }},
        ReadCase{"MagicAsFixed32EndingAtTheEnd", Hex("0d d7 02 00 00"),
                 [](const pbvantal::Net& net) {
                   // Key 0d is field 1 with wire type 5 (1 * 8 + 5), and d7 02 00 00 is 0x2d7,
                   // lowest byte first. The value ends with the input, so a bounds check that is
                   // off by one would refuse it.
                   EXPECT_TRUE(net.has_magic());
                   EXPECT_EQ(net.magic(), 0x2d7u);
                 }},
        ReadCase{"MagicAsVarintIsSkipped", Hex("08 d7 05"),
                 [](const pbvantal::Net& net) {
                   // d7 05 is 0x57 + 5 * 128 = 727 = 0x2d7, the same number as above. Only the
                   // wire type differs, so a reader that looked at the field number alone would
                   // set magic here.
                   EXPECT_FALSE(net.has_magic());
                   EXPECT_EQ(net.magic(), 0u);
                 }},
        ReadCase{"LaterScalarReplacesEarlier", Hex("0d 01 00 00 00 0d d7 02 00 00"),
                 [](const pbvantal::Net& net) { EXPECT_EQ(net.magic(), 0x2d7u); }},
        ReadCase{"TwoFormatsMerge", Hex("22 02 08 01  22 04 12 02 08 03"),
                 [](const pbvantal::Net& net) {
                   // The encoding comes from the first occurrence and the network format from the
                   // second; replacing instead of merging would lose LINEAR16.
                   EXPECT_EQ(net.format().weights_encoding(), pbvantal::Format::LINEAR16);
                   EXPECT_TRUE(net.format().has_network_format());
                   EXPECT_EQ(net.format().network_format().input(),
                             pbvantal::NetworkFormat::INPUT_112_TRANSFORMED);
                 }},
        ReadCase{"ThreeResidualsInFileOrder",
                 // weights { residual {} residual { conv1 {} } residual { se {} } }
                 Hex("52 0a  12 00  12 02 0a 00  12 02 1a 00"),
                 [](const pbvantal::Net& net) {
                   const auto& w = net.weights();
                   // The entries are indexed below, so a wrong count must end the check here. The
                   // empty residual (12 00) still counts as an entry.
                   ASSERT_EQ(w.residual_size(), 3);
                   EXPECT_EQ(w.residual(0), pbvantal::Weights::Residual());
                   EXPECT_TRUE(w.residual(1).has_conv1());
                   EXPECT_FALSE(w.residual(1).has_se());
                   EXPECT_TRUE(w.residual(2).has_se());
                   EXPECT_FALSE(w.residual(2).has_conv1());
                 }},
        ReadCase{"UnknownFieldsOfEveryWireTypeAreSkipped",
                 // Field 7 as varint, fixed64, bytes and fixed32, then magic.
                 Hex("38 96 01  39 01 02 03 04 05 06 07 08  3a 02 ff ff  3d 01 02 03 04"
                     "0d d7 02 00 00"),
                 [](const pbvantal::Net& net) {
                   // Magic comes out right only if each skip consumed exactly its own bytes: two
                   // for the varint 96 01, eight for the fixed64, a length byte and two more, then
                   // four.
                   EXPECT_EQ(net.magic(), 0x2d7u);
                   EXPECT_FALSE(net.has_license());
                   EXPECT_FALSE(net.has_format());
                 }},
        ReadCase{"KnownFieldWithAnotherWireTypeIsSkipped", Hex("10 05  1d 01 00 00 00"),
                 [](const pbvantal::Net& net) {
                   EXPECT_FALSE(net.has_license());
                   EXPECT_FALSE(net.has_min_version());
                 }},
        ReadCase{"VarintKeepsLow32Bits",
                 // min_version { major: 2^32 + 7  patch: 9 }
                 Hex("1a 08  08 87 80 80 80 10  18 09"),
                 [](const pbvantal::Net& net) {
                   // The last byte, 10, adds 16 * 2^28 = 2^32, which the cut to 32 bits drops,
                   // leaving 7.
                   EXPECT_EQ(net.min_version().major(), 7u);
                   EXPECT_FALSE(net.min_version().has_minor());
                   EXPECT_EQ(net.min_version().patch(), 9u);
                 }},
        ReadCase{"EnumerationKeepsValuesTheSchemaDoesNotName",
                 // format { network_format { input: 77 policy: -1 } }
                 Hex("22 0f  12 0d  08 4d  20 ff ff ff ff ff ff ff ff ff 01"),
                 [](const pbvantal::Net& net) {
                   const auto& nf = net.format().network_format();
                   EXPECT_TRUE(nf.has_input());
                   // Compared as integers because the enumeration has no name for 77. The -1 is
                   // sign-extended to 64 bits, which is why it takes ten bytes.
                   EXPECT_EQ(static_cast<int32_t>(nf.input()), 77);
                   EXPECT_EQ(static_cast<int32_t>(nf.policy()), -1);
                   EXPECT_EQ(nf.mlh_format(), 0);
                 }},
        ReadCase{"SubMessagesMerge",
                 // min_version { major: 1 } min_version { minor: 2 }
                 Hex("1a 02 08 01  1a 02 10 02"),
                 [](const pbvantal::Net& net) {
                   EXPECT_EQ(net.min_version().major(), 1u);
                   EXPECT_EQ(net.min_version().minor(), 2u);
                 }},
        ReadCase{"LayerFieldsAndBytes",
                 // weights { input { weights { min_val: -1 max_val: 1 params: 00 00 ff } } }
                 Hex("52 13 0a 11 0a 0f  0d 00 00 80 bf  15 00 00 80 3f  1a 03 00 00 ff"),
                 [](const pbvantal::Net& net) {
                   const auto& layer = net.weights().input().weights();
                   EXPECT_EQ(layer.min_val(), -1.0f);
                   EXPECT_EQ(layer.max_val(), 1.0f);
                   // Hex keeps the length of the expected value; a plain literal would end at the
                   // first zero byte.
                   EXPECT_EQ(layer.params(), Hex("00 00 ff"));
                   EXPECT_FALSE(net.weights().input().has_biases());
                 }},
        ReadCase{"TextFields", Hex("12 03 61 62 63  2a 05 32 03 7a 71 34"),
                 [](const pbvantal::Net& net) {
                   EXPECT_EQ(net.license(), "abc");
                   EXPECT_EQ(net.training_params().zq4_params(), "zq4");
                 }}),
    [](const auto& test) { return std::string(test.param.name); });

// Malformed bytes: our reader's text; the library reports a parse error.
struct FaultCase {
  const char* name;
  std::string bytes;
  const char* message;
};

class WireReaderFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(WireReaderFaults, BothReadersRefuse) {
  const FaultCase& c = GetParam();
  EXPECT_EQ(ErrorOf([&] { ParseOwn(c.bytes); }), c.message);
  EXPECT_EQ(ErrorOf([&] { ParseLibrary(c.bytes); }), "Invalid weight file: parse error.");
}

// The text tells how reading failed. A varint that runs out (key, value or length) "seems
// truncated"; a length or fixed-width value that needs more bytes than are left "is truncated";
// wire types 3, 4, 6 and 7 and field numbers out of range are "unparseable". HugeLength is 2^63 -
// 1 with one byte left, so it has to be compared with the bytes left: adding it to a position
// could overflow. In KeyBeyond32Bits the sixth byte adds 2^35 to 0x0d; cutting the key to 32 bits
// before the range check would read a valid magic.
INSTANTIATE_TEST_SUITE_P(
    Cases, WireReaderFaults,
    ::testing::Values(
        FaultCase{"KeyCutOff", Hex("0d d7 02 00 00 80"), "The file seems truncated."},
        FaultCase{"VarintValueCutOff", Hex("08 80"), "The file seems truncated."},
        FaultCase{"LengthCutOff", Hex("12 80"), "The file seems truncated."},
        FaultCase{"LengthOneMoreThanLeft", Hex("12 03 61 62"), "The file is truncated."},
        FaultCase{"HugeLength", Hex("12 ff ff ff ff ff ff ff ff 7f 61"), "The file is truncated."},
        FaultCase{"Fixed32CutOff", Hex("0d d7 02 00"), "The file is truncated."},
        FaultCase{"Fixed64CutOff", Hex("39 01 02 03 04 05 06 07"), "The file is truncated."},
        FaultCase{"StartGroup", Hex("0b"), "The file seems to be unparseable."},
        FaultCase{"GroupInsideAMessage", Hex("1a 02 0b 0c"), "The file seems to be unparseable."},
        FaultCase{"EndGroup", Hex("0c"), "The file seems to be unparseable."},
        FaultCase{"WireType6", Hex("0e"), "The file seems to be unparseable."},
        FaultCase{"WireType7", Hex("0f"), "The file seems to be unparseable."},
        FaultCase{"FaultInANestedMessage", Hex("52 05 0a 03 0a 01 0a"),
                  "The file seems truncated."},
        // Field numbers run from 1 to 2^29 - 1, whatever the wire type.
        FaultCase{"FieldZeroVarint", Hex("00 05  0d d7 02 00 00"),
                  "The file seems to be unparseable."},
        FaultCase{"FieldZeroFixed64", Hex("01 01 02 03 04 05 06 07 08"),
                  "The file seems to be unparseable."},
        FaultCase{"FieldZeroBytes", Hex("02 01 ff"), "The file seems to be unparseable."},
        FaultCase{"FieldZeroFixed32", Hex("05 01 02 03 04"), "The file seems to be unparseable."},
        FaultCase{"FieldZeroInANestedMessage", Hex("52 04 0a 02 00 01"),
                  "The file seems to be unparseable."},
        // 2^29: key (2^29 << 3) | wire type.
        FaultCase{"FieldAboveTheLargestVarint", Hex("80 80 80 80 10 05"),
                  "The file seems to be unparseable."},
        FaultCase{"FieldAboveTheLargestBytes", Hex("82 80 80 80 10 01 ff"),
                  "The file seems to be unparseable."},
        FaultCase{"FieldAboveTheLargestFixed32", Hex("85 80 80 80 10 01 02 03 04"),
                  "The file seems to be unparseable."},
        // A key beyond 32 bits, whose low 32 bits would name field 1.
        FaultCase{"KeyBeyond32Bits", Hex("8d 80 80 80 80 01 d7 02 00 00"),
                  "The file seems to be unparseable."}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(WireReader, ElevenByteVarintIsRead) {
  // min_version { major: 5 } written with eleven bytes; the bytes after the
  // tenth add nothing. (The library refuses varints longer than ten bytes.)
  const pbvantal::Net net = ParseOwn(Hex("1a 0c 08 85 80 80 80 80 80 80 80 80 80 7f"));
  // Byte 85 gives 5 and the nine 80 bytes give zeros. The bits of the closing 7f would start at
  // bit 70, beyond a 64-bit value, so they must be dropped: shifting by that much is undefined in
  // C++.
  EXPECT_EQ(net.min_version().major(), 5u);
}

TEST(WireReader, LargestFieldNumberIsRead) {
  // Field 2^29 - 1, unknown to every message, then magic.
  const std::string bytes = Hex("f8 ff ff ff 0f 05  0d d7 02 00 00");
  // The key f8 ff ff ff 0f is 0xfffffff8, which fills all 32 bits: field 536870911 with wire type
  // 0, one field number below the fault cases.
  EXPECT_EQ(ParseOwn(bytes).magic(), 0x2d7u);
  EXPECT_EQ(ParseLibrary(bytes).magic(), 0x2d7u);
}

TEST(WireReader, MergeAddsToWhatIsHeldAndResetClearsIt) {
  pbvantal::Net net;
  net.MergeFromWire(Hex("0d d7 02 00 00  52 02 12 00"));
  net.MergeFromWire(Hex("52 02 12 00  12 01 78"));
  EXPECT_EQ(net.magic(), 0x2d7u);
  EXPECT_EQ(net.weights().residual_size(), 2);
  EXPECT_EQ(net.license(), "x");
  net.Reset();
  EXPECT_EQ(net, pbvantal::Net());
}

// Both readers on damaged copies of a real message: every prefix, and
// seeded random byte changes. Nothing may crash or read outside the bytes.
// They refuse the same bytes, and whatever they accept they read as the same
// message. (One difference is kept on purpose and tested above: ours reads a
// varint of more than ten bytes, the library refuses it.)
std::string SmallNetwork() {
  // Kept tiny because the prefix test parses once for each byte of the result, so its work grows
  // with the square of the size.
  NetworkShape shape;
  shape.blocks = 1;
  shape.filters = 2;
  shape.value_channels = 1;
  shape.value_hidden = 2;
  shape.mlh_channels = 1;
  shape.mlh_hidden = 2;
  shape.policy_channels = 1;
  shape.license = "CC0";
  return SerializeNet(BuildRandomNet(shape));
}

// The library's verdict is the yardstick: what it accepts ours must accept with an equal message,
// what it refuses ours must refuse with any text. ASSERT macros need a function that returns void,
// and a failure leaves only this call, so the callers' loops go on.
void ExpectReadersAgree(const std::string& bytes, const std::string& what) {
  pbvantal::Net own;
  pbvantal::Net library;
  const std::string own_error = ErrorOf([&] { ParseNetWithOwnReader(bytes, own); });
  const std::string library_error = ErrorOf([&] { ParseNetWithProtobuf(bytes, library); });
  if (library_error == kNoException) {
    ASSERT_EQ(own_error, kNoException) << what;
    ASSERT_EQ(own, library) << what;
  } else {
    ASSERT_EQ(library_error, "Invalid weight file: parse error.") << what;
    ASSERT_NE(own_error, kNoException) << what;
  }
  // The loader's own checks walk the same damaged bytes and messages safely;
  // these are far below the counts it refuses.
  ASSERT_EQ(ErrorOf([&] { CheckNetEntryCounts(bytes); }), kNoException) << what;
  // The outcome is dropped: a damaged network may fail these checks, and ErrorOf just catches
  // that. After a refused parse own may be filled only in part, so it is not checked.
  if (own_error == kNoException) ErrorOf([&] { CheckNetLayers(own); });
}

TEST(WireReader, ReadersAgreeOnEveryPrefix) {
  const std::string bytes = SmallNetwork();
  // Runs from the empty string to the whole network, both included. A cut between two top-level
  // fields leaves well-formed bytes, so some prefixes are accepted; n = 0 gives an empty message.
  for (size_t n = 0; n <= bytes.size(); ++n) {
    ExpectReadersAgree(bytes.substr(0, n), "prefix of " + std::to_string(n) + " bytes");
  }
}

TEST(WireReader, ReadersAgreeOnDamagedBytes) {
  const std::string bytes = SmallNetwork();
  std::mt19937 random(12345);
  for (int trial = 0; trial < 3000; ++trial) {
    std::string damaged = bytes;
    // One, two or three changes in turn: trial 5 makes 1 + 5 % 3 = 3. Fewer bytes may really
    // differ, as a draw can hit a position twice or pick the value already there.
    const int changes = 1 + trial % 3;
    for (int i = 0; i < changes; ++i) {
      // Since C++17 the right side of an assignment is evaluated first, so the new byte is drawn
      // before its position, whatever the compiler.
      damaged[random() % damaged.size()] = static_cast<char>(random() & 0xff);
    }
    ExpectReadersAgree(damaged, "trial " + std::to_string(trial));
  }
}

}  // namespace
}  // namespace vantal
