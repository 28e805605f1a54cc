#pragma once

// What zq4-blas and zq4-opencl, the two older programs, do alike: the
// Protocol Buffers weights parser and the older option, record and message
// sets. Each of the two states its own differences from this.

#include <string_view>

#include "edition.h"
#include "protobuf_net_parser.h"

namespace vantal {

inline constexpr std::string_view kOlderOmittedBackends[] = {"recordreplay"};

constexpr Edition OlderProgramsEdition() {
  Edition edition = kBaseEdition;
  edition.uses_processor_groups = false;
  edition.help = {.lists_show_hidden = false, .markdown_flag = true};
  edition.config_file = ConfigurationFile::DefaultPlace::kWorkingDirectory;
  edition.has_backendbench_mode = false;
  edition.single_position_benchmark = true;
  edition.network.omitted_backends = kOlderOmittedBackends;
  edition.network.random_backend_input_mode = false;
  edition.network.weights_optional = false;
  edition.network.weights = {.parser = ParseNetWithProtobuf,
                             .discovery_stops_on_unreadable_file = true};
  edition.search = {.older_options = true, .info_mate_and_moves_left = false};
  edition.stopper_options = StopperOptionSet::kOlder;
  edition.selfplay_options.opening_books = false;
  edition.selfplay_options.move_thinking = false;
  edition.training_data = {.record_version = 4, .place = TrainingDataPlace::kProgramDirectory};
  edition.gameready.from_fen = false;
  return edition;
}

}  // namespace vantal
