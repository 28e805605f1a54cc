#pragma once

#include <string_view>

namespace vantal {

namespace pbvantal {
class Net;
}  // namespace pbvantal

// Parses the decompressed content of a weights file into `net` (from scratch),
// throwing Exception on malformed bytes.
using WeightsParser = void (*)(std::string_view bytes, pbvantal::Net& net);

// What one deliverable (program) does differently from the others. Each
// program's main installs its record before anything else runs; the shared
// engine reads it instead of compile-time switches. Components add the fields
// they need, each with a one-line comment.
struct Edition {
  std::string_view program_name = "zq4";    // "zq4-blas", "zq4-opencl", ...
  bool uses_processor_groups = true;        // false: no topology report, no thread binding
  bool config_file_next_to_program = true;  // false: the default config file is in the cwd
  WeightsParser weights_parser = nullptr;   // null: our own wire reader; zq4-blas/opencl: ParseNetWithProtobuf
  bool discovery_stops_on_unreadable_file = false;  // zq4-blas/opencl: "Cannot stat file: " ends discovery
};

// The record of the running program (a neutral default until SetEdition).
const Edition& CurrentEdition();
void SetEdition(const Edition& edition);

}  // namespace vantal
