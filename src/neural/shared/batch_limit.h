#pragma once

// The option that bounds a compute backend's batches ("max_batch" or
// "batch_size"), read by every backend with this one rule; its name, default,
// limit and refusal text are each backend's own.

#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace vantal {

class OptionsDict;

struct BatchLimitOption {
  // What a value above `largest` becomes.
  enum class Above {
    kRefused,  // refused, as a value below 1 is
    // Lowered to `largest`. The value is read widened with its sign and
    // compared unsigned, so a negative value is lowered too and only 0 is
    // refused.
    kLowered,
  };

  std::string_view name = {};
  int default_value = 0;
  int largest = std::numeric_limits<int>::max();
  Above above = Above::kRefused;
  // The text of the Exception for a refused value.
  std::function<std::string(int value)> refusal = {};
};

// The option's value, or its default when absent, 1 .. option.largest.
// Throws Exception option.refusal(value) for a value it refuses.
int ReadBatchLimit(const OptionsDict& options, const BatchLimitOption& option);

}  // namespace vantal
