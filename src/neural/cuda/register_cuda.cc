// Registers the CUDA network without cuDNN: cuda-auto (104), cuda (103),
// cuda-fp16 (102).

#include "neural/cuda/network_cuda.h"
#include "neural/factory.h"

namespace vantal::cudnn_backend {
namespace {

const BackendRegistration kAuto("cuda-auto", CreateCudaAutoBackend, 104);
const BackendRegistration kFloat("cuda", CreateCudaBackend, 103);
const BackendRegistration kHalf("cuda-fp16", CreateCudaFp16Backend, 102);

}  // namespace
}  // namespace vantal::cudnn_backend
