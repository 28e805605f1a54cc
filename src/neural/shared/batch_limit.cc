/*
 * Reads a backend's batch option and either refuses or lowers a value outside its range.
 */
#include "neural/shared/batch_limit.h"

#include <algorithm>
#include <cstdint>

#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace vantal {

int ReadBatchLimit(const OptionsDict& options, const BatchLimitOption& option) {
  const int value = options.GetIntOr(option.name, option.default_value);
  if (option.above == BatchLimitOption::Above::kLowered) {
    // A value of -1 widens to 2^64 - 1, so the minimum below picks `largest`; 0 stays 0 and is
    // refused.
    const uint64_t widened = static_cast<uint64_t>(static_cast<int64_t>(value));
    if (widened == 0) throw Exception(option.refusal(value));
    return static_cast<int>(std::min(widened, static_cast<uint64_t>(option.largest)));
  }
  if (value < 1 || value > option.largest) throw Exception(option.refusal(value));
  return value;
}

}  // namespace vantal
