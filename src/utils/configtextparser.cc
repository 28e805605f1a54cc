/*
 * Parses a nested options text by recursive descent with one token of lookahead. NextToken leaves
 * the current token's kind in token_ and its content in the matching value field; ParseItems and
 * ParseValue look at that token, store into the dictionary and advance. Each "(" makes ParseItems
 * call itself on a child dictionary. Errors leave through Fail as exceptions, so entries stored
 * before the error remain in the dictionary.
 */
#include "utils/configtextparser.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "utils/exception.h"

namespace vantal {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool Contains(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

}  // namespace

void OptionsDict::ParseConfigText(const std::string& text) {
  ConfigTextParser(text).ParseAll(this);
}

ConfigTextParser::ConfigTextParser(const std::string& text) : text_(text) {}

void ConfigTextParser::ParseAll(OptionsDict* dict) {
  position_ = 0;
  NextToken();
  ParseItems(dict);
  Expect(Token::kEnd);
}

void ConfigTextParser::NextToken() {
  while (position_ < text_.size() && IsSpace(text_[position_])) ++position_;
  // Set after the white space is skipped, so that Fail reports where the token itself begins.
  token_start_ = position_;
  if (position_ >= text_.size()) {
    token_ = Token::kEnd;
    return;
  }
  const char c = text_[position_];
  switch (c) {
    case ',':
      token_ = Token::kComma;
      ++position_;
      return;
    case '(':
      token_ = Token::kOpen;
      ++position_;
      return;
    case ')':
      token_ = Token::kClose;
      ++position_;
      return;
    case '=':
      token_ = Token::kEquals;
      ++position_;
      return;
    default:
      break;
  }
  // Tested before identifiers, so a bare word cannot begin with a digit, a dot or a minus: "-abc"
  // fails as a number.
  if (Contains("0123456789-.", c)) return ReadNumber();
  if (c == '\'' || c == '"') {
    // Only the same kind of quote closes the text, so the other kind may appear inside it. There
    // is no escape character.
    const size_t close = text_.find(c, position_ + 1);
    if (close == std::string::npos) {
      // Moves the reported offset to the end of the text, where the closing quote was still
      // missing.
      token_start_ = text_.size();
      Fail("String is not closed at end of line");
    }
    token_ = Token::kQuoted;
    token_text_ = text_.substr(position_ + 1, close - position_ - 1);
    position_ = close + 1;
    return;
  }
  if (IsAsciiAlnum(c) || c == '/') return ReadIdentifier();
  Fail("Unable to parse token");
}

// The run of number characters is converted by the C library's rules (the
// longest valid prefix counts, the rest of the run is ignored), so "12-3" is
// 12 and "1.2.3" is 1.2.
void ConfigTextParser::ReadNumber() {
  size_t end = position_;
  while (end < text_.size() && Contains("+-1234567890.eExX", text_[end])) ++end;
  const std::string run = text_.substr(position_, end - position_);
  char* parsed_end = nullptr;
  // The C functions set errno on a range error but do not reset it, so an old ERANGE would make a
  // good number fail.
  errno = 0;
  if (run.find_first_of(".eE") != std::string::npos) {
    const float value = std::strtof(run.c_str(), &parsed_end);
    if (parsed_end == run.c_str() || errno == ERANGE) Fail("Unable to parse number");
    float_value_ = value;
    token_ = Token::kFloat;
  } else {
    const long value = std::strtol(run.c_str(), &parsed_end, 10);
    // The width of long differs between platforms. Where it has 32 bits an overflow shows as
    // ERANGE, where it has 64 the comparisons catch it.
    if (parsed_end == run.c_str() || errno == ERANGE ||
        value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
      Fail("Unable to parse number");
    }
    int_value_ = static_cast<int32_t>(value);
    token_ = Token::kInteger;
  }
  position_ = end;
}

void ConfigTextParser::ReadIdentifier() {
  size_t end = position_;
  while (end < text_.size() && (IsAsciiAlnum(text_[end]) || Contains("_-./", text_[end]))) ++end;
  token_text_ = text_.substr(position_, end - position_);
  token_ = Token::kIdentifier;
  position_ = end;
}

void ConfigTextParser::ParseItems(OptionsDict* dict) {
  while (true) {
    std::string name;
    if (token_ == Token::kOpen) {
      // Takes the lowest index not yet used in this dictionary: "(a=1),(b=2)" creates "[0]" and
      // "[1]".
      for (int i = 0;; ++i) {
        name = '[';  // Built piecewise: g++ 12 misreports "[" + to_string(i) (-Wrestrict).
        name += std::to_string(i);
        name += ']';
        if (!dict->HasSubdict(name)) break;
      }
    } else if (token_ == Token::kQuoted || token_ == Token::kIdentifier) {
      // Copied before NextToken, which may overwrite token_text_.
      name = token_text_;
      NextToken();
    } else {
      // No error here: this is how an empty list and a comma before ")" are accepted. The caller's
      // Expect decides whether the token may stand there.
      return;
    }

    if (token_ == Token::kEquals) {
      NextToken();
      ParseValue(dict, name);
    } else {
      // A name without "=" creates a child even when no parenthesis follows, so "a,b(x=1)" gives
      // an empty child a and a child b holding x.
      OptionsDict& child = dict->CreateSubdict(name);
      if (token_ == Token::kOpen) {
        // Parsing, copying and destroying a dictionary recurse once per
        // level: a bound keeps hostile texts from exhausting the stack.
        if (depth_ >= kMaxNesting) {
          Fail("Nested deeper than " + std::to_string(kMaxNesting) + " levels");
        }
        NextToken();
        ++depth_;
        ParseItems(&child);
        --depth_;
        Expect(Token::kClose);
        NextToken();
      }
    }

    // Without a comma the list ends. In "a=1 b=2" control returns to ParseAll, whose Expect then
    // fails at offset 4, the start of b.
    if (token_ != Token::kComma) return;
    NextToken();
  }
}

void ConfigTextParser::ParseValue(OptionsDict* dict, const std::string& name) {
  switch (token_) {
    case Token::kInteger:
      dict->StoreInt(name, int_value_);
      break;
    case Token::kFloat:
      dict->StoreFloat(name, float_value_);
      break;
    case Token::kQuoted:
      dict->StoreText(name, token_text_);
      break;
    case Token::kIdentifier:
      // Only the bare words become booleans; a quoted "true" takes the case above and stays text.
      if (token_text_ == "true") {
        dict->StoreBool(name, true);
      } else if (token_text_ == "false") {
        dict->StoreBool(name, false);
      } else {
        dict->StoreText(name, token_text_);
      }
      break;
    default:
      Fail("Expected value");
  }
  NextToken();
}

void ConfigTextParser::Expect(Token token) {
  // The message shows the enumerator's number, so renumbering Token changes it. A match does not
  // advance; that is left to the caller.
  if (token_ != token) Fail("Expected token #" + std::to_string(static_cast<int>(token)));
}

void ConfigTextParser::Fail(const std::string& reason) const {
  throw Exception("Unable to parse config at offset " + std::to_string(token_start_) + ": " +
                  text_ + " (" + reason + ")");
}

}  // namespace vantal
