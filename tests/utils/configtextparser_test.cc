/*
 * Checks the parser that turns a configuration text into typed values and nested dictionaries.
 * Each table row is parsed into a fresh OptionsDict, then compared in three steps: the exception
 * text, the tree of child names, and the stored values looked up by type. The dictionary's record
 * of unread options serves as the test for completeness, since a value the row does not list stays
 * unread and makes the last check fail. Further tests cover parsing into a dictionary that already
 * has content and the limit on nesting.
 */
#include "utils/configtextparser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace vantal {
namespace {

// One value the text must produce: the child path ("" for the top, "t" or
// "[0]"), the kind (b, i, f, s), the key and the value as text.
struct Value {
  std::string path;
  char kind;
  std::string key;
  std::string value;
};

struct Case {
  std::string text;
  std::vector<Value> values;          // All of them, and nothing else.
  std::vector<std::string> children;  // Every child path, depth first.
  std::string error;                  // The whole exception text, or empty.
};

// Lists a parent before its children, with full paths such as "a" and then "a.b". Names come in
// the order SubdictNames gives, which is not the order of creation: a text that makes [1], [0],
// [2] is expected as [0], [1], [2].
void CollectChildren(const OptionsDict& dict, const std::string& prefix,
                     std::vector<std::string>* paths) {
  for (const auto& name : dict.SubdictNames()) {
    const std::string path = prefix.empty() ? name : prefix + "." + name;
    paths->push_back(path);
    CollectChildren(dict.FindSubdict(name), path, paths);
  }
}

// Follows the path one name at a time, so "a.b" finds a and then b in it. The result refers into
// dict and is valid only as long as that lives.
const OptionsDict& Child(const OptionsDict& dict, const std::string& path) {
  if (path.empty()) return dict;
  const size_t dot = path.find('.');
  const OptionsDict& first = dict.FindSubdict(path.substr(0, dot));
  return dot == std::string::npos ? first : Child(first, path.substr(dot + 1));
}

TEST(ConfigTextParser, ParsesEveryExampleOfTheGrammar) {
  // Offsets count from zero: in "(a=1),[0](b=2),(c=3)" the bracket is character 6. A number takes
  // the longest valid start, so 12-3 gives 12 and 0x10 gives 0, and one with a dot or an exponent
  // becomes a float. 99999999999 does not fit a 32-bit int and 1e99 exceeds the float range, so
  // both are errors. A repeated key of the same type is overwritten, while a=1,a=2.0 keeps an int
  // and a float side by side.
  const std::vector<Case> cases = {
      {"", {}, {}, ""},
      {" \t\n ", {}, {}, ""},
      {"a=1,b=2.5,c='x y',d=true,e=fp16",
       {{"", 'i', "a", "1"},
        {"", 'f', "b", "2.5"},
        {"", 's', "c", "x y"},
        {"", 'b', "d", "true"},
        {"", 's', "e", "fp16"}},
       {},
       ""},
      {"legacy", {}, {"legacy"}, ""},
      {"t(x=1)", {{"t", 'i', "x", "1"}}, {"t"}, ""},
      {"backend=cudnn,(gpu=0),(gpu=1)",
       {{"", 's', "backend", "cudnn"}, {"[0]", 'i', "gpu", "0"}, {"[1]", 'i', "gpu", "1"}},
       {"[0]", "[1]"},
       ""},
      {"(a=1),[0](b=2),(c=3)",  // A bracket cannot begin a token.
       {},
       {},
       "Unable to parse config at offset 6: (a=1),[0](b=2),(c=3) (Unable to parse token)"},
      {"'[1]'(b=2),(a=1),(c=3)",  // Unnamed groups take the smallest free "[i]".
       {{"[1]", 'i', "b", "2"}, {"[0]", 'i', "a", "1"}, {"[2]", 'i', "c", "3"}},
       {"[0]", "[1]", "[2]"},
       ""},
      {"a=1,", {{"", 'i', "a", "1"}}, {}, ""},
      {"t(x=1,)", {{"t", 'i', "x", "1"}}, {"t"}, ""},
      {"v=-1", {{"", 'i', "v", "-1"}}, {}, ""},
      {"v=.5", {{"", 'f', "v", "0.5"}}, {}, ""},
      {"v=1e3", {{"", 'f', "v", "1000"}}, {}, ""},
      {"v=12-3", {{"", 'i', "v", "12"}}, {}, ""},
      {"v=1.2.3", {{"", 'f', "v", "1.2"}}, {}, ""},
      {"v=0x10", {{"", 'i', "v", "0"}}, {}, ""},
      {"v=True", {{"", 's', "v", "True"}}, {}, ""},
      {"v=false", {{"", 'b', "v", "false"}}, {}, ""},
      {"a=1,a=2", {{"", 'i', "a", "2"}}, {}, ""},
      {"a=1,a=2.0", {{"", 'i', "a", "1"}, {"", 'f', "a", "2.0"}}, {}, ""},
      {"w=/data/net.pb.gz,m=a-b,q=\"it's\",e=''",
       {{"", 's', "w", "/data/net.pb.gz"},
        {"", 's', "m", "a-b"},
        {"", 's', "q", "it's"},
        {"", 's', "e", ""}},
       {},
       ""},
      {"a(b(c=1)),'x y'", {{"a.b", 'i', "c", "1"}}, {"a", "a.b", "x y"}, ""},
      {"a=+1", {}, {}, "Unable to parse config at offset 2: a=+1 (Unable to parse token)"},
      {"a=", {}, {}, "Unable to parse config at offset 2: a= (Expected value)"},
      {"a b", {}, {}, "Unable to parse config at offset 2: a b (Expected token #8)"},
      {"a(b=1", {}, {}, "Unable to parse config at offset 5: a(b=1 (Expected token #5)"},
      {"a='x",
       {},
       {},
       "Unable to parse config at offset 4: a='x (String is not closed at end of line)"},
      {"a=-", {}, {}, "Unable to parse config at offset 2: a=- (Unable to parse number)"},
      {"a=#", {}, {}, "Unable to parse config at offset 2: a=# (Unable to parse token)"},
      {"a=(b=1)", {}, {}, "Unable to parse config at offset 2: a=(b=1) (Expected value)"},
      {"x,x", {}, {}, "Subdictionary already exists: x"},
      {"c=C:\\x", {}, {}, "Unable to parse config at offset 3: c=C:\\x (Unable to parse token)"},
      {"v=99999999999",
       {},
       {},
       "Unable to parse config at offset 2: v=99999999999 (Unable to parse number)"},
      {"v=1e99", {}, {}, "Unable to parse config at offset 2: v=1e99 (Unable to parse number)"},
      {"a=1)", {}, {}, "Unable to parse config at offset 3: a=1) (Expected token #8)"},
      {"_a=1", {}, {}, "Unable to parse config at offset 0: _a=1 (Unable to parse token)"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    OptionsDict dict;
    std::string error;
    try {
      dict.ParseConfigText(c.text);
    } catch (const Exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    // A failed parse may leave part of its values behind, so the dictionary is not examined
    // further.
    if (!c.error.empty()) continue;

    std::vector<std::string> children;
    CollectChildren(dict, "", &children);
    EXPECT_EQ(children, c.children);
    // Every stored value is unread until somebody reads it.
    if (!c.values.empty()) {
      EXPECT_ANY_THROW(dict.RejectUnreadOptions());
    }
    // Each lookup also marks its value as read, so this loop must come after the check that unread
    // options throw and before the one that none remain.
    for (const Value& v : c.values) {
      SCOPED_TRACE(v.path + ":" + v.key);
      const OptionsDict& at = Child(dict, v.path);
      switch (v.kind) {
        case 'i':
          EXPECT_EQ(at.FindLocalInt(v.key), std::atoi(v.value.c_str()));
          break;
        case 'f':
          EXPECT_EQ(at.FindLocalFloat(v.key), std::strtof(v.value.c_str(), nullptr));
          break;
        case 's':
          EXPECT_EQ(at.FindLocalText(v.key), v.value);
          break;
        case 'b':
          EXPECT_EQ(at.FindLocalBool(v.key), v.value == "true");
          break;
        default:
          FAIL() << "bad kind in table";
      }
    }
    // Reading the listed values leaves nothing unread: there was nothing else.
    EXPECT_NO_THROW(dict.RejectUnreadOptions());
  }
}

TEST(ConfigTextParser, AddsToWhatTheDictionaryHoldsAndKeepsWhatPrecedesAnError) {
  OptionsDict dict;
  // With [0] taken, the unnamed group becomes [1].
  dict.CreateSubdict("[0]");
  dict.ParseConfigText("(gpu=1)");
  EXPECT_EQ(dict.FindSubdict("[1]").FindLocalInt("gpu"), 1);
  // Values go straight into the dictionary as they are read, with no rollback: a and b are stored
  // before the # after c= fails.
  EXPECT_ANY_THROW(dict.ParseConfigText("a=1,b=2,c=#"));
  EXPECT_EQ(dict.FindLocalInt("a"), 1);
  EXPECT_EQ(dict.FindLocalInt("b"), 2);
}

// Nesting is bounded, so a hostile text cannot exhaust the stack while it is
// parsed, copied or destroyed: kMaxNesting levels parse, one more is a syntax
// error at the "(" that opens it, whichever form the levels take.
TEST(ConfigTextParser, NestingIsBounded) {
  // Two levels of "a(" give "a(a(x=1))".
  const auto nested = [](const std::string& open, int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    text += "x=1";
    for (int i = 0; i < levels; ++i) text += ")";
    return text;
  };
  constexpr int kMax = ConfigTextParser::kMaxNesting;
  for (const std::string open : {"a(", "("}) {
    SCOPED_TRACE(open);
    OptionsDict deepest;
    EXPECT_NO_THROW(deepest.ParseConfigText(nested(open, kMax)));
    // The copy and, at the end of the loop body, the destruction of both trees also have to manage
    // the full depth.
    const OptionsDict copy = deepest;

    const std::string over = nested(open, kMax + 1);
    // Index of the bracket that opens one level too many: 64 * 2 + 1 = 129 for "a(" and 64 * 1 + 0
    // = 64 for "(".
    const size_t offset = kMax * open.size() + open.size() - 1;
    OptionsDict dict;
    EXPECT_EQ(ErrorOf([&] { dict.ParseConfigText(over); }),
              "Unable to parse config at offset " + std::to_string(offset) + ": " + over +
                  " (Nested deeper than 64 levels)");
    OptionsDict hostile;
    // Far past the limit the answer must still be an Exception; recursion 40000 levels deep could
    // overflow the stack.
    EXPECT_THROW(hostile.ParseConfigText(nested(open, 40000)), Exception);
  }
}

}  // namespace
}  // namespace vantal
