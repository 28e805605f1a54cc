// Registers the CUDA network with cuDNN: cudnn-auto (120), cudnn (110),
// cudnn-fp16 (105).

#include "neural/cuda/network_cudnn.h"
#include "neural/factory.h"

namespace vantal::cudnn_backend {
namespace {

const BackendRegistration kAuto("cudnn-auto", CreateCudnnAutoBackend, 120);
const BackendRegistration kFloat("cudnn", CreateCudnnBackend, 110);
const BackendRegistration kHalf("cudnn-fp16", CreateCudnnFp16Backend, 105);

}  // namespace
}  // namespace vantal::cudnn_backend
