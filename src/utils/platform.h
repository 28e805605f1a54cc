#pragma once

// The small layer over operating-system services the engine needs.

#include <cstdint>

namespace vantal {

// The operating system's id of the calling thread.
int64_t CurrentThreadId();

}  // namespace vantal
