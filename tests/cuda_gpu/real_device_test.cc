// The real GPU backends (nvcc kernels, the CUDA runtime, cuBLAS, cuDNN)
// against the CPU backend on the same networks, wherever a GPU answers.
// Backends are made by name, so each program's set is tested where it is
// linked.

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cmath>

#include "cuda/network_fixture.h"
#include "neural/cuda/gpu_info.h"
#include "neural/factory.h"

namespace vantal::cudnn_backend {
namespace {

bool DeviceAnswers() {
  int count = 0;
  const bool ok = cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
  cudaGetLastError();
  return ok;
}

bool Registered(const std::string& name) {
  for (const std::string& n : BackendFactory::Instance().BackendNames()) {
    if (n == name) return true;
  }
  return false;
}

// Every path of both networks: precision, tower form, layout.
struct Path {
  const char* backend;
  const char* options;
  bool half;
};
const Path kPaths[] = {
    {"cuda", "res_block_fusing=false", false},
    {"cuda", "res_block_fusing=true", false},
    {"cuda-fp16", "res_block_fusing=false", true},
    {"cuda-fp16", "res_block_fusing=true", true},
    {"cudnn", "custom_winograd=false", false},
    {"cudnn", "custom_winograd=true,res_block_fusing=true", false},
    {"cudnn-fp16", "custom_winograd=false", true},
    {"cudnn-fp16", "custom_winograd=false,nhwc=false", true},
    {"cudnn-fp16", "custom_winograd=true,res_block_fusing=false", true},
    {"cudnn-fp16", "custom_winograd=true,res_block_fusing=true", true},
};

TEST(RealDeviceTest, AgreesWithTheCpuBackend) {
  if (!DeviceAnswers()) GTEST_SKIP() << "no CUDA device";
  const GpuInfo info = QueryGpuInfo(0);
  const std::vector<EncodedPlanes> inputs = RandomInputs(7, 3);
  for (bool se : {false, true}) {
    for (bool conv_policy : {false, true}) {
      NetworkShape shape = SmallShape();
      shape.filters = 64;
      shape.se = se;
      shape.conv_policy = conv_policy;
      const pbvantal::Net net = BuildRandomNet(shape);
      const Results cpu = Evaluate(*CpuNetwork(net), inputs);
      for (const Path& path : kPaths) {
        if (!Registered(path.backend)) continue;
        if (path.half && !SupportsFp16(info.major, info.minor)) continue;
        BackendOptions options(path.options);
        auto network = BackendFactory::Instance().CreateBackend(path.backend, DescriptionOf(net),
                                                                options.dict);
        options.dict.RejectUnreadOptions(path.backend);
        ExpectResultsNear(Evaluate(*network, inputs), cpu, path.half ? 1e-2 : 1e-4,
                          Describe(shape) + " " + path.backend + " " + path.options);
      }
    }
  }
}

}  // namespace
}  // namespace vantal::cudnn_backend
