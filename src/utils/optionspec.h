#pragma once

#include <string_view>

namespace vantal {

// The constant record that identifies one declared option. The record itself
// is the identity: dictionaries key the option's values by its address, so two
// records with equal texts are two different options. Declare records as
// namespace-scope constants; they must outlive every parser and dictionary
// that refers to them, and they cannot be copied.
struct OptionSpec {
  constexpr OptionSpec(std::string_view long_flag_text, std::string_view uci_name_text,
                       std::string_view help, char short_letter = 0)
      : long_flag(long_flag_text),
        uci_name(uci_name_text),
        help_text(help),
        short_flag(short_letter) {}
  OptionSpec(const OptionSpec&) = delete;
  OptionSpec& operator=(const OptionSpec&) = delete;

  std::string_view long_flag;  // Command-line name, e.g. "minibatch-size"; never empty.
  std::string_view uci_name;  // Name in UCI option lines, e.g. "MinibatchSize"; empty: not offered.
  std::string_view help_text;  // Shown by the help screen; may hold line feeds.
  char short_flag;             // One-letter flag, or 0 for none.
};

}  // namespace vantal
