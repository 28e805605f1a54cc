/*
 * Splits, trims, wraps and formats text, returning new strings that do not refer to the input.
 * WrapText builds on SplitOn twice, first for paragraphs and then for words.
 */
#include "utils/text.h"

#include <cstdio>

namespace vantal {
namespace {
constexpr std::string_view kWhitespace = " \t\n\v\f\r";
}  // namespace

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t pos = 0;
  while ((pos = text.find_first_not_of(kWhitespace, pos)) != std::string_view::npos) {
    const size_t end = text.find_first_of(kWhitespace, pos);
    // At the last word end is npos; the huge length that results is cut by substr to the rest of
    // the text.
    words.emplace_back(text.substr(pos, end - pos));
    if (end == std::string_view::npos) break;
    pos = end;
  }
  return words;
}

std::vector<std::string> SplitOn(std::string_view text, std::string_view delimiter) {
  std::vector<std::string> pieces;
  // An empty delimiter would match at every position without advancing, so the text comes back
  // whole.
  if (delimiter.empty()) return {std::string(text)};
  size_t start = 0;
  while (true) {
    const size_t found = text.find(delimiter, start);
    pieces.emplace_back(text.substr(start, found - start));
    if (found == std::string_view::npos) return pieces;
    start = found + delimiter.size();
  }
}

std::string TrimWhitespace(std::string_view text) {
  const size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of(kWhitespace);
  return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> WrapText(std::string_view text) {
  std::vector<std::string> lines;
  for (const auto& paragraph : SplitOn(text, "\n")) {
    lines.emplace_back();
    for (const auto& word : SplitOn(paragraph, " ")) {
      std::string& line = lines.back();
      if (!line.empty()) {
        // The 1 counts the joining space: a line of 75 takes a word of 4 (80) but not one of 5
        // (81). An empty piece, from a double space, still adds its space on a line already begun.
        if (line.size() + 1 + word.size() <= kWrapWidth) {
          line += ' ';
        } else {
          lines.emplace_back();
        }
      }
      lines.back() += word;
    }
  }
  return lines;
}

std::string FormatNumber(const char* format, double value) {
  char buffer[64];
  // snprintf limits the output to the buffer and terminates it, so a long result is cut, not
  // overrun.
  std::snprintf(buffer, sizeof(buffer), format, value);
  return buffer;
}

}  // namespace vantal
