/*
 * Builds whole networks from small random nets and compares their policy, q, d and m outputs with
 * a double-precision reference, with evaluation one position at a time, or with answers fixed by
 * hand-set weights. Quietly creates a network and discards what it prints; tests that check the
 * printed lines capture stderr themselves and construct BlasNetwork directly. Forms are picked by
 * index through Form: 0 is Eigen, 1 is OpenBLAS and 2 is the form that reports both an Eigen
 * version and a BLAS batch size. Further tests cover options, refused nets, the backend registry
 * and concurrent use of one network.
 */
#include "neural/blas/network_blas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "common/fixture_network.h"
#include "common/network_outputs.h"
#include "common/reference_forward.h"
#include "fixtures/network_writer.h"
#include "neural/blas/gemm_eigen.h"
#include "neural/blas/gemm_openblas.h"
#include "neural/convolution_policy_map.h"
#include "neural/factory.h"
#include "neural/net_message.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace vantal::blas {
namespace {

using testing::RandomPositions;

using Results = NetworkOutputs;

Results Evaluate(Network& network, const std::vector<EncodedPlanes>& positions) {
  return EvaluateOutputs(network, positions);
}

NetworkShape SmallShape(bool se, bool conv_policy, bool wdl, bool moves_left) {
  return SmallNetworkShape(se, conv_policy, wdl, moves_left);
}

// Builds a label for failure messages, such as "se_convpolicy_wdl_mlh" when all four flags are on.
std::string Describe(const NetworkShape& s) {
  return std::string(s.se ? "se" : "plain") + (s.conv_policy ? "_convpolicy" : "_classical") +
         (s.wdl ? "_wdl" : "_scalar") + (s.moves_left ? "_mlh" : "");
}

// CreateBlasNetwork with its start-up lines kept off the test output.
std::unique_ptr<Network> Quietly(const BlasBackendForm& form,
                                 const std::shared_ptr<const NetworkDescription>& description,
                                 const OptionsDict& options) {
  ::testing::internal::CaptureStderr();
  // GoogleTest permits one stderr capture at a time, so the capture has to be closed on both the
  // normal and the throwing path; left open, it would abort the next test that starts one.
  try {
    auto network = CreateBlasNetwork(form, description, options);
    ::testing::internal::GetCapturedStderr();
    return network;
  } catch (...) {
    ::testing::internal::GetCapturedStderr();
    // Callers check the exception and its message, so it's passed on unchanged.
    throw;
  }
}
std::unique_ptr<Network> Quietly(const BlasBackendForm& form, const pbvantal::Net& net,
                                 const OptionsDict& options) {
  // FromNet runs before the other overload starts its capture, so an exception thrown by it leaves
  // no capture open.
  return Quietly(form, NetworkDescription::FromNet(net), options);
}

// The array is built on the first call and lasts until the program ends, so the returned
// references stay valid. The index isn't checked and must be 0, 1 or 2.
const BlasBackendForm& Form(int i) {
  static const BlasBackendForm forms[] = {EigenBackendForm(), OpenBlasBackendForm(),
                                          EigenBlasBackendForm()};
  return forms[i];
}

// Every shape the schema allows, on every form: the backend agrees with the
// double-precision reference computed from the decoded weights.
TEST(BlasNetworkTest, AgreesWithReferenceOnEveryShapeAndForm) {
  const std::vector<EncodedPlanes> positions = RandomPositions(3, 40);
  for (int bits = 0; bits < 16; ++bits) {
    // Each bit switches one feature, so 0 to 15 covers all combinations. For example, bits 5
    // (binary 0101) has se and wdl on, with the classical policy and no moves-left head.
    const NetworkShape shape = SmallShape(bits & 1, bits & 2, bits & 4, bits & 8);
    const auto description = NetworkDescription::FromNet(BuildRandomNet(shape));
    for (int f = 0; f < 3; ++f) {
      const BlasBackendForm& form = Form(f);
      OptionsDict options;
      auto network = Quietly(form, description, options);
      const Results r = Evaluate(*network, positions);
      // A moves-left value is expected only when the net has the head and the form runs it.
      const bool moves_left = shape.moves_left && form.moves_left_head;
      for (size_t i = 0; i < positions.size(); ++i) {
        // The reference is told whether the form runs the moves-left head, so that its m matches
        // forms that leave it out.
        const testing::ReferenceOutputs ref =
            testing::ReferenceForward(*description, positions[i], form.moves_left_head);
        const std::string where = Describe(shape) + " " + form.gemm->Name() + " " + form.name;
        for (int k = 0; k < 1858; ++k) {
          // The tolerance grows with the size of the value: 2e-4 near 0, but 2.2e-3 for a policy
          // value of 10.
          ASSERT_NEAR(r.policies[i][k], ref.policy[k], 2e-4 * (1 + std::abs(ref.policy[k])))
              << where << " policy " << k;
        }
        EXPECT_NEAR(r.q[i], ref.q, 2e-5) << where;
        EXPECT_NEAR(r.d[i], ref.d, 2e-5) << where;
        EXPECT_NEAR(r.m[i], ref.m, 2e-5 * (1 + ref.m)) << where;
        // A missing head must give exactly 0, which the tolerance above wouldn't enforce.
        if (!moves_left) {
          EXPECT_EQ(r.m[i], 0.0f) << where;
        }
        if (!shape.wdl) {
          EXPECT_EQ(r.d[i], 0.0f) << where;
        }
      }
    }
  }
}

// Batch sizes 1 to 256, chunked by batch_size or not: the same results as
// one position at a time, on both libraries.
TEST(BlasNetworkTest, ChunkingAndLibraryChangeNoResult) {
  const NetworkShape shape = SmallShape(true, true, true, true);
  const pbvantal::Net net = BuildRandomNet(shape);
  OptionsDict whole_options;
  // Both libraries are measured against this one Eigen network, so the comparison covers the
  // change of library as well as the change of batch size.
  auto single = Quietly(Form(0), net, whole_options);
  for (size_t batch : {1, 5, 64, 256}) {
    const std::vector<EncodedPlanes> positions = RandomPositions(batch, 50 + batch);
    std::vector<Results> alone;
    for (const EncodedPlanes& p : positions) alone.push_back(Evaluate(*single, {p}));
    for (int f = 0; f < 2; ++f) {
      // With batch_size 2, five positions are split into 2, 2 and 1, which exercises a short last
      // chunk; with 256, each batch here fits in one chunk.
      for (int batch_size : {2, 256}) {
        OptionsDict options;
        options.StoreInt("batch_size", batch_size);
        auto network = Quietly(Form(f), net, options);
        const Results r = Evaluate(*network, positions);
        for (size_t i = 0; i < batch; ++i) {
          for (int k = 0; k < 1858; ++k) {
            // Products of different sizes may round differently, so the results are compared with
            // a tolerance and not bit for bit.
            ASSERT_NEAR(r.policies[i][k], alone[i].policies[0][k], 1e-4)
                << "batch " << batch << " batch_size " << batch_size << " form " << f;
          }
          ASSERT_NEAR(r.q[i], alone[i].q[0], 1e-5);
          ASSERT_NEAR(r.d[i], alone[i].d[0], 1e-5);
          // The zq4-blas form has no moves-left head.
          ASSERT_NEAR(r.m[i], Form(f).moves_left_head ? alone[i].m[0] : 0.0f, 1e-4);
        }
      }
    }
  }
}

TEST(BlasNetworkTest, NoPositionsEvaluateToNothing) {
  OptionsDict options;
  auto network = Quietly(Form(0), BuildRandomNet(SmallShape(true, true, true, true)), options);
  auto computation = network->CreateComputation();
  // Evaluating a computation without positions must return normally, leaving the input count at 0.
  computation->Evaluate();
  EXPECT_EQ(computation->InputCount(), 0);
}

TEST(BlasNetworkTest, BatchSizeIsCappedAndZeroRefused) {
  const pbvantal::Net net = BuildRandomNet(SmallShape(false, false, false, false));
  struct Case {
    int batch_size;
    uint64_t expected;
  } cases[] = {{4096, 2048}, {2048, 2048}, {-1, 2048}, {1, 1}, {256, 256}};
  // Values above 2048 are cut to 2048, and -1 ends up at the same cap; 0 is tested separately
  // below because it throws.
  for (const Case& c : cases) {
    OptionsDict options;
    options.StoreInt("batch_size", c.batch_size);
    ::testing::internal::CaptureStderr();
    // The class is constructed directly because max_batch_size() is read from it and the printed
    // text is needed. The description is a temporary that ends with this statement, so nothing
    // after it may rely on it.
    BlasNetwork network(Form(0), *NetworkDescription::FromNet(net), options);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(network.max_batch_size(), c.expected) << c.batch_size;
    // The full stop and newline close the number, so an expected 1 can't be met by a line that
    // says 128.
    EXPECT_NE(err.find("Eigen max batch size is " + std::to_string(c.expected) + ".\n"),
              std::string::npos)
        << err;
  }
  OptionsDict options;
  options.StoreInt("batch_size", 0);
  EXPECT_THROW(BlasNetwork(Form(0), *NetworkDescription::FromNet(net), options), Exception);
}

TEST(BlasNetworkTest, WritesItsLibraryLines) {
  const pbvantal::Net net = BuildRandomNet(SmallShape(false, false, false, false));
  struct Case {
    int form;
    // Fragments of the output, listed in the order in which they must appear.
    std::vector<std::string> lines;
  } cases[] = {
      {0, {"Using Eigen version " + EigenVersion(), "Eigen max batch size is 256."}},
      {2, {"Using Eigen version " + EigenVersion(), "BLAS max batch size is 256."}},
      {1,
       {"BLAS vendor: OpenBLAS.", "OpenBLAS [", "OpenBLAS found ",
        "OpenBLAS using 1 core(s) for this backend.", "BLAS max batch size is 256."}},
  };
  for (const Case& c : cases) {
    OptionsDict options;
    ::testing::internal::CaptureStderr();
    BlasNetwork network(Form(c.form), *NetworkDescription::FromNet(net), options);
    const std::string err = ::testing::internal::GetCapturedStderr();
    size_t at = 0;
    for (const std::string& line : c.lines) {
      // Each search starts where the previous fragment was found, so fragments in the wrong order
      // fail. The assertion below stops the test at a missing one, since npos would be useless as
      // the next starting point.
      at = err.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << " in\n" << err;
    }
  }
}

TEST(BlasNetworkTest, OpenBlasCoresAreAtLeastOneAndAtMostTheProcessors) {
  const pbvantal::Net net = BuildRandomNet(SmallShape(false, false, false, false));
  for (int cores : {-3, 0, 1, 2, 100000}) {
    OptionsDict options;
    options.StoreInt("blas_cores", cores);
    ::testing::internal::CaptureStderr();
    BlasNetwork network(Form(1), *NetworkDescription::FromNet(net), options);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The request is first limited to the processor count and then raised to at least 1: -3 and 0
    // give 1, and 100000 gives the number of processors.
    const int expected = std::max(1, std::min(cores, OpenBlasProcessorCount()));
    EXPECT_NE(err.find("OpenBLAS using " + std::to_string(expected) + " core(s) for this backend."),
              std::string::npos)
        << cores << ": " << err;
    // No exception here means that the constructor has read "blas_cores".
    EXPECT_NO_THROW(options.RejectUnreadOptions());
  }
  // The thread count belongs to the library and not to one network, so the last value from the
  // loop would otherwise carry over into later tests.
  SetOpenBlasThreads(1);
}

TEST(BlasNetworkTest, MovesLeftOption) {
  const pbvantal::Net with_head = BuildRandomNet(SmallShape(true, true, true, true));
  const std::vector<EncodedPlanes> positions = RandomPositions(2, 60);
  {
    OptionsDict options;
    options.StoreBool("mlh", false);
    auto network = Quietly(Form(0), with_head, options);
    // Turning the option off stops the output but not the declared format: the capability still
    // reports 1 while m is 0 for both positions.
    EXPECT_EQ(network->Capabilities().mlh_format, 1);
    EXPECT_EQ(Evaluate(*network, positions).m, (std::vector<float>{0, 0}));
    EXPECT_NO_THROW(options.RejectUnreadOptions());
  }
  {
    // With no option stored, the head is evaluated by default.
    OptionsDict options;
    auto network = Quietly(Form(0), with_head, options);
    const Results r = Evaluate(*network, positions);
    EXPECT_GT(r.m[0] + r.m[1], 0.0f);  // the fixture's head is not dead
  }
  {
    // A network without the head leaves "mlh" unread, so the caller refuses it.
    OptionsDict options;
    options.StoreBool("mlh", true);
    auto network = Quietly(Form(0), BuildRandomNet(SmallShape(true, true, true, false)), options);
    EXPECT_EQ(network->Capabilities().mlh_format, 0);
    EXPECT_THROW(options.RejectUnreadOptions(), Exception);
  }
  {
    // The zq4-opencl and zq4-blas forms have no moves-left head.
    OptionsDict options;
    options.StoreBool("mlh", true);
    // The net does contain the head here. It's the form that doesn't run it, so m is 0 and "mlh"
    // stays unread.
    auto network = Quietly(Form(2), with_head, options);
    EXPECT_EQ(Evaluate(*network, positions).m, (std::vector<float>{0, 0}));
    EXPECT_THROW(options.RejectUnreadOptions(), Exception);
  }
}

TEST(BlasNetworkTest, WdlAccessorsGiveWinMinusLossAndDraw) {
  // A value head whose last layer ignores its inputs: softmax of the biases
  // log 0.5, log 0.3, log 0.2 is W 0.5, D 0.3, L 0.2.
  pbvantal::Net net = BuildRandomNet(SmallShape(false, false, true, false));
  // The zero weights, 3 outputs by 32 inputs, cut off all earlier layers, so the result is the
  // same whatever position is evaluated.
  pbvantal::Weights* w = net.mutable_weights();
  *w->mutable_ip2_val_w() = EncodeLayer(std::vector<float>(3 * 32, 0.0f));
  *w->mutable_ip2_val_b() = EncodeLayer({std::log(0.5f), std::log(0.3f), std::log(0.2f)});
  OptionsDict options;
  auto network = Quietly(Form(1), net, options);
  const Results r = Evaluate(*network, RandomPositions(1, 61));
  // q is W - L = 0.5 - 0.2 = 0.3.
  EXPECT_NEAR(r.q[0], 0.3f, 1e-4);
  EXPECT_NEAR(r.d[0], 0.3f, 1e-4);
}

TEST(BlasNetworkTest, RefusesWhatItCannotRun) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below can't capture anything. Each one may change a
    // field of the net it's given or replace the net entirely.
    void (*damage)(pbvantal::Net&);
    // Only part of the exception text has to match, as it's looked up with find.
    std::string message;
  } cases[] = {
      {"network format 2",
       [](pbvantal::Net& n) {
         n.mutable_format()->mutable_network_format()->set_network(
             pbvantal::NetworkFormat::NETWORK_SE);
       },
       "Network format 2 is not supported by BLAS backend."},
      {"policy format 0",
       [](pbvantal::Net& n) {
         n.mutable_format()->mutable_network_format()->set_policy(
             pbvantal::NetworkFormat::POLICY_UNKNOWN);
       },
       "Policy format 0 is not supported by BLAS backend."},
      {"value format 3",
       [](pbvantal::Net& n) {
         n.mutable_format()->mutable_network_format()->set_value(
             static_cast<pbvantal::NetworkFormat::ValueFormat>(3));
       },
       "Value format 3 is not supported by BLAS backend."},
      {"72-channel convolutional policy",
       [](pbvantal::Net& n) {
         NetworkShape shape = SmallShape(true, true, true, true);
         // One channel short of the 73 needed, which tests the limit itself.
         shape.policy_channels = 72;
         n = BuildRandomNet(shape);
       },
       "Weights do not fit the network: the convolutional policy head has 72 channels, at least "
       "73 needed."},
      {"classical policy head without its dense layer",
       [](pbvantal::Net& n) {
         // The net passed in has a convolutional policy head, so a classical one is built first.
         // Its dense layer should hold 1858 outputs times 512 inputs, which is the 951296 in the
         // message.
         n = BuildRandomNet(SmallShape(true, false, true, true));
         n.mutable_weights()->mutable_ip_pol_w()->Reset();
       },
       "Weights do not fit the network: ip_pol_w has 0 values, expected 951296."},
      {"moves-left format without the head",
       [](pbvantal::Net& n) {
         // The net passed in was built with moves_left off. Declaring the format makes the backend
         // require the head's weights, and the emptied ip2_mlh_b is the layer it names.
         n.mutable_format()->mutable_network_format()->set_mlh_format(
             pbvantal::NetworkFormat::MOVES_LEFT_V1);
         n.mutable_weights()->mutable_ip2_mlh_b()->Reset();
       },
       "Weights do not fit the network: ip2_mlh_b has 0 values, expected 1."},
      {"batch normalisation that does not fold",
       [](pbvantal::Net& n) {
         *n.mutable_weights()->mutable_policy1()->mutable_bn_means() = EncodeLayer({0.0f});
       },
       "Invalid weight file: batch normalisation does not match its convolution."},
  };
  for (const Case& c : cases) {
    // A new net for each case keeps one case's damage out of the next.
    pbvantal::Net net = BuildRandomNet(SmallShape(true, true, true, false));
    c.damage(net);
    OptionsDict options;
    try {
      Quietly(Form(0), net, options);
      // Reached only if nothing was thrown. A try block is used because the message is checked as
      // well as the exception type.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
  OptionsDict options;
  try {
    // nullptr selects the overload that takes a description, so CreateBlasNetwork itself receives
    // the null pointer.
    Quietly(Form(0), nullptr, options);
    ADD_FAILURE() << "no weights: accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The eigen backend requires a network file.");
  }
}

// The registrations survive linking: the registry builds both entries.
TEST(BlasNetworkTest, RegisteredUnderTheirNames) {
  const pbvantal::Net net = BuildRandomNet(SmallShape(false, false, false, false));
  const std::vector<std::string> names = BackendFactory::Instance().BackendNames();
  const auto position = [&](const std::string& name) {
    // Gives the index in the list, or the size of the list when the name isn't there.
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  ASSERT_LT(position("blas"), position("eigen"));  // priority 50 before 49
  // Together with the check above, this proves that both names are present: "eigen" is inside the
  // list and "blas" comes before it.
  ASSERT_LT(position("eigen"), static_cast<long>(names.size()));
  for (const char* name : {"blas", "eigen"}) {
    OptionsDict options;
    ::testing::internal::CaptureStderr();
    auto network =
        BackendFactory::Instance().CreateBackend(name, NetworkDescription::FromNet(net), options);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(network, nullptr);
    // The printed library line shows that each name led to its own backend, not merely that some
    // network was created.
    EXPECT_NE(err.find(name == std::string("blas") ? "BLAS vendor: OpenBLAS." : "Using Eigen"),
              std::string::npos)
        << err;
  }
}

}  // namespace
}  // namespace vantal::blas

namespace vantal::blas {
namespace {

// A convolutional policy head whose last convolution gives plane p the
// constant 1000 + p: every policy output shows which plane fed it. The
// entries are those of the policy map's definition.
TEST(BlasNetworkTest, ConvolutionalPolicyOutputsFollowThePolicyMap) {
  pbvantal::Net net = BuildRandomNet(SmallShape(true, true, true, false));
  pbvantal::Weights::ConvBlock* policy = net.mutable_weights()->mutable_policy();
  // These must agree with the policy convolution of the net built above, which takes 16 inputs and
  // gives 80 planes. Seven planes more than the map uses are there so that a wrong use of them can
  // be seen.
  const size_t planes = 80, inputs = 16;
  std::vector<float> biases(planes);
  for (size_t p = 0; p < planes; ++p) biases[p] = 1000.0f + static_cast<float>(p);
  // Clears the whole block first, so that only the weights and biases set below remain in it.
  policy->Reset();
  *policy->mutable_weights() = EncodeLayer(std::vector<float>(planes * inputs * 9, 0.0f));
  *policy->mutable_biases() = EncodeLayer(biases);
  OptionsDict options;
  auto network = Quietly(Form(1), net, options);
  const Results r = Evaluate(*network, RandomPositions(1, 70));
  struct Entry {
    // For example, 4145 = 64 * 64 + 49 is square 49 of plane 64. The 73 planes take up 0 to 4671,
    // so 4671 is the last entry.
    int j;      // plane * 64 + square
    int index;  // policy index, or -1
  } entries[] = {{0, 7},       {384, 21},    {56, -1},     {832, 22},
                 {3584, 11},   {3585, 36},   {4032, -1},   {52, 1515},
                 {4145, 1799}, {4273, 1798}, {4340, 1829}, {4468, 1828},
                 {4662, 1849}, {4144, -1},   {4671, -1},   {7 * 64 + 7, -1}};
  for (const Entry& e : entries) {
    EXPECT_EQ(ConvolutionPolicyMap[e.j], e.index) << e.j;
    if (e.index >= 0) {
      // Integer division gives the plane, so entry 3584 (plane 56, square 0) expects 1056 at
      // policy index 11. The tolerance is far below the step of 1 between planes, so a
      // neighbouring plane can't pass.
      EXPECT_NEAR(r.policies[0][e.index], 1000.0f + e.j / 64, 0.05f) << e.j;
    }
  }
  // Every output comes from one of the first 73 planes.
  for (int k = 0; k < 1858; ++k) {
    // Planes 73 to 79 would give 1073 to 1079 and break this bound; an output left at 0 breaks the
    // next one.
    EXPECT_LT(r.policies[0][k], 1000.0f + 72.5f) << k;
    EXPECT_GT(r.policies[0][k], 999.5f) << k;
  }
}

// Computations of one network evaluated on several threads at once give the
// results of evaluating them one after another.
TEST(BlasNetworkConcurrentTest, ComputationsRunInParallel) {
  const pbvantal::Net net = BuildRandomNet(SmallShape(true, true, true, true));
  for (int f = 0; f < 2; ++f) {
    OptionsDict options;
    // The batches hold 5 to 8 positions, so each computation needs more than one chunk: 5 becomes
    // 3 and 2, and 8 becomes 3, 3 and 2.
    options.StoreInt("batch_size", 3);
    auto network = Quietly(Form(f), net, options);
    constexpr int kThreads = 4;
    std::vector<std::vector<EncodedPlanes>> batches;
    std::vector<Results> expected;
    for (int t = 0; t < kThreads; ++t) {
      batches.push_back(RandomPositions(5 + t, 80 + t));
      // The expected results come from the same network, before any thread has started.
      expected.push_back(Evaluate(*network, batches.back()));
    }
    // Sized in advance, so each thread assigns only its own element and the vector never moves
    // while they run.
    std::vector<Results> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] { got[t] = Evaluate(*network, batches[t]); });
    }
    // All threads must have finished before their results are read below.
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      // Batch, chunking and library are the same in both runs, so exact equality is asked for;
      // working memory shared between computations would show up as a difference.
      EXPECT_EQ(got[t].policies, expected[t].policies) << "form " << f << " thread " << t;
      EXPECT_EQ(got[t].q, expected[t].q);
      EXPECT_EQ(got[t].d, expected[t].d);
      EXPECT_EQ(got[t].m, expected[t].m);
    }
  }
}

}  // namespace
}  // namespace vantal::blas
