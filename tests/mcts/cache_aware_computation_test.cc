/*
 * Checks how a batch of positions divides its work between the shared cache and the network.
 * Inputs are added first, then the batch is evaluated, and results are read back by the position's
 * index in the batch, whether they came from the cache or from the network. The fake network makes
 * its outputs from a tag in the input, so an expected number also shows which position it belongs
 * to. Batches in one test share the fixture's cache and network, which is how a later batch finds
 * what an earlier one stored.
 */
#include "mcts/cache_aware_computation.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "common/fake_network.h"
#include "common/test_util.h"

namespace vantal {
namespace {

// A network whose results are a function of each position's tag (its first
// plane's mask) and the move index; it counts its evaluations.
testing::FakeNetworkSettings Tagged() {
  // Tag 5 gives Q 0.05, D 0.005, M 5 and, for move index 300, a prior of 5 + 300 / 10000 = 5.03.
  // Such priors are not probabilities; they let a test read both the tag and the move from one
  // number.
  testing::FakeNetworkSettings s;
  s.key = [](const EncodedPlanes& planes) { return planes[0].mask; };
  s.q = [](uint64_t tag) { return static_cast<float>(tag) / 100; };
  s.d = [](uint64_t tag) { return static_cast<float>(tag) / 1000; };
  s.m = [](uint64_t tag) { return static_cast<float>(tag); };
  s.p = [](uint64_t tag, int move_index) {
    return static_cast<float>(tag) + move_index / 10000.0f;
  };
  return s;
}

EncodedPlanes Planes(uint64_t tag) {
  // The braces zero the other planes, and the key function above looks at the first one alone.
  EncodedPlanes planes{};
  planes[0].mask = tag;
  return planes;
}

class CacheAwareComputationTest : public ::testing::Test {
 protected:
  std::unique_ptr<CacheAwareComputation> NewBatch() {
    return std::make_unique<CacheAwareComputation>(network_.CreateComputation(), &cache_);
  }
  int evaluations() const { return network_.Evaluations(); }
  testing::FakeNetwork network_{Tagged()};
  NNCache cache_{100};
  // Deliberately not in ascending order: index 0 comes last, so the stored order differs from the
  // numeric order.
  const std::vector<uint16_t> policy_ = {7, 300, 1857, 0};
};

TEST_F(CacheAwareComputationTest, MissesGoToTheNetworkAndIntoTheCache) {
  auto batch = NewBatch();
  batch->AddInput(11, Planes(5), policy_);
  batch->AddInput(22, Planes(6), policy_);
  EXPECT_EQ(batch->BatchSize(), 2);
  EXPECT_EQ(batch->CacheMisses(), 2);
  batch->Evaluate();
  // The counter rises once per batch, not once per position: two misses cost one evaluation.
  EXPECT_EQ(evaluations(), 1);
  EXPECT_FLOAT_EQ(batch->QValue(1), 0.06f);
  EXPECT_FLOAT_EQ(batch->PValue(0, 300), 5.03f);
  EXPECT_EQ(cache_.GetSize(), 2);
  // Reads the stored entry directly under hash 22, the position with tag 6, without going through
  // the batch.
  auto pin = cache_.FindAndPin(22);
  ASSERT_TRUE(pin);
  EXPECT_FLOAT_EQ(pin->q, 0.06f);
  EXPECT_FLOAT_EQ(pin->d, 0.006f);
  EXPECT_FLOAT_EQ(pin->m, 6.0f);
  // An ASSERT, because the loop below indexes the stored policy up to this count.
  ASSERT_EQ(pin->policy_count, 4);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(pin->policy[k].index, policy_[k]);
    EXPECT_FLOAT_EQ(pin->policy[k].prior, 6.0f + policy_[k] / 10000.0f);
  }
}

TEST_F(CacheAwareComputationTest, HitsAreReadFromTheCache) {
  {
    // The first batch is gone before the second is made, so the hits below can come from the cache
    // alone.
    auto first = NewBatch();
    first->AddInput(11, Planes(5), policy_);
    first->Evaluate();
  }
  auto batch = NewBatch();
  // A failed lookup by hash adds no position. The batch size of 3 below is made up of hash 11
  // twice and hash 33 once.
  EXPECT_FALSE(batch->AddInputByHash(99));
  EXPECT_TRUE(batch->AddInputByHash(11));
  batch->AddInput(11, Planes(77), policy_);  // Found: the planes are not used.
  batch->AddInput(33, Planes(8), policy_);
  EXPECT_EQ(batch->BatchSize(), 3);
  EXPECT_EQ(batch->CacheMisses(), 1);
  batch->Evaluate();
  // Tag 77 would have given 0.77; 0.05 is the value stored for tag 5.
  EXPECT_FLOAT_EQ(batch->QValue(1), 0.05f);
  EXPECT_FLOAT_EQ(batch->MValue(0), 5.0f);
  // Position 2 of the batch is the first and sole input of the network's own computation, so the
  // batch has to translate the index.
  EXPECT_FLOAT_EQ(batch->QValue(2), 0.08f);
  // Priors asked in stored order, out of order, and one that is not there.
  EXPECT_FLOAT_EQ(batch->PValue(0, 7), 5.0007f);
  // Move 300 is asked for next in stored order, then 0 from the end of the list, then 1857 from
  // before it.
  EXPECT_FLOAT_EQ(batch->PValue(0, 300), 5.03f);
  EXPECT_FLOAT_EQ(batch->PValue(0, 0), 5.0f);
  EXPECT_FLOAT_EQ(batch->PValue(0, 1857), 5.1857f);
  // A move without a stored prior reads as zero, and the repeated question after it shows that a
  // failed search does not spoil later ones.
  EXPECT_EQ(batch->PValue(0, 1234), 0.0f);
  EXPECT_FLOAT_EQ(batch->PValue(0, 1857), 5.1857f);
}

TEST_F(CacheAwareComputationTest, AllHitsNeedNoEvaluation) {
  {
    auto first = NewBatch();
    first->AddInput(1, Planes(1), policy_);
    first->AddInput(2, Planes(2), policy_);
    first->Evaluate();
  }
  auto batch = NewBatch();
  batch->AddInput(2, Planes(2), policy_);
  batch->AddInput(1, Planes(1), policy_);
  batch->Evaluate();
  // Still 1, the count left by the first batch: the second Evaluate did not reach the network.
  EXPECT_EQ(evaluations(), 1);
  // The hits were added in reverse, so position 0 is hash 2 with Q 0.02.
  EXPECT_FLOAT_EQ(batch->QValue(0), 0.02f);
}

TEST_F(CacheAwareComputationTest, PinnedHitSurvivesEvictionUntilPopped) {
  {
    auto first = NewBatch();
    first->AddInput(1, Planes(4), policy_);
    first->Evaluate();
  }
  auto batch = NewBatch();
  ASSERT_TRUE(batch->AddInputByHash(1));
  // The batch holds a pin on the entry, so clearing the cache takes it out of the table but leaves
  // its value readable. A hit can also be read without calling Evaluate.
  cache_.Clear();
  EXPECT_EQ(cache_.GetSize(), 0);
  EXPECT_FLOAT_EQ(batch->QValue(0), 0.04f);
  batch->PopCacheHit();
  EXPECT_EQ(batch->BatchSize(), 0);
}

TEST_F(CacheAwareComputationTest, CacheOffSendsEverythingToTheNetwork) {
  // With capacity 0 nothing is stored, so the second round misses on the same hash again, and the
  // Q read after Evaluate must come from the network's result.
  cache_.Resize(0);
  for (int round = 0; round < 2; ++round) {
    auto batch = NewBatch();
    batch->AddInput(1, Planes(3), policy_);
    EXPECT_EQ(batch->CacheMisses(), 1);
    batch->Evaluate();
    EXPECT_FLOAT_EQ(batch->QValue(0), 0.03f);
  }
  EXPECT_EQ(evaluations(), 2);
  EXPECT_EQ(cache_.GetSize(), 0);
}

// A backend's NaN or infinity is a backend error, whichever output carries
// it; the batch's finite results before it are kept, the bad one is not.
TEST(CacheAwareComputationOutputs, ValuesThatAreNotFiniteAreABackendError) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas in the table capture nothing. Each one
    // replaces at most one output function and leaves the others as Tagged made them.
    void (*damage)(testing::FakeNetworkSettings*);  // applied to position tag 2
    const char* message;
  };
  const Case cases[] = {
      {"finite", [](testing::FakeNetworkSettings*) {}, kNoException},
      {"Q NaN",
       [](testing::FakeNetworkSettings* s) {
         s->q = [](uint64_t tag) { return tag == 2 ? kNaN : 0.5f; };
       },
       "Backend error: the network's Q for position 2 of a batch of 3 is nan, not a finite "
       "number."},
      {"D infinite",
       [](testing::FakeNetworkSettings* s) {
         s->d = [](uint64_t tag) { return tag == 2 ? kInf : 0.25f; };
       },
       "Backend error: the network's draw probability for position 2 of a batch of 3 is inf, "
       "not a finite number."},
      {"M minus infinity",
       [](testing::FakeNetworkSettings* s) {
         s->m = [](uint64_t tag) { return tag == 2 ? -kInf : 3.0f; };
       },
       "Backend error: the network's moves left for position 2 of a batch of 3 is -inf, not a "
       "finite number."},
      {"one prior NaN",
       [](testing::FakeNetworkSettings* s) {
         s->p = [](uint64_t tag, int move) { return tag == 2 && move == 1857 ? kNaN : 1.0f; };
       },
       "Backend error: the network's policy output 1857 for position 2 of a batch of 3 is nan, "
       "not a finite number."},
  };
  for (const Case& c : cases) {
    testing::FakeNetworkSettings settings = Tagged();
    c.damage(&settings);
    testing::FakeNetwork network(settings);
    NNCache cache(100);
    CacheAwareComputation batch(network.CreateComputation(), &cache);
    const std::vector<uint16_t> policy = {7, 1857};
    // The hashes are 11, 22 and 33. Tag 2 is the second input, and the messages call it position
    // 2, so they count from one.
    for (uint64_t tag : {1, 2, 3}) batch.AddInput(tag * 11, Planes(tag), policy);
    EXPECT_EQ(ErrorOf([&] { batch.Evaluate(); }), c.message) << c.name;
    EXPECT_TRUE(cache.ContainsKey(11)) << c.name;
    // The std::string makes this a comparison of text; two plain character pointers would be
    // compared by address.
    EXPECT_EQ(cache.ContainsKey(22), c.message == std::string(kNoException)) << c.name;
  }
}

}  // namespace
}  // namespace vantal
