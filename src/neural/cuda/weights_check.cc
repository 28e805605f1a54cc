/*
 * Checks the channel count, the SE widths block by block and the width of a convolutional policy
 * against inclusive bounds, and throws at the first value outside them.
 */
#include "neural/cuda/weights_check.h"

#include <string>

#include "neural/cuda/layers.h"
#include "utils/exception.h"

namespace vantal::cudnn_backend {
namespace {

void RequireRange(const std::string& backend, const std::string& what, int value, int low,
                  int high) {
  if (value < low || value > high) {
    throw Exception("The network's " + what + " is " + std::to_string(value) + "; the " + backend +
                    " backend runs " + std::to_string(low) + " to " + std::to_string(high) + ".");
  }
}

}  // namespace

void RequireCudaShapes(const NetworkDims& dims, const std::string& backend) {
  RequireRange(backend, "residual channel count", dims.channels, 1, kMaxWinogradChannels);
  for (size_t b = 0; b < dims.se_widths.size(); ++b) {
    // 0: a block without an SE unit.
    if (dims.se_widths[b] != 0) {
      // The upper bound is this network's own channel count: with 64 channels a width of 64 passes
      // and 65 throws.
      RequireRange(backend, "residual " + std::to_string(b) + " SE width", dims.se_widths[b], 1,
                   dims.channels);
    }
  }
  // Without a convolutional policy, policy_channels is not looked at.
  if (dims.conv_policy) {
    RequireRange(backend, "policy channel count", dims.policy_channels, 73, kMaxWinogradChannels);
  }
}

}  // namespace vantal::cudnn_backend
