/*
 * Pins down the answers of a backend that computes them from a hash of the input planes and a seed
 * instead of running a network. The direct tests create it with MakeRandom, push planes into a
 * computation, call Evaluate and then read Q, D, P and M by input index. RandomFromOptions goes
 * through the process-wide BackendFactory instead, to check option handling and loading, and a
 * test that changes the registry's profile has to put it back. Many values are compared exactly,
 * so a change to the hash or to the order of the float arithmetic fails here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "chess/hash.h"
#include "fixtures/network_writer.h"
#include "neural/factory.h"
#include "neural/network_random.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"
#include "weights_test_util.h"

namespace vantal {
namespace {

// The null first argument stands where a network's weights would be described; this backend needs
// none. The options end with this function, so the backend must have read them by the time it is
// returned.
std::unique_ptr<Network> MakeRandom(const std::string& backend_options) {
  OptionsDict options;
  options.ParseConfigText(backend_options);
  return CreateRandomBackend(nullptr, options);
}

// Planes that differ from the all-empty position in one mask.
EncodedPlanes PlanesWithMask(int plane, uint64_t mask) {
  EncodedPlanes planes = NewEncodedPlanes();
  planes[plane].mask = mask;
  return planes;
}

TEST(RandomBackend, WorkedExample) {
  // Fixes the hash on its own, so that a failure tells a changed hash from a changed conversion.
  // The Q below follows from it: the hash leaves 111112 when divided by 200000, and 111112 /
  // 100000 - 1 = 0.11112.
  EXPECT_EQ(RandomBackendInputHash(NewEncodedPlanes(), 0), 0x068706e3d8cc3708ULL);

  auto network = MakeRandom("");
  auto computation = network->CreateComputation();
  computation->PushInput(NewEncodedPlanes());
  computation->Evaluate();
  ASSERT_EQ(computation->InputCount(), 1);
  EXPECT_EQ(computation->QValue(0), 0.11112f);
  EXPECT_NEAR(computation->DValue(0), 0.0543995f, 1e-7);
  // Policy values are multiples of 0.0003: 6810 * 0.0003 = 2.043.
  EXPECT_EQ(computation->PValue(0, 0), 2.043f);
  // 6187 * 0.0003f in single precision is 1.8561001, one step above the
  // float nearest to 1.8561.
  EXPECT_EQ(computation->PValue(0, 1857), 6187.0f * 0.0003f);
  EXPECT_FLOAT_EQ(computation->PValue(0, 1857), 1.8561f);
  EXPECT_EQ(computation->MValue(0), 0.0f);

  // The network is a temporary that is destroyed at the end of this statement, so a computation
  // has to go on working after its network is gone. Other tests here rely on this too.
  auto seeded = MakeRandom("seed=1")->CreateComputation();
  seeded->PushInput(NewEncodedPlanes());
  seeded->Evaluate();
  EXPECT_EQ(seeded->QValue(0), -0.65845f);
}

TEST(RandomBackend, NegativeSeedIsSignExtended) {
  // Seed -1 starts the hash at all ones, not at 0xffffffff.
  EncodedPlanes planes = NewEncodedPlanes();
  EXPECT_NE(RandomBackendInputHash(planes, -1), RandomBackendInputHash(planes, 0));
  uint64_t h = ~uint64_t{0};
  for (const auto& plane : planes) {
    // For each plane the mask is mixed in first, then the bits of its value; 0x3f800000 is 1.0 in
    // single precision, the value of a fresh plane. Swapping the two steps would change each hash.
    h = HashWordList({HashWordList({h, plane.mask}), 0x3f800000ULL});
  }
  EXPECT_EQ(RandomBackendInputHash(planes, -1), h);
}

// The hashes of a batch, taken several inputs side by side, are the hashes of
// the inputs one by one, whatever the batch's length (a whole number of
// groups or not) and the seed.
TEST(RandomBackend, BatchHashesAreTheSingleHashes) {
  std::vector<EncodedPlanes> planes;
  // Each input has its mask on a plane of its own, 0, 10 and so on up to 100, and a different
  // value on plane 109, so hashes that land in the wrong slot, or that skip the values, do not
  // match.
  for (int i = 0; i < 11; ++i) {
    planes.push_back(PlanesWithMask(i * 10 % 112, 0x9E3779B97F4A7C15ULL * (i + 1)));
    planes.back()[109].value = static_cast<float>(i);
  }
  for (const int seed : {0, -1, 12345}) {
    // Starts at 0, so an empty batch is covered, and the output is sized to the count, one hash
    // per input.
    for (size_t count = 0; count <= planes.size(); ++count) {
      std::vector<uint64_t> hashes(count);
      RandomBackendInputHashes(std::span<const EncodedPlanes>(planes.data(), count), seed, hashes);
      for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(hashes[i], RandomBackendInputHash(planes[i], seed))
            << "seed " << seed << ", " << count << " inputs, input " << i;
      }
    }
  }
}

TEST(RandomBackend, SamePlanesAndSeedGiveTheSameAnswers) {
  auto network = MakeRandom("seed=7");
  auto first = network->CreateComputation();
  auto second = MakeRandom("seed=7")->CreateComputation();
  auto other_seed = MakeRandom("seed=8")->CreateComputation();
  // The three computations get the same inputs in the same order, so only the seed can make their
  // answers differ.
  for (auto* c : {first.get(), second.get(), other_seed.get()}) {
    c->PushInput(PlanesWithMask(0, 0xFF00));
    c->PushInput(PlanesWithMask(5, 0x10));
    c->Evaluate();
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(first->QValue(i), second->QValue(i));
    EXPECT_EQ(first->DValue(i), second->DValue(i));
    EXPECT_EQ(first->PValue(i, 322), second->PValue(i, 322));
    EXPECT_EQ(first->QValue(i), first->QValue(i));  // repeated reads agree
    EXPECT_NE(first->QValue(i), other_seed->QValue(i));
  }
  // Two inputs of one batch must not share an answer, as they would if only the first were hashed.
  EXPECT_NE(first->QValue(0), first->QValue(1));
}

// The seed is given as well, to show that uniform overrides it. The policy is 1.0 for each move,
// with no scaling to a sum of 1.
TEST(RandomBackend, UniformAnswersConstantsButStillCountsInputs) {
  auto computation = MakeRandom("uniform=true,seed=3")->CreateComputation();
  for (int i = 0; i < 3; ++i) computation->PushInput(PlanesWithMask(i, 1ULL << i));
  computation->Evaluate();
  EXPECT_EQ(computation->InputCount(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(computation->QValue(i), 0.0f);
    EXPECT_EQ(computation->DValue(i), 0.0f);
    EXPECT_EQ(computation->MValue(i), 0.0f);
    for (int k : {0, 1000, 1857}) EXPECT_EQ(computation->PValue(i, k), 1.0f);
  }
}

TEST(RandomBackend, ValuesStayInTheirRanges) {
  auto computation = MakeRandom("")->CreateComputation();
  for (int i = 0; i < 500; ++i)
    computation->PushInput(PlanesWithMask(i % 112, i * 0x9E3779B97F4A7C15ULL));
  computation->Evaluate();
  for (int i = 0; i < computation->InputCount(); ++i) {
    const float q = computation->QValue(i);
    const float d = computation->DValue(i);
    EXPECT_GE(q, -1.0f);
    // The largest remainder, 199999, gives 199999 / 100000 - 1 = 0.99999, so Q reaches -1 but not
    // 1.
    EXPECT_LE(q, 0.99999f);
    EXPECT_GE(d, 0.0f);
    // D has to fit in what Q leaves, or the win or loss share would be negative. The strict bound
    // does not hold for Q = -1 with D = 0, where the sum is exactly 1; the next test covers that
    // case by itself, so new inputs here must not hit it.
    EXPECT_LT(d + std::fabs(q), 1.0f);
    for (int k : {0, 57, 1857, -1, 5000}) {  // out-of-range indices are hashed too
      EXPECT_GE(computation->PValue(i, k), 0.0f);
      // The top of the policy range is 9999 * 0.0003 = 2.9997.
      EXPECT_LE(computation->PValue(i, k), 2.9997f);
    }
  }
}

TEST(RandomBackend, HashAtAMultipleOf200000GivesALoss) {
  // Seed 89229 makes the hash of the empty planes a multiple of 200000.
  ASSERT_EQ(RandomBackendInputHash(NewEncodedPlanes(), 89229) % 200000, 0u);
  auto computation = MakeRandom("seed=89229")->CreateComputation();
  computation->PushInput(NewEncodedPlanes());
  computation->Evaluate();
  // Remainder 0 gives 0 / 100000 - 1 = -1, a certain loss, which leaves no room for a draw.
  EXPECT_EQ(computation->QValue(0), -1.0f);
  EXPECT_EQ(computation->DValue(0), 0.0f);
}

TEST(RandomBackend, EmptyComputationEvaluates) {
  auto computation = MakeRandom("")->CreateComputation();
  computation->Evaluate();
  EXPECT_EQ(computation->InputCount(), 0);
}

TEST(RandomBackend, DelayBlocksEachEvaluate) {
  for (const char* text : {"delay=0", "delay=-5"}) {
    auto computation = MakeRandom(text)->CreateComputation();
    computation->Evaluate();  // returns at once; nothing to measure
  }
  auto computation = MakeRandom("delay=50")->CreateComputation();
  computation->PushInput(NewEncodedPlanes());
  // The clock starts after PushInput, so only Evaluate is timed. The test sets no upper limit,
  // because a busy machine may sleep longer than asked.
  const auto start = std::chrono::steady_clock::now();
  computation->Evaluate();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(RandomBackend, InputModeSetsTheCapabilities) {
  struct Case {
    const char* text;
    int format;  // expected input format; 0: refused
    const char* error;
  };
  const Case cases[] = {
      {"", 1, nullptr},
      {"input_mode=3", 3, nullptr},
      {"input_mode=132", 132, nullptr},
      {"input_mode=5", 0, "Unsupported input plane encoding 5"},
      {"input_mode=-1", 0, "Unsupported input plane encoding -1"},
  };
  for (const auto& c : cases) {
    if (c.format) {
      auto network = MakeRandom(c.text);
      EXPECT_EQ(network->Capabilities().input_format, c.format) << c.text;
      EXPECT_EQ(network->Capabilities().mlh_format, 0) << c.text;
    } else {
      try {
        // The refusal must come while the backend is being created, before a computation is asked
        // for.
        MakeRandom(c.text);
        ADD_FAILURE() << c.text << " accepted";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

TEST(RandomBackend, InputModeChangesTheHashes) {
  // The same position encoded for another format hashes differently; here the
  // capabilities only report the format, the caller encodes for it.
  EncodedPlanes classical = NewEncodedPlanes();
  EncodedPlanes scaled = NewEncodedPlanes();
  // The masks are equal and only the values differ, so the hashes can differ only if the value is
  // hashed too.
  classical[109] = {~0ULL, 10.0f};
  scaled[109] = {~0ULL, 0.1f};
  EXPECT_NE(RandomBackendInputHash(classical, 0), RandomBackendInputHash(scaled, 0));
}

// Through the registry and LoadFromOptions, as the engine builds it.
class RandomFromOptions : public ::testing::Test {
 protected:
  // The options are declared before they are set, so that the parser knows their names. The parser
  // keeps its settings between LoadError calls, and a test may set WeightsFile first and then
  // load.
  RandomFromOptions() {
    BackendFactory::Instance().DeclareOptions(&parser_);
    parser_.ApplyUciSetOption("WeightsFile", "", "");
    parser_.ApplyUciSetOption("Backend", "random", "");
  }
  // Returns the exception's text, or a marker when loading succeeds; the network itself is dropped
  // at once. The exception is caught here so that the stderr capture ends on both paths, as
  // GoogleTest allows only one capture at a time.
  std::string LoadError(const std::string& backend_options) {
    parser_.ApplyUciSetOption("BackendOptions", backend_options, "");
    ::testing::internal::CaptureStderr();
    std::string error = "<no exception>";
    try {
      BackendFactory::Instance().LoadFromOptions(parser_.ContextDict());
    } catch (const Exception& e) {
      error = e.what();
    }
    ::testing::internal::GetCapturedStderr();
    return error;
  }
  OptionsParser parser_;
};

TEST_F(RandomFromOptions, UnknownOptionIsRejectedAfterCreation) {
  EXPECT_EQ(LoadError("seed=3,delay=0,uniform=false,input_mode=4"), "<no exception>");
  // An option that nothing has read by the end of creation is reported as unknown, under the type
  // its text suggests. That is why 2.5 below is refused as a floating point option: input_mode is
  // read as an integer, so the entry stays unread.
  EXPECT_EQ(LoadError("foo=1"), "Unknown integer option: random.foo");
  EXPECT_EQ(LoadError("input_mode=2.5"), "Unknown floating point option: random.input_mode");
}

// The random backend reads no weights, so a file that no compute backend
// could run still gives a working network, as long as the loader accepts it.
TEST_F(RandomFromOptions, AcceptsAFileWhoseLayersNoBackendCouldRun) {
  NetworkShape shape;
  shape.blocks = 1;
  shape.filters = 8;
  pbvantal::Net net = BuildRandomNet(shape);
  pbvantal::Weights* w = net.mutable_weights();
  *w->mutable_input()->mutable_bn_means() = EncodeLayer({0.0f});  // does not fold
  // With one mean for 8 filters and no biases in the last value layer, the file fails both
  // decoding and the size check, but neither matters to a backend that does not ask for weights.
  w->mutable_ip2_val_b()->Reset();
  const testing::ScratchDir dir;
  const std::string path = dir / "odd.pb.gz";
  WriteWeightsFile(path, SerializeNet(net), true);
  parser_.ApplyUciSetOption("WeightsFile", path, "");
  EXPECT_EQ(LoadError(""), "<no exception>");
}

TEST_F(RandomFromOptions, ProgramsWithoutInputModeRejectTheOption) {
  static constexpr int kFormats[] = {1};
  BackendFactory& registry = BackendFactory::Instance();
  // The registry is shared by the whole process, so the profile is restored at the end. The checks
  // between are EXPECT, not ASSERT, which would return early and leave the changed profile to
  // later tests.
  const NetworkProfile saved = registry.profile();
  registry.SetProfile({.input_formats = kFormats, .random_backend_input_mode = false});
  EXPECT_EQ(LoadError(""), "<no exception>");
  // The value 1 would be a valid input mode; it is refused here because the backend no longer
  // reads the option.
  EXPECT_EQ(LoadError("input_mode=1"), "Unknown integer option: random.input_mode");
  registry.SetProfile(saved);
}

TEST(RandomBackend, RegisteredInTheProgramsRegistry) {
  // Every backend the shared engine carries, in registry order (recordreplay
  // before roundrobin at equal priority -999).
  EXPECT_THAT(BackendFactory::Instance().BackendNames(),
              ::testing::ElementsAre("random", "check", "recordreplay", "roundrobin",
                                     "multiplexing", "demux"));
  const auto entries = BackendFactory::Instance().Entries();
  // ASSERT, because calling front on an empty list is undefined.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().priority, 0);
}

TEST(RandomBackendConcurrent, ComputationsOfOneNetworkRunOnSeveralThreads) {
  auto network = MakeRandom("seed=5");
  auto reference = network->CreateComputation();
  reference->PushInput(PlanesWithMask(3, 0x1234));
  reference->Evaluate();
  const float expected = reference->QValue(0);

  std::vector<std::thread> threads;
  // One counter per thread, sized before the threads start, so no two threads write to the same
  // element and the vector never moves.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which requires the join below to come before these locals end.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto computation = network->CreateComputation();
        computation->PushInput(PlanesWithMask(3, 0x1234));
        computation->Evaluate();
        if (computation->QValue(0) != expected) ++mismatches[t];
        (void)network->Capabilities();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0);
}

}  // namespace
}  // namespace vantal
