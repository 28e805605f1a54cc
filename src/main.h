#pragma once

// The program entry that the five programs share: each program's main installs
// its Edition record (and links its backends) and calls ProgramMain.

#include "neural/factory.h"
#include "utils/edition.h"

namespace vantal {

// Start-up (banner, attack tables, processor groups, command line, modes),
// then the mode named by the first argument: "selfplay", "benchmark",
// "backendbench" (where the edition has it) or, by default, the UCI engine.
// Returns the exit status: 0 after a normal run or the help screen; non-zero
// after a bad flag, a missing configuration file or an error that ended the
// mode.
int ProgramMain(const Edition& edition, const NetworkProfile& network, int argc, const char** argv);

}  // namespace vantal
