// The CUDA entries in the registry, and the backend used the way the engine
// uses it: by name, with its options text, and under the check wrapper
// against the CPU backend.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/log_capture.h"
#include "network_fixture.h"
#include "neural/factory.h"
#include "standin_fixture.h"
#include "utils/exception.h"

namespace vantal::cudnn_backend {
namespace {

using CudaRegistryTest = StandinTest;

TEST_F(CudaRegistryTest, EntriesAndPriorities) {
  std::vector<std::pair<std::string, int>> cuda;
  for (const auto& entry : BackendFactory::Instance().Entries()) {
    if (entry.name.rfind("cuda", 0) == 0) cuda.emplace_back(entry.name, entry.priority);
  }
  EXPECT_EQ(cuda, (std::vector<std::pair<std::string, int>>{
                      {"cuda-auto", 104}, {"cuda", 103}, {"cuda-fp16", 102}}));
  EXPECT_EQ(BackendFactory::Instance().BackendNames().front(), "cuda-auto");
}

std::unique_ptr<Network> Create(const std::string& backend, const std::string& text,
                                const pbvantal::Net& net) {
  BackendOptions options(text);
  ::testing::internal::CaptureStderr();
  std::unique_ptr<Network> network;
  try {
    network = BackendFactory::Instance().CreateBackend(backend, DescriptionOf(net), options.dict);
    options.dict.RejectUnreadOptions(backend);
  } catch (...) {
    ::testing::internal::GetCapturedStderr();
    throw;
  }
  ::testing::internal::GetCapturedStderr();
  return network;
}

// Options the chosen path never reads are refused as typing mistakes.
TEST_F(CudaRegistryTest, UnreadOptionsAreRefused) {
  NetworkShape shape = SmallShape();
  shape.moves_left = false;
  const pbvantal::Net net = BuildRandomNet(shape);
  EXPECT_NO_THROW(Create("cuda", "gpu=0,max_batch=8,res_block_fusing=true", net));
  EXPECT_THROW(Create("cuda", "mlh=false", net), Exception);
  // A number is no boolean: res_block_fusing given as 1 is not read.
  EXPECT_THROW(Create("cuda", "res_block_fusing=1", net), Exception);
  EXPECT_THROW(Create("cuda-fp16", "max_bacth=8", net), Exception);
}

// check with explicit children: the CUDA network as the working backend and
// the CPU backend as the reference, every batch compared. (The `blas` form
// has no moves-left head, so the network has none either.)
TEST_F(CudaRegistryTest, CheckAgainstTheCpuBackendPasses) {
  NetworkShape shape = SmallShape();
  shape.moves_left = false;
  const pbvantal::Net net = BuildRandomNet(shape);
  for (const char* text : {"freq=1.0,(backend=cuda),(backend=blas)",
                           "freq=1.0,atol=2e-2,rtol=2e-2,(backend=cuda-fp16),(backend=blas)"}) {
    OptionsDict options;
    options.ParseConfigText(text);
    ::testing::internal::CaptureStderr();
    auto network = BackendFactory::Instance().CreateBackend("check", DescriptionOf(net), options);
    options.RejectUnreadOptions("check");
    auto computation = network->CreateComputation();
    for (const EncodedPlanes& p : RandomInputs(4, 11)) computation->PushInput(CopyEncodedPlanes(p));
    computation->Evaluate();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Check passed for a batch of 4."), std::string::npos) << text << "\n" << err;
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << text << "\n" << err;
  }
}

}  // namespace
}  // namespace vantal::cudnn_backend
