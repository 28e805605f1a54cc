#pragma once

#include <string>
#include <vector>

namespace vantal {

// Every material name the tablebase scan looks for, in scan order: 1511
// names of 3 to 7 pieces, the stronger side first (e.g. "KQvK", "KRPvKP").
const std::vector<std::string>& SyzygyScanNames();

}  // namespace vantal
