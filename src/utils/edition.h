#pragma once

#include <string_view>

namespace vantal {

// What one deliverable (program) does differently from the others. Each
// program's main installs its record before anything else runs; the shared
// engine reads it instead of compile-time switches. Components add the fields
// they need, each with a one-line comment.
struct Edition {
  std::string_view program_name = "zq4";    // "zq4-blas", "zq4-opencl", ...
  bool uses_processor_groups = true;        // false: no topology report, no thread binding
  bool config_file_next_to_program = true;  // false: the default config file is in the cwd
};

// The record of the running program (a neutral default until SetEdition).
const Edition& CurrentEdition();
void SetEdition(const Edition& edition);

}  // namespace vantal
