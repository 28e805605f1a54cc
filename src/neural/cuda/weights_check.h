#pragma once

// The shapes the CUDA kernels run, beyond the sizes every backend checks
// (NetworkDescription::RequireLayers): one thread per channel in a block of
// at most 1024 for the Winograd convolutions (tower and convolutional
// policy), and an SE width of 1 to the channel count (the SE unit reads one
// mean per channel).

#include <string>

#include "neural/network_description.h"

namespace vantal::cudnn_backend {

// Throws Exception "The network's <what> is N; the <backend> backend runs L
// to H."
void RequireCudaShapes(const NetworkDims& dims, const std::string& backend);

}  // namespace vantal::cudnn_backend
