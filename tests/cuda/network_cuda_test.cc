#include "neural/cuda/network_cuda.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "common/log_capture.h"
#include "common/reference_forward.h"
#include "common/test_util.h"
#include "network_fixture.h"
#include "neural/factory.h"
#include "standin_fixture.h"

namespace vantal::cudnn_backend {
namespace {

using CudaNetworkTest = StandinTest;

std::unique_ptr<Network> CudaBackend(bool half, const pbvantal::Net& net, OptionsDict& options) {
  return Quietly([&] {
    return half ? CreateCudaFp16Backend(DescriptionOf(net), options)
                : CreateCudaBackend(DescriptionOf(net), options);
  });
}

// Both precisions, both tower forms, on SE and plain networks with every
// head: the CPU backend on the same weights is the oracle. The 64-filter SE
// widths are 16 (the width the fused half N, H, W, C kernel takes) and 8
// (one it does not). A tower without blocks has nothing to fuse.
TEST_F(CudaNetworkTest, AgreesWithTheCpuBackend) {
  const std::vector<NetworkShape> shapes = {
      ShapeOf(2, 64, 4, true, true, true),  ShapeOf(2, 64, 8, false, false, false),
      ShapeOf(2, 16, 0, true, false, true), ShapeOf(2, 16, 0, false, true, false),
      ShapeOf(1, 16, 2, true, true, false), ShapeOf(0, 16, 0, true, true, true),
      ShapeOf(3, 24, 3, false, true, true),
  };
  const std::vector<EncodedPlanes> inputs = RandomInputs(5, 7);
  for (const NetworkShape& shape : shapes) {
    const pbvantal::Net net = BuildRandomNet(shape);
    const Results cpu = Evaluate(*CpuNetwork(net), inputs);
    for (bool half : {false, true}) {
      for (bool fusing : {false, true}) {
        const std::string where = Describe(shape) + (half ? " fp16" : " fp32") +
                                  (fusing ? " fused blocks" : " two layers per block");
        BackendOptions options(fusing ? "res_block_fusing=true" : "res_block_fusing=false");
        auto network = CudaBackend(half, net, options.dict);
        ExpectResultsNear(Evaluate(*network, inputs), cpu, half ? 1e-2 : 1e-4, where);
      }
    }
  }
}

// Every fixture shape (float weights, no file) against the double-precision
// reference on the same description. Half precision is held to 2e-2 here:
// these weights give larger activations than the weights files above, and a
// convolutional policy head adds two Winograd convolutions whose transforms
// run in half arithmetic.
TEST_F(CudaNetworkTest, AgreesWithTheReferenceOnEveryFixtureShape) {
  const std::vector<EncodedPlanes> inputs = RandomInputs(3, 17);
  uint32_t seed = 1;
  for (const testing::NamedShape& named : testing::kFixtureShapes) {
    const auto description = testing::FixtureNetwork(named.shape, seed++);
    for (bool half : {false, true}) {
      OptionsDict options;
      auto network = Quietly([&] {
        return half ? CreateCudaFp16Backend(description, options)
                    : CreateCudaBackend(description, options);
      });
      ExpectResultsNear(Evaluate(*network, inputs), ReferenceResults(*description, inputs),
                        half ? 2e-2 : 1e-4, std::string(named.name) + (half ? " fp16" : " fp32"));
    }
  }
}

TEST_F(CudaNetworkTest, BatchesOfAnySizeGiveEachPositionsOwnResult) {
  const pbvantal::Net net = BuildRandomNet(ShapeOf(2, 16, 4, true, true, true));
  OptionsDict options;
  options.StoreInt("max_batch", 64);
  auto network = CudaBackend(false, net, options);
  const std::vector<EncodedPlanes> inputs = RandomInputs(64, 3);
  const Results all = Evaluate(*network, inputs);
  for (size_t i : {0, 17, 63}) {
    const Results one = Evaluate(*network, {inputs[i]});
    for (int k = 0; k < 1858; k += 7) ASSERT_NEAR(all.policies[i][k], one.policies[0][k], 1e-5);
    EXPECT_NEAR(all.q[i], one.q[0], 1e-6);
    EXPECT_NEAR(all.m[i], one.m[0], 1e-5);
  }
}

// More positions than the buffers hold are refused before anything is
// written past them.
TEST_F(CudaNetworkTest, PushingMoreThanMaxBatchIsRefused) {
  const pbvantal::Net net = BuildRandomNet(ShapeOf(1, 8, 0, false, false, false));
  OptionsDict options;
  options.StoreInt("max_batch", 3);
  ExpectFourthPositionRefused(*CudaBackend(false, net, options));
}

TEST_F(CudaNetworkTest, MaxBatchOutsideItsRangeIsRefused) {
  const pbvantal::Net net = BuildRandomNet(ShapeOf(1, 8, 0, false, false, false));
  for (int max_batch : {0, -1, kMaxBatchLimit + 1}) {
    OptionsDict options;
    options.StoreInt("max_batch", max_batch);
    EXPECT_EQ(ErrorOf([&] { CudaBackend(true, net, options); }),
              "The cuda-fp16 backend's max_batch is " + std::to_string(max_batch) +
                  "; it must be 1 to 16384.")
        << max_batch;
  }
  EXPECT_EQ(cuda_standin::CallCount("cudaMalloc"), 0);
}

// The scratch holds two transformed tensors of the widest convolution, the
// 112-plane input convolution included, whatever the tower's width.
TEST_F(CudaNetworkTest, FullLargeBatchOfANarrowNetworkStaysInsideItsBuffers) {
  NetworkShape shape = ShapeOf(1, 8, 0, true, false, false);
  shape.value_channels = 1;
  shape.value_hidden = 4;
  const pbvantal::Net net = BuildRandomNet(shape);
  OptionsDict options;
  options.StoreInt("max_batch", 1200);
  auto network = CudaBackend(false, net, options);
  const std::vector<EncodedPlanes> inputs = RandomInputs(1200, 5);
  const Results r = Evaluate(*network, inputs);
  ASSERT_EQ(r.q.size(), 1200u);
  EXPECT_TRUE(std::isfinite(r.q.back()));
  const Results cpu = Evaluate(*CpuNetwork(net), {inputs.back()});
  EXPECT_NEAR(r.q.back(), cpu.q[0], 1e-4);
}

TEST_F(CudaNetworkTest, EvaluatingNoPositionsDoesNoDeviceWork) {
  auto network = CudaBackend(false, BuildRandomNet(ShapeOf(1, 8, 0, true, true, true)),
                             *std::make_unique<OptionsDict>());
  auto computation = network->CreateComputation();
  const int syncs = cuda_standin::CallCount("cudaDeviceSynchronize");
  const int expansions = cuda_standin::CallCount("expandPlanes_Fp32_NCHW");
  computation->Evaluate();
  EXPECT_EQ(computation->InputCount(), 0);
  EXPECT_EQ(cuda_standin::CallCount("cudaDeviceSynchronize"), syncs);
  EXPECT_EQ(cuda_standin::CallCount("expandPlanes_Fp32_NCHW"), expansions);
}

// One thread evaluates computations of two networks on two devices in turn:
// each pass runs on its own network's device (the stand-in refuses memory of
// one device used on another).
TEST_F(CudaNetworkTest, EveryForwardPassRunsOnItsNetworksDevice) {
  UseDevices({DeviceOf(7, 5), DeviceOf(8, 6)});
  const pbvantal::Net net = BuildRandomNet(ShapeOf(1, 8, 2, true, true, false));
  OptionsDict on0, on1;
  on1.StoreInt("gpu", 1);
  auto network0 = CudaBackend(false, net, on0);
  auto network1 = CudaBackend(true, net, on1);
  const std::vector<EncodedPlanes> inputs = RandomInputs(2, 9);
  const Results cpu = Evaluate(*CpuNetwork(net), inputs);
  auto first = network0->CreateComputation();
  auto second = network1->CreateComputation();  // device 1 is now current
  for (const EncodedPlanes& p : inputs) {
    first->PushInput(CopyEncodedPlanes(p));
    second->PushInput(CopyEncodedPlanes(p));
  }
  first->Evaluate();
  second->Evaluate();
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(first->QValue(i), cpu.q[i], 1e-4);
    EXPECT_NEAR(second->QValue(i), cpu.q[i], 1e-2);
  }
  EXPECT_TRUE(cuda_standin::Violations().empty());
}

TEST_F(CudaNetworkTest, ComputationsShareThePoolOldestReturnedFirst) {
  auto network = CudaBackend(false, BuildRandomNet(ShapeOf(1, 8, 0, false, true, false)),
                             *std::make_unique<OptionsDict>());
  const size_t before = cuda_standin::LiveAllocations();
  auto a = network->CreateComputation();
  auto b = network->CreateComputation();
  const size_t two_sets = cuda_standin::LiveAllocations();
  EXPECT_GT(two_sets, before);
  a.reset();
  b.reset();
  auto c = network->CreateComputation();
  auto d = network->CreateComputation();
  EXPECT_EQ(cuda_standin::LiveAllocations(), two_sets) << "the pool's sets are reused";
}

// Search threads share one network: computations are made, filled and
// evaluated on several threads at once (the forward lock takes the passes
// one at a time), and each gets its own positions' results.
TEST_F(CudaNetworkTest, ConcurrentComputationsOfOneNetwork) {
  const pbvantal::Net net = BuildRandomNet(ShapeOf(1, 8, 2, true, true, true));
  OptionsDict options;
  options.StoreInt("max_batch", 8);
  auto network = CudaBackend(true, net, options);
  const std::vector<EncodedPlanes> inputs = RandomInputs(8, 21);
  EXPECT_EQ(ConcurrentMismatches(*network, inputs, Evaluate(*network, inputs)),
            std::vector<int>(4, 0));
}

// A large logit must not turn the value into NaN; the draw takes what win
// and loss leave.
TEST(NormalizeWdlTest, SubtractsTheLargestLogit) {
  struct Case {
    float in[3];
    float win, draw, loss;
  } cases[] = {
      {{0, 0, 0}, 1.0f / 3, 1 - 2.0f / 3, 1.0f / 3},
      {{100, 0, 0}, 1, 0, 0},
      {{1000, 1000, -1000}, 0.5f, 0.5f, 0},
      {{-90, 95, -90}, 0, 1, 0},
  };
  for (const Case& c : cases) {
    float v[3] = {c.in[0], c.in[1], c.in[2]};
    NormalizeWdl(v, 1);
    EXPECT_NEAR(v[0], c.win, 1e-6) << c.in[0];
    EXPECT_NEAR(v[1], c.draw, 1e-6) << c.in[0];
    EXPECT_NEAR(v[2], c.loss, 1e-6) << c.in[0];
    EXPECT_EQ(v[1], 1.0f - v[0] - v[2]);
  }
}

}  // namespace
}  // namespace vantal::cudnn_backend
