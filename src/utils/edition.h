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
  bool help_lists_show_hidden = true;       // The help screen has a "--show-hidden" entry.
  bool help_markdown_flag = false;          // "--help-md" prints the help in Markdown.
  // zq4-blas, zq4-opencl: the older, smaller search, stopper and time option sets
  bool legacy_search_options = false;
  // zq4-blas, zq4-opencl: info lines carry neither mate nor moves left
  bool info_mate_and_moves_left = true;
  // FEN error texts: 0 only "Bad fen string: " (and " wrong en passant rank"),
  // 1 also the three castling texts, 2 every detailed text.
  int fen_error_detail = 2;
  bool has_backendbench_mode = true;  // zq4-blas, zq4-opencl: no "backendbench" mode
  // zq4-blas, zq4-opencl: 4 (8292 bytes, see mcts/training_record.h)
  int training_record_version = 5;
  // zq4-blas, zq4-opencl: `benchmark` searches the one `fen`
  bool single_position_benchmark = false;
  // Self-play. zq4-blas, zq4-opencl: the data- folders beside the program, not in the cwd.
  bool training_data_next_to_program = false;
  bool selfplay_opening_books = true;     // zq4-blas, zq4-opencl: no opening-book options
  bool selfplay_move_thinking = true;     // zq4-blas, zq4-opencl: no move-thinking
  bool selfplay_discarded_starts = true;  // zq4-blas: no minimum-allowed-visits, discarded starts
  bool selfplay_chess960 = true;          // zq4-blas: no chess960 option (castling shown as e1g1)
  bool gameready_from_fen = true;         // zq4-blas, zq4-opencl: gameready lines have no from_fen
  bool gameready_play_start_ply = true;   // zq4-blas: gameready lines have no play_start_ply
};

// The record of the running program (a neutral default until SetEdition).
const Edition& CurrentEdition();
void SetEdition(const Edition& edition);

}  // namespace vantal
