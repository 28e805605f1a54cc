#include "utils/modeflags.h"

#include <iostream>

namespace vantal {

std::optional<int> ApplyModeFlags(OptionsParser& parser,
                                  const std::vector<std::string>& config_arguments,
                                  const std::vector<std::string>& arguments) {
  // The parser answers false both for an unknown flag and for the help; the
  // help words are taken out first so that the two end with different
  // statuses.
  const CommandLineInfo info = CommandLineInfo::FromProgramArguments();
  bool help = false;
  bool help_markdown = false;
  const auto without_help = [&](const std::vector<std::string>& list) {
    std::vector<std::string> kept;
    for (const auto& argument : list) {
      if (argument == "-h" || argument == "--help") {
        help = true;
      } else if (info.help.markdown_flag && argument == "--help-md") {
        help_markdown = true;
      } else {
        kept.push_back(argument);
      }
    }
    return kept;
  };
  if (!parser.ParseCommandLineFlags(without_help(config_arguments), info)) return 1;
  if (!parser.ParseCommandLineFlags(without_help(arguments), info)) return 1;
  if (help_markdown) {
    std::cout << parser.HelpMarkdown(info) << std::flush;
    return 0;
  }
  if (help) {
    parser.PrintHelp(info);
    return 0;
  }
  return std::nullopt;
}

}  // namespace vantal
