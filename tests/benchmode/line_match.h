#pragma once

// Matching output lines against a pattern, for the benchmark modes' tests.
// Placeholders: "{int}" an optional minus and digits, "{num}" a number as an
// output stream writes it by default (digits, a point, an exponent), "{move}"
// a move text (e2e4, a7a8q). Everything else matches itself. (std::regex is
// avoided: it warns under the sanitizers with this compiler.)

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantal::testing {

inline size_t MatchInt(std::string_view text) {
  size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  const size_t start = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  return i > start ? i : 0;
}

inline size_t MatchNumber(std::string_view text) {
  size_t i = MatchInt(text);
  if (i == 0) return 0;
  if (i < text.size() && text[i] == '.') {
    size_t j = i + 1;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j == i + 1) return 0;
    i = j;
  }
  if (i + 1 < text.size() && text[i] == 'e' && (text[i + 1] == '+' || text[i + 1] == '-')) {
    size_t j = i + 2;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j == i + 2) return 0;
    i = j;
  }
  return i;
}

inline size_t MatchMove(std::string_view text) {
  const auto square = [&](size_t at) {
    return at + 1 < text.size() && text[at] >= 'a' && text[at] <= 'h' && text[at + 1] >= '1' &&
           text[at + 1] <= '8';
  };
  if (!square(0) || !square(2)) return 0;
  if (text.size() > 4 && std::string_view("qrbn").find(text[4]) != std::string_view::npos) {
    return 5;
  }
  return 4;
}

// The texts of the placeholders when the whole line matches, else nothing.
inline std::optional<std::vector<std::string>> MatchLine(std::string_view line,
                                                         std::string_view pattern) {
  std::vector<std::string> captures;
  while (!pattern.empty()) {
    size_t length = 0;
    size_t placeholder = 0;
    if (pattern.starts_with("{int}")) {
      length = MatchInt(line), placeholder = 5;
    } else if (pattern.starts_with("{num}")) {
      length = MatchNumber(line), placeholder = 5;
    } else if (pattern.starts_with("{move}")) {
      length = MatchMove(line), placeholder = 6;
    }
    if (placeholder > 0) {
      if (length == 0) return std::nullopt;
      captures.emplace_back(line.substr(0, length));
      line.remove_prefix(length);
      pattern.remove_prefix(placeholder);
      continue;
    }
    if (line.empty() || line[0] != pattern[0]) return std::nullopt;
    line.remove_prefix(1);
    pattern.remove_prefix(1);
  }
  if (!line.empty()) return std::nullopt;
  return captures;
}

}  // namespace vantal::testing
