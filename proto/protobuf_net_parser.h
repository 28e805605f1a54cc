#pragma once

// The weights parser of zq4-blas and zq4-opencl: the Protocol Buffers library
// reads the bytes with the classes that protoc generates from net.proto, and
// the result is converted into the engine's own messages, so that everything
// after parsing sees one message type. Lives in the zq4proto library; only
// the programs that install it link libprotobuf.

#include <string_view>

#include "neural/net_message.h"

namespace vantal {

// A WeightsParser (neural/loader.h). Any parse failure, including wire
// groups that our own reader does not accept, throws Exception
// "Invalid weight file: parse error.".
void ParseNetWithProtobuf(std::string_view bytes, pbvantal::Net& net);

}  // namespace vantal
