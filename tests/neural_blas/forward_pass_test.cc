/*
 * Runs ForwardPass on random networks and compares its outputs with the double-precision
 * reference, with the same pass split into other chunks and blocks, and between the two matrix
 * libraries. The tests all go through RunPass, which prepares its own copy of the weights, so the
 * caller's copy can still be given to the reference. Maps, weights and positions come from fixed
 * seeds, so both sides of a comparison see the same network and input. Differences are held to
 * tolerances, since the pass works in floats and its rounding depends on the order of the sums.
 */
#include "neural/blas/forward_pass.h"

#include <gtest/gtest.h>

#include "common/fixture_network.h"
#include "common/reference_forward.h"
#include "neural/blas/gemm_eigen.h"
#include "neural/blas/gemm_openblas.h"
#include "neural/blas/layers.h"
#include "neural/network_description.h"
#include "neural/shared/planes.h"

namespace vantal::blas {
namespace {

using namespace testing;

struct PassOutputs {
  std::vector<std::vector<float>> policies;
  // Flat over the batch: q_values has three entries per position with wdl and one without;
  // m_values is empty without the moves-left head.
  std::vector<float> q_values, m_values;
  // With wdl, the first entry of the triple minus the third: position 1 reads elements 3 and 5.
  double Q(size_t i, bool wdl) const {
    return wdl ? q_values[3 * i] - q_values[3 * i + 2] : q_values[i];
  }
  // Zero without wdl, as in the reference, so it can be compared for every shape.
  double D(size_t i, bool wdl) const { return wdl ? q_values[3 * i + 1] : 0.0; }
};

ForwardConfig ConfigOf(const Shape& s, const std::vector<int16_t>& map, size_t max_batch,
                       size_t block) {
  ForwardConfig config;
  config.block_positions = block;
  config.wdl = s.wdl;
  config.moves_left = s.moves_left;
  config.conv_policy = s.conv_policy;
  config.max_batch_size = max_batch;
  config.policy_map = map;
  return config;
}

// The backend's way: validate, transform the filters once, run the pass.
PassOutputs RunPass(const Gemm& gemm, FloatWeights w, const Shape& s,
                    const std::vector<int16_t>& map, const std::vector<EncodedPlanes>& positions,
                    size_t max_batch, size_t block = ForwardConfig::kDefaultBlockPositions) {
  const ForwardConfig config = ConfigOf(s, map, max_batch, block);
  // Has to run before the transform, while w still holds the filters as decoded.
  NetworkDescription::FromWeights(w, FormatOf(s))->RequireLayers(s.moves_left);
  PrepareForwardWeights(w, s.conv_policy);
  PassOutputs out;
  std::vector<float> policies;
  ForwardPass(gemm, LayersOf(w), config, positions.size(),
              [&](size_t i, float* dst) { ExpandPlanesToFloats(positions[i], dst); },
              {&policies, &out.q_values, &out.m_values});
  // The pass puts the policies one after another in a single vector; this cuts it into pieces of
  // 1858, so 9290 floats give 5. An incomplete tail is dropped, so a shortfall shows up as too few
  // policies.
  for (size_t i = 0; i + 1858 <= policies.size(); i += 1858) {
    out.policies.emplace_back(policies.begin() + i, policies.begin() + i + 1858);
  }
  return out;
}

class ForwardPassTest : public ::testing::TestWithParam<const Gemm*> {};

// Policy outputs are sums over up to a few thousand terms of size ~1;
// values go through tanh or softmax.
constexpr double kPolicyTolerance = 2e-4;
// Tighter than the policy's because tanh and softmax outputs are at most 1 in size. Moves left has
// no such bound, so its tolerance is scaled by 1 + m.
constexpr double kValueTolerance = 2e-5;

void ExpectMatchesReference(const PassOutputs& out, const FloatWeights& w, const Shape& s,
                            const std::vector<int16_t>& map,
                            const std::vector<EncodedPlanes>& positions, const char* name) {
  // The loops below index by position, so wrong sizes must end the check first.
  ASSERT_EQ(out.policies.size(), positions.size());
  ASSERT_EQ(out.q_values.size(), positions.size() * (s.wdl ? 3 : 1));
  ASSERT_EQ(out.m_values.size(), s.moves_left ? positions.size() : 0);
  for (size_t i = 0; i < positions.size(); ++i) {
    // The reference takes one position at a time, so results mixed up within a batch show as a
    // mismatch.
    const ReferenceOutputs ref =
        ReferenceForward(w, {s.wdl, s.moves_left, s.conv_policy}, map, positions[i]);
    for (size_t k = 0; k < 1858; ++k) {
      // Close to absolute near zero and relative for large values: a reference of 9 allows 2e-4 *
      // 10 = 2e-3.
      ASSERT_NEAR(out.policies[i][k], ref.policy[k],
                  kPolicyTolerance * (1 + std::abs(ref.policy[k])))
          << name << " position " << i << " policy " << k;
    }
    EXPECT_NEAR(out.Q(i, s.wdl), ref.q, kValueTolerance) << name << " position " << i;
    EXPECT_NEAR(out.D(i, s.wdl), ref.d, kValueTolerance) << name << " position " << i;
    if (s.moves_left) {
      EXPECT_NEAR(out.m_values[i], ref.m, kValueTolerance * (1 + ref.m)) << name << " " << i;
    }
  }
}

TEST_P(ForwardPassTest, AgreesWithReferenceOnEveryShape) {
  const std::vector<int16_t> map = RandomPolicyMap(11);
  uint32_t seed = 100;
  for (const NamedShape& c : kFixtureShapes) {
    const FloatWeights w = RandomWeights(c.shape, ++seed);
    const std::vector<EncodedPlanes> positions = RandomPositions(5, ++seed);
    const PassOutputs out = RunPass(*GetParam(), w, c.shape, map, positions, 256);
    ExpectMatchesReference(out, w, c.shape, map, positions, c.name);
  }
}

TEST_P(ForwardPassTest, AgreesWithReferenceForBatchSizesUpTo256) {
  const std::vector<int16_t> map = RandomPolicyMap(12);
  const Shape shape = kFixtureShapes[2].shape;
  const FloatWeights w = RandomWeights(shape, 7);
  // The last size fills the maximum batch of 256 exactly.
  for (size_t batch : {1, 2, 17, 64, 256}) {
    const std::vector<EncodedPlanes> positions = RandomPositions(batch, 1000 + batch);
    const PassOutputs out = RunPass(*GetParam(), w, shape, map, positions, 256);
    ExpectMatchesReference(out, w, shape, map, positions, "batch");
  }
}

TEST_P(ForwardPassTest, SplittingTheBatchChangesNoResult) {
  const std::vector<int16_t> map = RandomPolicyMap(13);
  for (const NamedShape& c : kFixtureShapes) {
    const FloatWeights w = RandomWeights(c.shape, 21);
    const std::vector<EncodedPlanes> positions = RandomPositions(5, 22);
    const PassOutputs whole = RunPass(*GetParam(), w, c.shape, map, positions, 256);
    // Chunks of the batch, and blocks of positions within them.
    for (const auto& [chunk, block] : {std::pair<size_t, size_t>{1, 16},
                                       {2, 16},
                                       {4, 16},
                                       {5, 16},
                                       {256, 1},
                                       {256, 3},
                                       {4, 3}}) {
      // Five positions in chunks of 2 run as 2, 2 and 1; in chunks of 4 with blocks of 3 they run
      // as 3 and 1, then 1.
      const PassOutputs split = RunPass(*GetParam(), w, c.shape, map, positions, chunk, block);
      ASSERT_EQ(split.policies.size(), whole.policies.size());
      ASSERT_EQ(split.q_values.size(), whole.q_values.size());
      ASSERT_EQ(split.m_values.size(), whole.m_values.size());
      for (size_t i = 0; i < positions.size(); ++i) {
        for (size_t k = 0; k < 1858; ++k) {
          // Not compared for equality: another split can change the order in which floats are
          // summed, and with it the rounding.
          ASSERT_NEAR(split.policies[i][k], whole.policies[i][k], 1e-5)
              << c.name << " chunk " << chunk << " block " << block << " position " << i;
        }
      }
      for (size_t i = 0; i < whole.q_values.size(); ++i) {
        EXPECT_NEAR(split.q_values[i], whole.q_values[i], 1e-6) << c.name << " chunk " << chunk;
      }
      for (size_t i = 0; i < whole.m_values.size(); ++i) {
        EXPECT_NEAR(split.m_values[i], whole.m_values[i], 1e-5) << c.name << " chunk " << chunk;
      }
    }
  }
}

TEST_P(ForwardPassTest, NoPositionsAppendNothing) {
  const Shape shape = kFixtureShapes[1].shape;
  const PassOutputs out = RunPass(*GetParam(), RandomWeights(shape, 1), shape, {}, {}, 256);
  EXPECT_TRUE(out.policies.empty());
  EXPECT_TRUE(out.q_values.empty());
  EXPECT_TRUE(out.m_values.empty());
}

TEST_P(ForwardPassTest, NegativeMovesLeftOutputBecomesZero) {
  Shape shape = kFixtureShapes[5].shape;
  FloatWeights w = RandomWeights(shape, 3);
  std::fill(w.ip2_mlh_w.begin(), w.ip2_mlh_w.end(), 0.0f);
  // With zero weights the output is the bias alone, -5 for any position. The shape must have the
  // moves-left head, or this vector would be empty.
  w.ip2_mlh_b[0] = -5.0f;
  const PassOutputs out = RunPass(*GetParam(), w, shape, {}, RandomPositions(3, 4), 256);
  EXPECT_EQ(out.m_values, (std::vector<float>{0, 0, 0}));
}

// The tests hold only addresses, so both functions must return references to objects that outlive
// the tests.
INSTANTIATE_TEST_SUITE_P(Gemms, ForwardPassTest, ::testing::Values(&OpenBlasGemm(), &EigenGemm()),
                         [](const auto& test) { return test.param->Name(); });

TEST(ForwardPassGemmsTest, EigenAndOpenBlasAgree) {
  const std::vector<int16_t> map = RandomPolicyMap(14);
  for (const NamedShape& c : kFixtureShapes) {
    const FloatWeights w = RandomWeights(c.shape, 31);
    const std::vector<EncodedPlanes> positions = RandomPositions(9, 32);
    // Nine positions with at most 4 at a time run as 4, 4 and 1.
    const PassOutputs a = RunPass(OpenBlasGemm(), w, c.shape, map, positions, 4);
    const PassOutputs b = RunPass(EigenGemm(), w, c.shape, map, positions, 4);
    for (size_t i = 0; i < positions.size(); ++i) {
      for (size_t k = 0; k < 1858; ++k) {
        // Ten times looser than in the splitting test, since two libraries may round differently
        // in each product.
        ASSERT_NEAR(a.policies[i][k], b.policies[i][k], 1e-4) << c.name;
      }
    }
    for (size_t i = 0; i < a.q_values.size(); ++i) EXPECT_NEAR(a.q_values[i], b.q_values[i], 1e-5);
    for (size_t i = 0; i < a.m_values.size(); ++i) EXPECT_NEAR(a.m_values[i], b.m_values[i], 1e-4);
  }
}

}  // namespace
}  // namespace vantal::blas
