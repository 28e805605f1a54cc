#pragma once

#include <cstdint>

namespace vantal {

// Writes one position's input planes as 64 floats each, in plane order: the
// plane's value where bit s of its mask is set, else 0 (square s = rank * 8 +
// file). An EncodedPlanes (neural/network.h) fills 112 x 64 floats. Planes is
// any range of records with `mask` (uint64) and `value` (float) members.
template <class Planes>
void ExpandPlanesToFloats(const Planes& planes, float* out) {
  for (const auto& plane : planes) {
    const uint64_t mask = plane.mask;
    const float value = plane.value;
    for (int s = 0; s < 64; ++s) *out++ = ((mask >> s) & 1) ? value : 0.0f;
  }
}

}  // namespace vantal
