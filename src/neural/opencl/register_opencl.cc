// Registers the OpenCL backend as `opencl`, above the CPU backend.

#include "neural/factory.h"
#include "neural/opencl/network_opencl.h"

namespace vantal::opencl {
namespace {

const BackendRegistration kRegistration("opencl", CreateOpenCLBackend, 100);

}  // namespace
}  // namespace vantal::opencl
