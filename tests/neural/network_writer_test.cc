// The fixture writer and tools/makeweights: every shape they can write reads
// back, through our reader and through the Protocol Buffers library, as the
// message that was written.

#include "fixtures/network_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>

#include "neural/float_weights.h"
#include "neural/loader.h"
#include "protobuf_net_parser.h"
#include "utils/exception.h"
#include "weights_test_util.h"

namespace vantal {
namespace {

using testing::ScratchDir;

// The name ends up in the test's name, where GoogleTest wants it unique and free of spaces and
// punctuation. The flags and the shape must agree down to the seed, because the file written from
// the flags is compared with the message built from the shape.
struct ShapeCase {
  const char* name;
  const char* flags;  // the same shape as makeweights flags
  NetworkShape shape;
};

NetworkShape Shape(int blocks, int filters, bool se, bool conv_policy, bool wdl, bool moves_left,
                   int32_t input, uint64_t seed) {
  NetworkShape s;
  s.blocks = blocks;
  s.filters = filters;
  s.se = se;
  s.conv_policy = conv_policy;
  s.wdl = wdl;
  s.moves_left = moves_left;
  s.input_format = input;
  s.seed = seed;
  return s;
}

// Plain covers a network with no residual blocks, and the rows use five different input formats.
// The last row passes no policy, value or moves-left flag, so it also ties the defaults of
// makeweights to the values in its shape: convolution, WDL and moves-left on.
const ShapeCase kShapes[] = {
    {"Plain",
     "--blocks=0 --filters=8 --no-se --policy=classical --value=classical "
     "--no-moves-left --input=classical --seed=3",
     Shape(0, 8, false, false, false, false, 1, 3)},
    {"Everything",
     "--blocks=2 --filters=16 --se --policy=convolution --value=wdl --moves-left "
     "--input=transformed --seed=4",
     Shape(2, 16, true, true, true, true, 3, 4)},
    {"CastlingPlane",
     "--blocks=1 --filters=8 --se --policy=classical --value=wdl "
     "--no-moves-left --input=castling --seed=5",
     Shape(1, 8, true, false, true, false, 2, 5)},
    {"R50Scaled",
     "--blocks=3 --filters=4 --no-se --policy=convolution --value=classical "
     "--moves-left --input=r50 --seed=6",
     Shape(3, 4, false, true, false, true, 4, 6)},
    {"SideToMove", "--blocks=1 --filters=4 --se --se-ratio=2 --input=stm --seed=7",
     [] {
       // Shape has no parameter for se_ratio, so it is set afterwards; 4 filters with ratio 2 give
       // an SE width of 2.
       NetworkShape s = Shape(1, 4, true, true, true, true, 132, 7);
       s.se_ratio = 2;
       return s;
     }()},
};

class GeneratedNetworks : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(GeneratedNetworks, ReadBackThroughBothReaders) {
  const NetworkShape& shape = GetParam().shape;
  const pbvantal::Net net = BuildRandomNet(shape);
  const std::string bytes = SerializeNet(net);
  pbvantal::Net own;
  ParseNetWithOwnReader(bytes, own);
  EXPECT_EQ(own, net);
  pbvantal::Net library;
  ParseNetWithProtobuf(bytes, library);
  EXPECT_EQ(library, net);
  // Writing the parsed message again must give the same bytes, which also catches a difference in
  // encoding that comparing messages would miss.
  EXPECT_EQ(SerializeNet(own), bytes);
}

TEST_P(GeneratedNetworks, HaveTheirShape) {
  const NetworkShape& s = GetParam().shape;
  const pbvantal::Net net = BuildRandomNet(s);
  using NF = pbvantal::NetworkFormat;
  const auto& nf = net.format().network_format();
  EXPECT_EQ(net.magic(), kWeightsMagic);
  EXPECT_EQ(net.format().weights_encoding(), pbvantal::Format::LINEAR16);
  EXPECT_EQ(nf.input(), s.input_format);
  EXPECT_EQ(nf.network(),
            s.se ? NF::NETWORK_SE_WITH_HEADFORMAT : NF::NETWORK_CLASSICAL_WITH_HEADFORMAT);
  EXPECT_EQ(nf.policy(), s.conv_policy ? NF::POLICY_CONVOLUTION : NF::POLICY_CLASSICAL);
  EXPECT_EQ(nf.value(), s.wdl ? NF::VALUE_WDL : NF::VALUE_CLASSICAL);
  EXPECT_EQ(nf.output(), s.wdl ? NF::OUTPUT_WDL : NF::OUTPUT_CLASSICAL);
  EXPECT_EQ(nf.mlh_format(), s.moves_left ? NF::MOVES_LEFT_V1 : NF::MOVES_LEFT_NONE);

  const FloatWeights w(net.weights());
  const size_t f = s.filters;
  // One 3x3 kernel for each pair of filter and input plane: 16 filters need 16 * 112 * 9 = 16128
  // values.
  EXPECT_EQ(w.input.weights.size(), f * 112 * 9);
  ASSERT_EQ(w.residual.size(), static_cast<size_t>(s.blocks));
  for (const auto& block : w.residual) {
    EXPECT_EQ(block.conv1.weights.size(), f * f * 9);
    EXPECT_EQ(block.conv2.biases.size(), f);
    EXPECT_EQ(block.has_se, s.se);
    // Without SE both expected sizes are 0, so the block must carry no SE values. With it, 16
    // filters at a ratio of 4, say, give a width of 4, a w1 of 4 * 16 = 64 values and a b2 of 32,
    // two for each filter.
    const size_t se_width = s.se ? f / s.se_ratio : 0;
    EXPECT_EQ(block.se.w1.size(), se_width * f);
    EXPECT_EQ(block.se.b2.size(), s.se ? 2 * f : 0);
  }
  // The two policy heads exclude each other. The convolutional one has an extra 3x3 layer and no
  // dense layer; the classical one has a 1x1 convolution to 32 channels, then a dense layer from
  // 32 * 64 = 2048 inputs to 1858 moves.
  if (s.conv_policy) {
    EXPECT_EQ(w.policy1.weights.size(), f * f * 9);
    EXPECT_EQ(w.policy.weights.size(), 80 * f * 9);
    EXPECT_TRUE(w.ip_pol_w.empty());
  } else {
    EXPECT_TRUE(w.policy1.weights.empty());
    EXPECT_EQ(w.policy.weights.size(), 32 * f);
    EXPECT_EQ(w.ip_pol_w.size(), 1858u * 32 * 64);
    EXPECT_EQ(w.ip_pol_b.size(), 1858u);
  }
  EXPECT_EQ(w.value.weights.size(), 32 * f);
  EXPECT_EQ(w.ip1_val_w.size(), 128u * 32 * 64);
  EXPECT_EQ(w.ip2_val_w.size(), (s.wdl ? 3u : 1u) * 128);
  EXPECT_EQ(w.ip2_val_b.size(), s.wdl ? 3u : 1u);
  EXPECT_EQ(w.mlh.weights.size(), s.moves_left ? 8 * f : 0);
  EXPECT_EQ(w.ip1_mlh_w.size(), s.moves_left ? 128u * 8 * 64 : 0u);
  EXPECT_EQ(w.ip2_mlh_b.size(), s.moves_left ? 1u : 0u);
  // ASSERT stops at the first bad value; the layer has 128 * 2048 = 262144 of them, and EXPECT
  // could report each one.
  for (float x : w.ip1_val_w) ASSERT_TRUE(std::isfinite(x));
}

// Returns the exit status, or -1 when the program did not exit normally, since WEXITSTATUS means
// something only after WIFEXITED. The flags pass through the shell unquoted, so a value with a
// space in it would be split.
int RunMakeweights(const std::string& flags) {
  const std::string command =
      std::string(ZQ4_BUILD_DIR) + "/makeweights " + flags + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_P(GeneratedNetworks, MakeweightsWritesThemGzippedOrPlain) {
  const ShapeCase& c = GetParam();
  ScratchDir dir;
  const pbvantal::Net expected = BuildRandomNet(c.shape);
  // Both runs write to the same path, so the second must replace the first file completely.
  for (const char* compression : {"--gzip", "--plain"}) {
    const std::string path = dir / "net";
    ASSERT_EQ(RunMakeweights(std::string(c.flags) + " " + compression + " --output=" + path), 0);
    // A gzip stream begins with these two bytes, so the check fails both when --gzip leaves the
    // file plain and when --plain compresses it.
    EXPECT_EQ(testing::ReadFile(path).substr(0, 2) == "\x1f\x8b",
              std::string(compression) == "--gzip");
    EXPECT_EQ(LoadWeightsFile(path), expected) << compression;
    EXPECT_EQ(LoadWeightsFile(path, ProgramArguments::ProgramPath(), ParseNetWithProtobuf),
              expected)
        << compression;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, GeneratedNetworks, ::testing::ValuesIn(kShapes),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(GeneratedNetworks, SeedDecidesTheWeights) {
  NetworkShape a;
  a.blocks = 1;
  a.filters = 4;
  NetworkShape b = a;
  b.seed = a.seed + 1;
  // Two separate calls must agree, so the generator may carry no state from one call to the next.
  EXPECT_EQ(SerializeNet(BuildRandomNet(a)), SerializeNet(BuildRandomNet(a)));
  EXPECT_NE(BuildRandomNet(a).weights(), BuildRandomNet(b).weights());
}

TEST(Makeweights, HeaderFlagsMakeFilesTheLoaderRefuses) {
  ScratchDir dir;
  const std::string path = dir / "net";
  const std::string base = "--blocks=0 --filters=2 --output=" + path + " ";
  struct {
    const char* flags;
    const char* message;
  } cases[] = {
      {"--magic=1", "Invalid weight file: bad header."},
      {"--min-version=9.0.0", "Invalid weight file."},
      {"--encoding=0", "Invalid weight file: unsupported encoding."},
  };
  for (const auto& c : cases) {
    // makeweights itself must succeed with these header values; the refusal has to come from the
    // loader, with the message for that one field.
    ASSERT_EQ(RunMakeweights(base + c.flags), 0) << c.flags;
    try {
      LoadWeightsFile(path);
      ADD_FAILURE() << c.flags << " loaded";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  ASSERT_EQ(RunMakeweights(base + "--no-min-version --license=CC0"), 0);
  const pbvantal::Net net = LoadWeightsFile(path);
  EXPECT_FALSE(net.has_min_version());
  EXPECT_EQ(net.license(), "CC0");
}

// embedweights keeps only a copy that loads its weights, so the program is
// one with "<built in>" weights (tests/blackbox/test_embedweights.py has the
// programs it refuses).
TEST(Embedweights, AppendsAWeightsFileThatTheLoaderFindsInTheProgram) {
  ScratchDir dir;
  const std::string weights = dir / "net.pb.gz";
  const std::string program = dir / "zq4-with-net";
  const std::string original = std::string(ZQ4_BUILD_DIR) + "/zq4-dx12";
  ASSERT_EQ(RunMakeweights("--blocks=1 --filters=4 --seed=9 --output=" + weights), 0);
  const std::string command =
      std::string(ZQ4_BUILD_DIR) + "/embedweights " + original + " " + weights + " " + program;
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Naming the copy as the program too makes the loader look for the weights in it and not in the
  // running test. The result must equal what the separate weights file gives.
  EXPECT_EQ(LoadWeightsFile(program, program), LoadWeightsFile(weights));
  // The copy keeps the mode bits, without which it might not be executable.
  EXPECT_EQ(std::filesystem::status(program).permissions(),
            std::filesystem::status(original).permissions());
}

TEST(Makeweights, RefusesBadFlags) {
  ScratchDir dir;
  // Each run gets a usable output path, so status 2 can come only from the flag under test.
  const std::string out = " --output=" + (dir / "net");
  for (const char* flags : {"--blocks=x", "--filters=0", "--policy=big", "--se=1", "--colour=red",
                            "--min-version=1.2", "--input=", "stray"}) {
    EXPECT_EQ(RunMakeweights(flags + out), 2) << flags;
  }
  EXPECT_EQ(RunMakeweights("--blocks=1"), 2) << "no output";
  EXPECT_EQ(RunMakeweights("--help"), 0);
  // A refused run must leave nothing at the output path, not even a partial file.
  EXPECT_FALSE(std::filesystem::exists(dir / "net"));
}

}  // namespace
}  // namespace vantal
