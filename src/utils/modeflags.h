#pragma once

// Flag handling shared by every mode (uci, selfplay, benchmark,
// backendbench): the configuration-file list and the command line are
// applied to the mode's own options parser.

#include <optional>
#include <string>
#include <vector>

#include "utils/optionsparser.h"

namespace vantal {

// Applies `config_arguments`, then `arguments` (the second list only when the
// first was accepted). The help words ("-h", "--help", and "--help-md" where
// the help's style offers it) are honoured after every other flag was applied.
// Returns the exit status when the mode must end here: 1 after an unknown
// flag or argument (reported by the parser), 0 after the help was printed;
// nothing when the mode goes on. A rejected flag value throws Exception.
std::optional<int> ApplyModeFlags(OptionsParser& parser,
                                  const std::vector<std::string>& config_arguments,
                                  const std::vector<std::string>& arguments);

}  // namespace vantal
