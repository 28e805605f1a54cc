#pragma once

#include <string_view>

namespace vantal {

// What one deliverable (program) does differently from the others. Each
// program's main installs its record before anything else runs; the shared
// engine reads it instead of compile-time switches. Components add the fields
// they need, each with a one-line comment.
struct Edition {
  std::string_view program_name = "zq4";  // "zq4-blas", "zq4-opencl", ...
  // FEN error texts: 0 only "Bad fen string: " (and " wrong en passant rank"),
  // 1 also the three castling texts, 2 every detailed text.
  int fen_error_detail = 2;
};

// The record of the running program (a neutral default until SetEdition).
const Edition& CurrentEdition();
void SetEdition(const Edition& edition);

}  // namespace vantal
