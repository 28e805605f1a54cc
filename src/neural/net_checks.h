#pragma once

// What the loader refuses in a weights file beyond a malformed wire encoding:
// entries whose memory grows with their number rather than with their bytes
// (counted on the wire, before either reader builds anything), and layers
// that cannot decode to a working tensor. Both throw Exception with a
// user-facing text that says what is wrong; neither keeps state.

#include <cstdint>
#include <string_view>

#include "neural/net_message.h"

namespace vantal {

// An empty residual entry is two bytes on the wire and about two kilobytes
// once parsed and decoded, so a small file of millions of them would take
// gigabytes. No network is within orders of magnitude of this depth.
inline constexpr uint64_t kMaxResidualBlocks = 10000;

// The Protocol Buffers library keeps every field that the schema does not
// define (and every enumeration value it does not name) as an entry of its
// own, at some thirty times its bytes. Files of newer formats carry a few
// such fields per layer at most.
inline constexpr uint64_t kMaxUnknownFields = 1000000;

// Walks the wire bytes of a pbvantal::Net through every message of the schema
// and throws Exception when they hold more than kMaxResidualBlocks residual
// blocks ("Invalid weight file: more than 10000 residual blocks, the most a
// network may have.") or more than kMaxUnknownFields fields the schema does
// not define. Malformed bytes end the walk quietly: the parser reports them.
void CheckNetEntryCounts(std::string_view bytes);

// Throws Exception naming the first layer of the weights, in field order
// (names as "ip2_val_b", "input.weights", "residual[3].conv1.bn_means"),
// whose params have an odd number of bytes, or whose range cannot decode to
// finite numbers: min_val or max_val not finite, max_val below min_val, or a
// span so wide that max_val - min_val or the decoded maximum overflows.
void CheckNetLayers(const pbvantal::Net& net);

}  // namespace vantal
