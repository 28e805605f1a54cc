#pragma once

// Networks and positions for the CUDA network tests, and their evaluation
// through the Network interface.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/fixture_network.h"
#include "common/network_outputs.h"
#include "common/reference_forward.h"
#include "fixtures/network_writer.h"
#include "neural/blas/network_blas.h"
#include "neural/network.h"
#include "neural/network_description.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace vantal::cudnn_backend {

// A backend-options dictionary as the factory makes it: parsed from the
// text, below a root (the engine's declared options). Options given as
// booleans count only below the root (OptionsDict::LeftAtDefault).
struct BackendOptions {
  explicit BackendOptions(const std::string& text = "") : dict(&root) {
    dict.ParseConfigText(text);
  }
  BackendOptions(const BackendOptions&) = delete;
  BackendOptions& operator=(const BackendOptions&) = delete;

  OptionsDict root;
  OptionsDict dict;
};

using Results = NetworkOutputs;

// Positions as the encoder makes them (the shared fixture's).
inline std::vector<EncodedPlanes> RandomInputs(size_t count, uint32_t seed) {
  return testing::RandomPositions(count, seed);
}

inline Results Evaluate(Network& network, const std::vector<EncodedPlanes>& inputs) {
  return EvaluateOutputs(network, inputs);
}

// The double-precision reference on the same inputs.
inline Results ReferenceResults(const NetworkDescription& network,
                                const std::vector<EncodedPlanes>& inputs) {
  Results r;
  for (const EncodedPlanes& p : inputs) {
    const testing::ReferenceOutputs ref = testing::ReferenceForward(network, p);
    r.policies.emplace_back(ref.policy.begin(), ref.policy.end());
    r.q.push_back(static_cast<float>(ref.q));
    r.d.push_back(static_cast<float>(ref.d));
    r.m.push_back(static_cast<float>(ref.m));
  }
  return r;
}

// Every result of `got` within `tolerance` of `expected`: policies and moves
// left relative to 1 + the expected value, Q and D absolute. Reports the
// first policy entry out of tolerance only.
inline void ExpectResultsNear(const Results& got, const Results& expected, double tolerance,
                              const std::string& where) {
  ASSERT_EQ(got.q.size(), expected.q.size()) << where;
  for (size_t i = 0; i < expected.q.size(); ++i) {
    for (int k = 0; k < 1858; ++k) {
      const double e = expected.policies[i][k];
      if (!(std::abs(got.policies[i][k] - e) <= tolerance * (1 + std::abs(e)))) {
        ADD_FAILURE() << where << " position " << i << " policy " << k << ": " << got.policies[i][k]
                      << " against " << e;
        return;
      }
    }
    EXPECT_NEAR(got.q[i], expected.q[i], tolerance) << where << " position " << i;
    EXPECT_NEAR(got.d[i], expected.d[i], tolerance) << where << " position " << i;
    EXPECT_NEAR(got.m[i], expected.m[i], tolerance * (1 + expected.m[i]))
        << where << " position " << i;
  }
}

// What building a network gave: the network, or the Exception's text; and
// what the build wrote to standard error (the start-up lines).
struct Built {
  std::unique_ptr<Network> network;
  std::string error;   // empty when built
  std::string stderr;  // the start-up lines
};

inline Built BuildCapturing(const std::function<std::unique_ptr<Network>()>& create) {
  Built built;
  ::testing::internal::CaptureStderr();
  try {
    built.network = create();
  } catch (const Exception& e) {
    built.error = e.what();
  }
  built.stderr = ::testing::internal::GetCapturedStderr();
  return built;
}

// A network built with its start-up lines kept off the test output; what
// the build throws passes through.
template <class F>
auto Quietly(F&& build) {
  ::testing::internal::CaptureStderr();
  try {
    auto network = build();
    ::testing::internal::GetCapturedStderr();
    return network;
  } catch (...) {
    ::testing::internal::GetCapturedStderr();
    throw;
  }
}

// The description every backend receives for a weights message.
inline std::shared_ptr<const NetworkDescription> DescriptionOf(const pbvantal::Net& net) {
  return NetworkDescription::FromNet(net);
}

// The oracle: the CPU backend (Eigen) on the same weights, built with its
// start-up lines kept off the test output.
inline std::unique_ptr<Network> CpuNetwork(const pbvantal::Net& net) {
  OptionsDict options;
  return Quietly([&] {
    return blas::CreateBlasNetwork(blas::EigenBackendForm(), DescriptionOf(net), options);
  });
}

// Search threads sharing one network: four threads make, fill and evaluate
// computations at once, each its own subsets of `inputs`, and count the
// results that differ from `alone` (those of all inputs in one batch).
inline std::vector<int> ConcurrentMismatches(Network& network,
                                             const std::vector<EncodedPlanes>& inputs,
                                             const Results& alone) {
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (size_t round = 0; round < 5; ++round) {
        const size_t step = 1 + round % 3;
        std::vector<EncodedPlanes> mine;
        for (size_t i = t; i < inputs.size(); i += step) mine.push_back(inputs[i]);
        const Results r = Evaluate(network, mine);
        for (size_t j = 0, i = t; j < mine.size(); ++j, i += step) {
          if (r.q[j] != alone.q[i] || r.policies[j][100] != alone.policies[i][100]) {
            ++mismatches[t];
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return mismatches;
}

// A network of max_batch 3 refuses a fourth position before anything is
// written past its buffers, and still evaluates the three.
inline void ExpectFourthPositionRefused(Network& network) {
  auto computation = network.CreateComputation();
  const std::vector<EncodedPlanes> inputs = RandomInputs(4, 1);
  for (int i = 0; i < 3; ++i) computation->PushInput(CopyEncodedPlanes(inputs[i]));
  std::string error = "<no exception>";
  try {
    computation->PushInput(CopyEncodedPlanes(inputs[3]));
  } catch (const Exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "Too many positions in one batch: the backend's max_batch is 3.");
  EXPECT_EQ(computation->InputCount(), 3);
  computation->Evaluate();
}

// A small network: 2 blocks, 16 filters unless the case says otherwise.
inline NetworkShape SmallShape() {
  NetworkShape shape;
  shape.blocks = 2;
  shape.filters = 16;
  shape.value_channels = 8;
  shape.value_hidden = 32;
  shape.mlh_channels = 4;
  shape.mlh_hidden = 16;
  return shape;
}

// SmallShape with those blocks and filters, an SE width of filters /
// se_ratio (no SE for 0) and those heads.
inline NetworkShape ShapeOf(int blocks, int filters, int se_ratio, bool conv_policy, bool wdl,
                            bool moves_left) {
  NetworkShape shape = SmallShape();
  shape.blocks = blocks;
  shape.filters = filters;
  shape.se = se_ratio > 0;
  shape.se_ratio = se_ratio > 0 ? se_ratio : 4;
  shape.conv_policy = conv_policy;
  shape.wdl = wdl;
  shape.moves_left = moves_left;
  return shape;
}

inline std::string Describe(const NetworkShape& s) {
  return std::to_string(s.blocks) + "x" + std::to_string(s.filters) +
         (s.se ? "_se" + std::to_string(s.filters / s.se_ratio) : "_plain") +
         (s.conv_policy ? "_convpolicy" : "_classical") + (s.wdl ? "_wdl" : "_scalar") +
         (s.moves_left ? "_mlh" : "");
}

}  // namespace vantal::cudnn_backend
