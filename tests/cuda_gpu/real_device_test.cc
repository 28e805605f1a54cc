// The real zq4-cuda backend (nvcc kernels, the CUDA runtime and cuBLAS)
// against the CPU backend on the same networks, wherever a GPU answers.

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cmath>

#include "cuda/network_fixture.h"
#include "neural/blas/network_blas.h"
#include "neural/cuda/gpu_info.h"
#include "neural/cuda/network_cuda.h"

namespace vantal::cudnn_backend {
namespace {

bool DeviceAnswers() {
  int count = 0;
  const bool ok = cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
  cudaGetLastError();
  return ok;
}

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
      OptionsDict cpu_options;
      const Results cpu = Evaluate(
          *blas::CreateBlasNetwork(blas::EigenBackendForm(), DescriptionOf(net), cpu_options),
          inputs);
      for (bool half : {false, true}) {
        if (half && !SupportsFp16(info.major, info.minor)) continue;
        for (bool fusing : {false, true}) {
          OptionsDict options;
          options.StoreBool("res_block_fusing", fusing);
          auto network = half ? CreateCudaFp16Backend(DescriptionOf(net), options)
                              : CreateCudaBackend(DescriptionOf(net), options);
          const Results gpu = Evaluate(*network, inputs);
          const double tolerance = half ? 1e-2 : 1e-4;
          const std::string where = Describe(shape) + (half ? " fp16" : " fp32");
          for (size_t i = 0; i < inputs.size(); ++i) {
            for (int k = 0; k < 1858; ++k) {
              ASSERT_NEAR(gpu.policies[i][k], cpu.policies[i][k],
                          tolerance * (1 + std::abs(cpu.policies[i][k])))
                  << where << " policy " << k;
            }
            EXPECT_NEAR(gpu.q[i], cpu.q[i], tolerance) << where;
            EXPECT_NEAR(gpu.d[i], cpu.d[i], tolerance) << where;
            EXPECT_NEAR(gpu.m[i], cpu.m[i], tolerance * (1 + cpu.m[i])) << where;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vantal::cudnn_backend
