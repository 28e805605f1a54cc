#pragma once

// Text helpers shared by the command line, the UCI loop and the help screen.
// None keeps state; all are thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace vantal {

// The words of the text in order: maximal runs of characters that are not white
// space (space, \t, \n, \v, \f, \r). Never holds an empty word.
std::vector<std::string> SplitWords(std::string_view text);

// The pieces between occurrences of a non-empty delimiter, searched left to right.
// Empty pieces are kept: "" gives {""}, "a." at "." gives {"a", ""}.
std::vector<std::string> SplitOn(std::string_view text, std::string_view delimiter);

// The text without leading and trailing white space; inner white space stays.
std::string TrimWhitespace(std::string_view text);

// The text broken into lines of at most kWrapWidth characters for the help
// screen: each "\n" starts a paragraph, words are the pieces between single
// spaces (so runs of spaces survive where they fit), and a longer word stands
// alone on its own line.
inline constexpr size_t kWrapWidth = 80;
std::vector<std::string> WrapText(std::string_view text);

// One number through a printf conversion for a double ("%5.2f", "%.1e"), cut
// at 63 characters.
std::string FormatNumber(const char* format, double value);

}  // namespace vantal
