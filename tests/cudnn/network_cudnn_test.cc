// The cuDNN network's results: every path (precision, layout, tower form)
// on every fixture shape against the double-precision reference, against
// the CPU backend on weights files, and against the CUDA network through the
// check backend; batches, the pool and concurrent computations.

#include "neural/cuda/network_cudnn.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/test_util.h"
#include "cuda/network_fixture.h"
#include "cuda/standin_fixture.h"
#include "neural/cuda/network_cuda.h"
#include "neural/factory.h"

namespace vantal::cudnn_backend {
namespace {

using CudnnNetworkTest = StandinTest;

// One way to run the network, on the stand-in's compute capability 7.5
// device with tensor cores, and the paths it must take there.
struct Path {
  const char* name;
  bool half;
  const char* options;
  bool nhwc, custom_winograd, res_block_fusing;
};

const Path kPaths[] = {
    {"fp32 cuDNN tower", false, "custom_winograd=false", false, false, false},
    {"fp32 Winograd tower", false, "", false, true, false},
    {"fp32 fused blocks", false, "res_block_fusing=true", false, true, true},
    {"fp16 cuDNN NHWC", true, "", true, false, false},
    {"fp16 cuDNN NCHW", true, "nhwc=false", false, false, false},
    {"fp16 fused blocks", true, "custom_winograd=true", false, true, true},
    {"fp16 Winograd tower", true, "custom_winograd=true,res_block_fusing=false", false, true,
     false},
};

std::unique_ptr<Network> Build(const Path& path, const NetworkPointer& network,
                               const std::string& extra = "max_batch=64") {
  std::string text = path.options;
  if (!extra.empty()) text += (text.empty() ? "" : ",") + extra;
  BackendOptions options(text);
  auto built = Quietly([&] {
    return path.half ? CreateCudnnFp16Backend(network, options.dict)
                     : CreateCudnnBackend(network, options.dict);
  });
  options.dict.RejectUnreadOptions();
  // The table says which path it is: hold the network to it.
  const CudnnPaths& p = path.half ? static_cast<CudnnNetwork<__half>&>(*built).paths()
                                  : static_cast<CudnnNetwork<float>&>(*built).paths();
  EXPECT_EQ(p.nhwc, path.nhwc) << path.name;
  EXPECT_EQ(p.custom_winograd, path.custom_winograd) << path.name;
  EXPECT_EQ(p.res_block_fusing, path.res_block_fusing && network->dims().blocks > 0) << path.name;
  return built;
}

// fp32 within 1e-4, fp16 within 1e-2 (the worst seen on these shapes: 5e-7
// and, on the Winograd towers, whose transforms run in half arithmetic,
// 3.4e-3).
double Tolerance(bool half) { return half ? 1e-2 : 1e-4; }

// Precision x layout x tower form x SE in all, some or no blocks x every
// head (both policy heads, both value heads, with and without moves left,
// no residual block): the double-precision reference is the oracle.
TEST_F(CudnnNetworkTest, EveryPathAgreesWithTheReferenceOnEveryFixtureShape) {
  const std::vector<EncodedPlanes> inputs = RandomInputs(3, 17);
  uint32_t seed = 1;
  for (const testing::NamedShape& named : testing::kFixtureShapes) {
    const auto description = testing::FixtureNetwork(named.shape, seed++);
    const Results ref = ReferenceResults(*description, inputs);
    for (const Path& path : kPaths) {
      ExpectResultsNear(Evaluate(*Build(path, description), inputs), ref, Tolerance(path.half),
                        std::string(named.name) + ", " + path.name);
    }
  }
}

// Each block follows its own SE flag: an SE unit in the first block only
// (the fixture shapes have them in later blocks only) is neither carried
// over to the others nor built without weights there.
TEST_F(CudnnNetworkTest, BlocksFollowTheirOwnSeFlag) {
  testing::Shape shape;
  shape.blocks = 3;
  shape.se = testing::Se::kAll;
  shape.wdl = true;
  FloatWeights weights = testing::RandomWeights(shape, 12);
  for (size_t b = 1; b < weights.residual.size(); ++b) {
    weights.residual[b].has_se = false;
    weights.residual[b].se = {};
  }
  const auto description = NetworkDescription::FromWeights(weights, testing::FormatOf(shape));
  const std::vector<EncodedPlanes> inputs = RandomInputs(2, 13);
  const Results ref = ReferenceResults(*description, inputs);
  for (const Path& path : kPaths) {
    ExpectResultsNear(Evaluate(*Build(path, description), inputs), ref, Tolerance(path.half),
                      path.name);
  }
}

// Weights files (quantised, batch normalisation folded) against the CPU
// backend: fp32 within 1e-4, fp16 within 1e-2. SE widths 16 over 64
// channels (the fused half kernel) and 16 over 32 (which the fused kernel's
// launcher refuses: the four steps).
TEST_F(CudnnNetworkTest, AgreesWithTheCpuBackend) {
  const NetworkShape shapes[] = {
      ShapeOf(2, 64, 4, true, true, true),
      ShapeOf(1, 32, 2, false, true, false),
      ShapeOf(2, 16, 0, true, false, true),
      ShapeOf(2, 24, 3, false, false, true),
  };
  const std::vector<EncodedPlanes> inputs = RandomInputs(4, 7);
  for (const NetworkShape& shape : shapes) {
    const pbvantal::Net net = BuildRandomNet(shape);
    const Results cpu = Evaluate(*CpuNetwork(net), inputs);
    for (const Path& path : kPaths) {
      ExpectResultsNear(Evaluate(*Build(path, DescriptionOf(net)), inputs), cpu,
                        path.half ? 1e-2 : 1e-4, Describe(shape) + ", " + path.name);
    }
  }
}

// The two networks of zq4-cudnn through `check`, every batch compared. In
// fp32 they agree within check's defaults (1e-5 absolute, 1e-4 relative); in
// fp16 each is within 1e-2 of the CPU backend, so of each other within 2e-2.
TEST_F(CudnnNetworkTest, CheckAgainstTheCudaNetworkPasses) {
  const pbvantal::Net net = BuildRandomNet(ShapeOf(2, 32, 4, true, true, true));
  for (const char* text :
       {"freq=1.0,(backend=cudnn,custom_winograd=false),(backend=cuda)",
        "freq=1.0,(backend=cudnn),(backend=cuda)",
        "freq=1.0,atol=2e-2,rtol=2e-2,(backend=cudnn-fp16),(backend=cuda-fp16)"}) {
    BackendOptions options(text);
    ::testing::internal::CaptureStderr();
    auto network =
        BackendFactory::Instance().CreateBackend("check", DescriptionOf(net), options.dict);
    options.dict.RejectUnreadOptions("check");
    for (uint32_t round = 0; round < 3; ++round) {
      auto computation = network->CreateComputation();
      for (const EncodedPlanes& p : RandomInputs(8, 31 + round)) {
        computation->PushInput(CopyEncodedPlanes(p));
      }
      computation->Evaluate();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Check passed for a batch of 8."), std::string::npos) << text << "\n" << err;
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << text << "\n" << err;
  }
}

// The two networks compute the draw differently: the cuDNN network takes it
// from its softmax, the CUDA network as 1 - win - loss on the host. In fp32
// that differs by a few units in the last place (well below the towers'
// own differences); in fp16 the cuDNN softmax rounds win, draw and loss to
// half precision, up to 2.4e-4 each below 1, on top of the differences of
// the half-precision value heads.
TEST_F(CudnnNetworkTest, DrawFromTheSoftmaxAgreesWithOneMinusWinMinusLoss) {
  const pbvantal::Net net = BuildRandomNet(ShapeOf(2, 32, 4, true, true, false));
  const std::vector<EncodedPlanes> inputs = RandomInputs(16, 41);
  for (bool half : {false, true}) {
    BackendOptions cudnn_options, cuda_options;
    const Results cudnn = Evaluate(*Quietly([&] {
      return half ? CreateCudnnFp16Backend(DescriptionOf(net), cudnn_options.dict)
                  : CreateCudnnBackend(DescriptionOf(net), cudnn_options.dict);
    }),
                                   inputs);
    const Results cuda = Evaluate(*Quietly([&] {
      return half ? CreateCudaFp16Backend(DescriptionOf(net), cuda_options.dict)
                  : CreateCudaBackend(DescriptionOf(net), cuda_options.dict);
    }),
                                  inputs);
    const double tolerance = half ? 2e-3 : 1e-6;
    for (size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_NEAR(cudnn.d[i], cuda.d[i], tolerance) << half << " position " << i;
      EXPECT_NEAR(cudnn.q[i], cuda.q[i], tolerance) << half << " position " << i;
    }
  }
}

TEST_F(CudnnNetworkTest, BatchesOfAnySizeGiveEachPositionItsOwnResult) {
  const auto description =
      testing::FixtureNetwork(testing::kFixtureShapes[2].shape, 5);  // SE in some blocks
  const std::vector<EncodedPlanes> inputs = RandomInputs(64, 3);
  for (const Path& path : {kPaths[0], kPaths[3]}) {
    auto network = Build(path, description);
    const Results all = Evaluate(*network, inputs);
    for (size_t i : {0, 17, 63}) {
      const Results one = Evaluate(*network, {inputs[i]});
      for (int k = 0; k < 1858; k += 7) {
        ASSERT_NEAR(all.policies[i][k], one.policies[0][k], 1e-5) << path.name;
      }
      EXPECT_NEAR(all.q[i], one.q[0], 1e-6) << path.name;
      EXPECT_NEAR(all.m[i], one.m[0], 1e-5) << path.name;
    }
  }
}

// More positions than the buffers hold are refused before anything is
// written past them.
TEST_F(CudnnNetworkTest, PushingMoreThanMaxBatchIsRefused) {
  const auto description = testing::FixtureNetwork(testing::kFixtureShapes[0].shape, 2);
  ExpectFourthPositionRefused(*Build(kPaths[3], description, "max_batch=3"));
}

// A full batch of a narrow network stays inside its buffers on every path
// (the stand-in checks every access).
TEST_F(CudnnNetworkTest, FullLargeBatchStaysInsideItsBuffers) {
  testing::Shape narrow = testing::kFixtureShapes[3].shape;  // 13 channels, 73 policy planes
  const auto description = testing::FixtureNetwork(narrow, 9);
  const std::vector<EncodedPlanes> inputs = RandomInputs(40, 5);
  const testing::ReferenceOutputs ref = testing::ReferenceForward(*description, inputs.back());
  for (const Path& path : kPaths) {
    const Results r = Evaluate(*Build(path, description, "max_batch=40"), inputs);
    ASSERT_EQ(r.q.size(), 40u);
    EXPECT_NEAR(r.q.back(), ref.q, Tolerance(path.half)) << path.name;
  }
}

TEST_F(CudnnNetworkTest, MovesLeftSwitchedOffReadsZero) {
  const auto description = testing::FixtureNetwork(testing::kFixtureShapes[2].shape, 4);
  auto network = Build(kPaths[0], description, "mlh=false");
  EXPECT_EQ(network->Capabilities().mlh_format, 1);
  const Results r = Evaluate(*network, RandomInputs(2, 8));
  EXPECT_EQ(r.m, std::vector<float>(2, 0.0f));
}

// Search threads share one network: computations are made, filled and
// evaluated on several threads at once, and each gets its own results.
TEST_F(CudnnNetworkTest, ConcurrentComputationsOfOneNetwork) {
  const auto description = testing::FixtureNetwork(testing::kFixtureShapes[1].shape, 6);
  auto network = Build(kPaths[3], description, "max_batch=8");
  const std::vector<EncodedPlanes> inputs = RandomInputs(8, 21);
  EXPECT_EQ(ConcurrentMismatches(*network, inputs, Evaluate(*network, inputs)),
            std::vector<int>(4, 0));
}

}  // namespace
}  // namespace vantal::cudnn_backend
