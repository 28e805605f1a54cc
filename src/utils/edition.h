#pragma once

#include <string_view>

namespace vantal {

// What one deliverable (program) does differently from the others. Each
// program's main installs its record before anything else runs; the shared
// engine reads it instead of compile-time switches. Components add the fields
// they need, each with a one-line comment.
struct Edition {
  std::string_view program_name = "zq4";  // "zq4-blas", "zq4-opencl", ...
  bool help_lists_show_hidden = true;      // The help screen has a "--show-hidden" entry.
  bool help_markdown_flag = false;         // "--help-md" prints the help in Markdown.
};

// The record of the running program (a neutral default until SetEdition).
const Edition& CurrentEdition();
void SetEdition(const Edition& edition);

}  // namespace vantal
