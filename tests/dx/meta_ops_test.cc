// The meta-command creation descriptions, byte for byte where drivers read
// them, and the variant a batch takes.

#include "neural/dx/meta_ops.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vantal::dx_backend {
namespace {

// Reads the description bytes back as 64-bit values at fixed offsets and compares them with sizes
// worked out from the arguments, so a field that moves or changes width shows up as a wrong value.
// The copy avoids any alignment demand on the byte buffer. A second description with other options
// then shows which fields follow them.
uint64_t At(const uint8_t* bytes, size_t offset) {
  uint64_t v;
  std::memcpy(&v, bytes + offset, 8);
  return v;
}

TEST(MetaOpsTest, GemmDescriptionFields) {
  const auto d = GemmDescription({.M = 48, .N = 64, .K = 112, .batch = 36, .fp16 = true});
  struct Field {
    size_t offset;
    uint64_t value;
  };
  // Tensor blocks start at 0, 160 and 488 and share one inner layout, with rows at +40, columns at
  // +48 and the total element count at +152. For the output that is 36 * 48 * 64 = 110592.
  const Field fields[] = {
      {0, 1},
      {16, 4},
      {24, 36},
      {32, 1},
      {40, 48},
      {48, 112},
      {56, 0},
      {64, 48 * 112},
      {80, 112},
      {88, 1},
      {104, 1},
      {136, 0},
      {144, 4096},
      {152, 36 * 48 * 112},
      {160 + 40, 112},
      {160 + 48, 64},
      {320, 0},
      {480, 1},
      {488 + 40, 48},
      {488 + 48, 64},
      {488 + 152, 36 * 48 * 64},
      {648, 1},
      {656, 0},
      {664, 0},
      {680, 0},
      {696, 1},
      {704, 0},
  };
  for (const Field& f : fields) EXPECT_EQ(At(d.data(), f.offset), f.value) << "offset " << f.offset;
  // These are neighbouring 4-byte floats, so an 8-byte read would merge them.
  float alpha, beta;
  std::memcpy(&alpha, d.data() + 672, 4);
  std::memcpy(&beta, d.data() + 676, 4);
  EXPECT_EQ(alpha, 1.0f);
  EXPECT_EQ(beta, 0.0f);
  const auto transposed = GemmDescription(
      {.M = 48, .N = 64, .K = 112, .batch = 1, .transpose_a = true, .transpose_b = true});
  EXPECT_EQ(At(transposed.data(), 0), 0u);
  EXPECT_EQ(At(transposed.data(), 40), 112u);  // A: K x M
  EXPECT_EQ(At(transposed.data(), 200), 64u);  // B: N x K
  EXPECT_EQ(At(transposed.data(), 656), 1u);
}

TEST(MetaOpsTest, ConvDescriptionFields) {
  const auto d = ConvDescription(16, {.Cin = 112, .Cout = 64, .relu = true, .bias = true});
  struct Field {
    size_t offset;
    uint64_t value;
  };
  // Same block bases as for GEMM, with the bias at 320. Offset 64 holds the elements of one input
  // position, 112 channels * 64 squares = 7168, and 160 + 64 those of one output's filter, 112 * 9
  // = 1008.
  const Field fields[] = {
      {24, 16},       {32, 112},      {40, 8},         {48, 8},        {64, 112 * 64},
      {72, 64},       {160 + 24, 64}, {160 + 32, 112}, {160 + 40, 3},  {160 + 64, 112 * 9},
      {320 + 24, 64}, {320 + 32, 1},  {480, 0},        {488 + 32, 64}, {648, 1},
      {656, 0},       {664, 0},       {672, 1},        {680, 1},       {688, 0},
      {696, 1},       {720, 1},       {728, 1},        {744, 1},       {768, 2},
      {776, 0},       {808, 0},       {816, 1},        {824, 9},       {840, 0},
      {848, 0},
  };
  for (const Field& f : fields) EXPECT_EQ(At(d.data(), f.offset), f.value) << "offset " << f.offset;
  const auto plain = ConvDescription(8, {.Cin = 4, .Cout = 4, .k = 1, .fp16 = true});
  EXPECT_EQ(At(plain.data(), 480), 1u);  // bias absent
  EXPECT_EQ(At(plain.data(), 720), 0u);  // no padding for 1x1
  // Held 9 in the description above, which asked for relu.
  EXPECT_EQ(At(plain.data(), 824), 0u);
  EXPECT_EQ(At(plain.data(), 840), 1u);
  EXPECT_EQ(At(plain.data(), 664), 1u);
}

TEST(MetaOpsTest, VariantsComeInBucketsOfEight) {
  const GemmMetaOp gemm;
  const ConvMetaOp conv;
  // Batches round up to a multiple of 8 and variants count from zero: 48 / 8 - 1 = 5, while 9
  // rounds up to 16 and takes variant 1.
  EXPECT_EQ(gemm.VariantFor(48), 5);  // a Winograd product over 12 samples
  EXPECT_EQ(gemm.VariantFor(1024), 127);
  EXPECT_EQ(conv.VariantFor(9), 1);
  EXPECT_EQ(conv.VariantFor(8), 0);
  EXPECT_EQ(conv.VariantFor(256), 31);
}

}  // namespace
}  // namespace vantal::dx_backend
