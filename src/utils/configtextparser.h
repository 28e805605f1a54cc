#pragma once

#include <cstdint>
#include <string>

#include "utils/optionsdict.h"

namespace vantal {

// The tokenizer and recursive parser of nested options texts, the form of
// the backend-options and time-manager settings:
//   items := item ("," item)* [","]      (an empty list is allowed)
//   item  := name "=" value | name ["(" items ")"] | "(" items ")"
//   name  := identifier | quoted text    ("(" alone names the child "[i]")
//   value := integer | float | quoted text | identifier (true/false: boolean)
// Lives for one OptionsDict::ParseConfigText call.
class ConfigTextParser {
 public:
  // Parenthesised levels below the top; a deeper text is a syntax error.
  static constexpr int kMaxNesting = 64;

  explicit ConfigTextParser(const std::string& text);
  // Parses the whole text into the dictionary; throws Exception
  // "Unable to parse config at offset <n>: <text> (<reason>)" on a syntax
  // error (nesting beyond kMaxNesting included), or the dictionary's own
  // message for a child name given twice.
  void ParseAll(OptionsDict* dict);

 private:
  enum class Token {
    kInteger = 0,
    kFloat = 1,
    kQuoted = 2,
    kIdentifier = 3,
    kOpen = 4,
    kClose = 5,
    kComma = 6,
    kEquals = 7,
    kEnd = 8,
  };

  void NextToken();
  void ReadNumber();
  void ReadIdentifier();
  void ParseItems(OptionsDict* dict);
  void ParseValue(OptionsDict* dict, const std::string& name);
  void Expect(Token token);  // Fails with "Expected token #<n>" unless current.
  [[noreturn]] void Fail(const std::string& reason) const;

  int32_t int_value_ = 0;
  float float_value_ = 0.0f;
  std::string token_text_;
  Token token_ = Token::kEnd;
  const std::string text_;
  size_t position_ = 0;
  size_t token_start_ = 0;
  int depth_ = 0;  // levels of "(" open around the current item
};

}  // namespace vantal
