// zq4-blas: the CPU backend on OpenBLAS (`blas`), the Protocol Buffers weights
// parser and the older option, record and message sets.

#include "main.h"
#include "neural/encoder.h"
#include "neural/factory.h"
#include "protobuf_net_parser.h"

namespace {

constexpr vantal::BackendPriority kBackendPriorities[] = {{"random", -900}};
constexpr std::string_view kOmittedBackends[] = {"recordreplay"};
constexpr int kInputFormats[] = {vantal::kInputClassical112Plane};

constexpr vantal::NetworkProfile MakeNetworkProfile() {
  vantal::NetworkProfile network;
  network.backend_priorities = kBackendPriorities;
  network.omitted_backends = kOmittedBackends;
  network.input_formats = kInputFormats;
  network.random_backend_input_mode = false;
  network.weights_optional = false;
  network.weights.parser = vantal::ParseNetWithProtobuf;
  network.weights.discovery_stops_on_unreadable_file = true;
  return network;
}

constexpr vantal::Edition MakeEdition() {
  vantal::Edition edition;
  edition.program_name = "zq4-blas";
  edition.uses_processor_groups = false;
  edition.config_file_next_to_program = false;
  edition.help_lists_show_hidden = false;
  edition.help_markdown_flag = true;
  edition.legacy_search_options = true;
  edition.info_mate_and_moves_left = false;
  edition.fen_error_detail = 0;
  edition.has_backendbench_mode = false;
  edition.single_position_benchmark = true;
  edition.training_record_version = 4;
  edition.training_data_next_to_program = true;
  edition.selfplay_opening_books = false;
  edition.selfplay_move_thinking = false;
  edition.gameready_from_fen = false;
  edition.selfplay_discarded_starts = false;
  edition.selfplay_chess960 = false;
  edition.gameready_play_start_ply = false;
  return edition;
}

}  // namespace

int main(int argc, const char** argv) {
  return vantal::ProgramMain(MakeEdition(), MakeNetworkProfile(), argc, argv);
}
