/*
 * Fixes the rules for splitting, trimming and wrapping text with tables of inputs and exact
 * results. The two splitters differ on purpose-critical ground: SplitOn keeps empty pieces, so
 * positions stay meaningful, while SplitWords drops them.
 */
#include "utils/text.h"

#include <gtest/gtest.h>

namespace vantal {
namespace {

using Pieces = std::vector<std::string>;

// n delimiters give n + 1 pieces, so empty text gives one empty piece. Matching runs from left to
// right: in "a<>>b" the delimiter is taken at offset 1 and ">b" remains.
TEST(SplitOn, KeepsEmptyPieces) {
  const struct {
    std::string text;
    std::string delimiter;
    Pieces expected;
  } cases[] = {
      {"a..b", ".", {"a", "", "b"}}, {"a.", ".", {"a", ""}},
      {".a", ".", {"", "a"}},        {"", ".", {""}},
      {"abc", ".", {"abc"}},         {"a<>b<><>c", "<>", {"a", "b", "", "c"}},
      {"a<>>b", "<>", {"a", ">b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitOn(c.text, c.delimiter), c.expected) << "'" << c.text << "' at " << c.delimiter;
  }
}

// Carriage return counts as white space, so a line ending in "\r\n" leaves no "\r" on its last
// word.
TEST(SplitWords, SplitsAtAnyWhiteSpaceAndDropsEmptyWords) {
  const struct {
    std::string text;
    Pieces expected;
  } cases[] = {
      {"  go\tinfinite", {"go", "infinite"}},
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"position startpos moves e2e4\r", {"position", "startpos", "moves", "e2e4"}},
      {"word", {"word"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitWords(c.text), c.expected) << "'" << c.text << "'";
}

TEST(TrimWhitespace, RemovesOnlyOuterWhiteSpace) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {" \t\n\v\f\r", ""},  {"", ""}, {"  threads = 4 \r", "threads = 4"}, {"x", "x"},
      {"\tx\ty\t", "x\ty"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimWhitespace(c.text), c.expected) << "'" << c.text << "'";
}

// n copies of the word, separated by single spaces.
std::string Repeated(const std::string& word, int n) {
  // The word is placed before the loop, so an n below 1 still gives one copy.
  std::string text = word;
  for (int i = 1; i < n; ++i) text += " " + word;
  return text;
}

TEST(WrapText, FillsLinesUpToEightyCharacters) {
  const auto lines = WrapText(Repeated("abcdefg", 100));
  const std::string ten_words = Repeated("abcdefg", 10);
  // Ten words of 7 characters and 9 spaces make 79. An eleventh would need 87, so 100 words fill
  // exactly ten lines.
  ASSERT_EQ(ten_words.size(), 79u);
  EXPECT_EQ(lines, Pieces(10, ten_words));
}

// A word longer than the limit gets its own line and is not cut. Runs of spaces inside a line
// stay, and empty paragraphs stay as empty lines.
TEST(WrapText, ParagraphsLongWordsAndSpaceRuns) {
  const std::string long_word(85, 'x');
  const std::string seventy_nine(79, 'y');
  const struct {
    std::string text;
    Pieces expected;
  } cases[] = {
      {"short\nnext", {"short", "next"}},
      {"a\n\nb", {"a", "", "b"}},
      {"", {""}},
      {"a " + long_word + " b", {"a", long_word, "b"}},
      {"a  b", {"a  b"}},
      // Exactly 80 fits; the space that would make 81 starts a new line.
      {seventy_nine + " z", {seventy_nine, "z"}},
      {std::string(78, 'y') + " z", {std::string(78, 'y') + " z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(WrapText(c.text), c.expected) << "'" << c.text << "'";
}

}  // namespace
}  // namespace vantal
