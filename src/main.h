#pragma once

// The program entry that the five programs share: each program's main states
// its Edition record (and links its backends) and calls ProgramMain.

#include "edition.h"

namespace vantal {

// Start-up (banner, attack tables, processor groups, command line, modes),
// then the mode named by the first argument: "selfplay", "benchmark",
// "backendbench" (where the edition has it) or, by default, the UCI engine.
// Each part of the edition goes to the piece that uses it before that piece
// runs. Returns the exit status: 0 after a normal run or the help screen;
// non-zero after a bad flag, a missing configuration file or an error that
// ended the mode.
int ProgramMain(const Edition& edition, int argc, const char** argv);

}  // namespace vantal
