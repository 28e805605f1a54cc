/*
 * Turns outside texts, either UCI setoption values or command-line flags, into typed entries of a
 * settings dictionary, and turns the declared options back into UCI lines and help. A parser walks
 * its options in registration order and lets the matching one parse, check and store the text, so
 * the rules of each kind stay in its option class. Stored values go to the values dictionary or a
 * context below it, while declared defaults sit in its parent, so a read finds the default until
 * something is set. UCI lines are therefore built from the values dictionary and help from the
 * defaults. Options and contexts must exist before texts that name them arrive, because nothing
 * here creates either on demand.
 */
#include "utils/optionsparser.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "utils/commandline.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace vantal {
namespace {

// Folds A to Z by hand, so the result does not depend on the C locale; other bytes must match
// exactly. The size test comes first because the loop indexes both texts with one counter.
// "MultiPV" equals "multipv", but not "multipv ".
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string FlagPrefix(const OptionSpec& spec) {
  return "Flag '--" + std::string(spec.long_flag) + "'";
}

// A short_flag of 0 means the option has none. The explicit test keeps a zero letter from matching
// such options.
bool IsShortFlag(const OptionSpec& spec, char letter) {
  return spec.short_flag != 0 && spec.short_flag == letter;
}

// A number as a standard output stream prints it by default.
template <typename T>
std::string Streamed(T value) {
  // Default stream format means up to six significant digits without trailing zeros, so a limit of
  // 100 appears as "100" and 0.5 as "0.5" in range errors.
  std::ostringstream out;
  out << value;
  return out.str();
}

// For display in the help; a limit of 0.001 shows as "0.00", while the range check still uses the
// full value.
std::string Fixed2(float value) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(2) << value;
  return out.str();
}

// A bare pipe would end the table cell and a newline would end the row, so both are replaced;
// other characters pass unchanged.
std::string MarkdownCell(std::string_view text) {
  std::string cell;
  for (const char c : text) {
    if (c == '|') {
      cell += "\\|";
    } else if (c == '\n') {
      cell += "<br>";
    } else {
      cell += c;
    }
  }
  return cell;
}

}  // namespace

// ---------------------------------------------------------------------------
// Option base.

bool OptionsParser::Option::TryLongFlag(std::string_view, const std::string&, OptionsDict*) const {
  return false;
}
// The base class refuses every flag form, and a kind overrides just the forms it supports. The
// command-line loop relies on these refusals: it offers a letter without a value first, then with
// one, and moves on to the next option when both return false.
bool OptionsParser::Option::TryShortFlag(char, OptionsDict*) const { return false; }
bool OptionsParser::Option::TryShortFlagWithValue(char, const std::string&, OptionsDict*) const {
  return false;
}

std::string OptionsParser::Option::HelpText(const OptionsDict& dict) const {
  return FormatHelpEntry(spec().short_flag, HelpFlagText(), std::string(spec().help_text),
                         std::string(spec().uci_name), HelpDefaultText(dict));
}

// The first column is built to end where the indent of 15 ends: two spaces, five characters for
// the short flag or its blank, then eight for the long flag. With 'h' and "help" that is "  -h,  "
// (7) plus "--help" padded to 8, so the text starts at column 15. These widths must change
// together.
std::string FormatHelpEntry(char short_flag, const std::string& flag_text,
                            const std::string& help_text, const std::string& uci_name,
                            const std::string& default_text) {
  const std::string indent(15, ' ');
  std::string entry = "  ";
  if (short_flag != 0) {
    entry += '-';
    entry += short_flag;
    entry += flag_text.empty() ? "   " : ",  ";
  } else {
    entry += "     ";
  }
  std::string column;
  if (!flag_text.empty()) {
    column = "--" + flag_text;
  } else if (short_flag == 0) {
    column = "(uci parameter)";
  }
  // The first line is used without a size test below, so this relies on WrapText returning at
  // least one line, even for an empty help text.
  const std::vector<std::string> lines = WrapText(help_text);
  // A column of eight or more characters would touch or overrun the help text, so it gets a line
  // of its own. "--help" (6) fits; "--threads=1..128" (16) and "(uci parameter)" (15) do not.
  if (column.size() < 8) {
    column.resize(8, ' ');
    entry += column + lines[0] + "\n";
  } else {
    entry += column + "\n" + indent + lines[0] + "\n";
  }
  for (size_t i = 1; i < lines.size(); ++i) entry += indent + lines[i] + "\n";
  if (!uci_name.empty() || !default_text.empty()) {
    entry += indent + "[";
    if (!uci_name.empty()) entry += "UCI: " + uci_name;
    if (!uci_name.empty() && !default_text.empty()) entry += "  ";
    if (!default_text.empty()) entry += "DEFAULT: " + default_text;
    entry += "]\n";
  }
  entry += "\n";
  return entry;
}

// ---------------------------------------------------------------------------
// ValueOption.

bool ValueOption::TryLongFlag(std::string_view name, const std::string& value,
                              OptionsDict* dict) const {
  // The comparison is exact, so "no-threads" is refused here although the parser's search lets it
  // through. A flag given without "=" arrives with an empty value: an integer option then throws,
  // a string option stores the empty text.
  if (name != spec().long_flag) return false;
  SetFromUci(value, dict);
  return true;
}

bool ValueOption::TryShortFlagWithValue(char letter, const std::string& value,
                                        OptionsDict* dict) const {
  if (!IsShortFlag(spec(), letter)) return false;
  SetFromUci(value, dict);
  return true;
}

// ---------------------------------------------------------------------------
// IntOption.

IntOption::IntOption(const OptionSpec& spec, int minimum, int maximum)
    : ValueOption(spec), minimum_(minimum), maximum_(maximum) {}

// from_chars skips no white space and takes no plus sign, so " 4", "+4" and "" are invalid, while
// "-3" parses. With limits 1 to 128, "4x" fails on its trailing character and "200" on the range.
int IntOption::Parse(const std::string& value) const {
  int result = 0;
  const char* const end = value.data() + value.size();
  const auto [parsed_end, error] = std::from_chars(value.data(), end, result);
  if (error == std::errc::invalid_argument) {
    throw Exception(FlagPrefix(spec()) + " has an invalid format.");
  }
  // On overflow from_chars leaves the result at its initial 0, which could lie within the limits,
  // so this must be tested before the range is.
  if (error == std::errc::result_out_of_range) {
    throw Exception(FlagPrefix(spec()) + " is out of range.");
  }
  if (parsed_end != end) throw Exception(FlagPrefix(spec()) + " has trailing characters.");
  if (result < minimum_ || result > maximum_) {
    throw Exception(FlagPrefix(spec()) + " must be between " + std::to_string(minimum_) + " and " +
                    std::to_string(maximum_) + ".");
  }
  return result;
}

// Parse runs before the store, so a rejected text throws while the dictionary still holds its
// former value.
void IntOption::SetFromUci(const std::string& value, OptionsDict* dict) const {
  dict->StoreInt(spec(), Parse(value));
}

// The number after "default" is whatever the given dictionary currently yields. With the values
// dictionary and limits 1 to 128, a default of 2 gives "type spin default 2 min 1 max 128", and
// after setting 8 the same line says 8.
std::string IntOption::UciDescription(const OptionsDict& dict) const {
  return "type spin default " + std::to_string(dict.GetIntOr(spec(), 0)) + " min " +
         std::to_string(minimum_) + " max " + std::to_string(maximum_);
}

std::string IntOption::HelpFlagText() const {
  return std::string(spec().long_flag) + "=" + std::to_string(minimum_) + ".." +
         std::to_string(maximum_);
}

std::string IntOption::HelpDefaultText(const OptionsDict& dict) const {
  return std::to_string(dict.GetIntOr(spec(), 0)) + "  MIN: " + std::to_string(minimum_) +
         "  MAX: " + std::to_string(maximum_);
}

// ---------------------------------------------------------------------------
// FloatOption.

FloatOption::FloatOption(const OptionSpec& spec, float minimum, float maximum)
    : ValueOption(spec), minimum_(minimum), maximum_(maximum) {}

// The C library's rules: leading white space skipped, the longest number
// prefix taken and the rest ignored. NaN is refused by the range check, so
// that "nan" cannot slip through into a search parameter.
float FloatOption::Parse(const std::string& value) const {
  char* parsed_end = nullptr;
  // strtof reports overflow through errno but does not reset it on success, so an ERANGE left by
  // an earlier call would reject a good number.
  errno = 0;
  const float result = std::strtof(value.c_str(), &parsed_end);
  if (parsed_end == value.c_str()) throw Exception("invalid value " + value);
  if (errno == ERANGE) throw Exception("out of range value " + value);
  // Each comparison with NaN is false, so the two limit tests alone would accept it. An infinity
  // written as "inf" sets no ERANGE and is caught here by finite limits.
  if (std::isnan(result) || result < minimum_ || result > maximum_) {
    throw Exception(FlagPrefix(spec()) + " must be between " + Streamed(minimum_) + " and " +
                    Streamed(maximum_) + ".");
  }
  return result;
}

void FloatOption::SetFromUci(const std::string& value, OptionsDict* dict) const {
  dict->StoreFloat(spec(), Parse(value));
}

std::string FloatOption::UciDescription(const OptionsDict& dict) const {
  // The largest float needs 39 digits before the point; with sign, point, six decimals and the
  // closing zero that is 48 characters, so 64 hold every finite value. UCI has no floating-point
  // option type, which is why the line says "string".
  char number[64];
  std::snprintf(number, sizeof(number), "%f", static_cast<double>(dict.GetFloatOr(spec(), 0.0f)));
  return std::string("type string default ") + number;
}

std::string FloatOption::HelpFlagText() const {
  return std::string(spec().long_flag) + "=" + Fixed2(minimum_) + ".." + Fixed2(maximum_);
}

std::string FloatOption::HelpDefaultText(const OptionsDict& dict) const {
  return Fixed2(dict.GetFloatOr(spec(), 0.0f)) + "  MIN: " + Fixed2(minimum_) +
         "  MAX: " + Fixed2(maximum_);
}

// ---------------------------------------------------------------------------
// BoolOption.

BoolOption::BoolOption(const OptionSpec& spec) : Option(spec) {}

// Exact and case-sensitive: "True", "1" and the empty text all throw.
bool BoolOption::Parse(const std::string& value) const {
  if (value == "true") return true;
  if (value == "false") return false;
  throw Exception(FlagPrefix(spec()) + " must be either 'true' or 'false'.");
}

void BoolOption::SetFromUci(const std::string& value, OptionsDict* dict) const {
  dict->StoreBool(spec(), Parse(value));
}

std::string BoolOption::UciDescription(const OptionsDict& dict) const {
  return std::string("type check default ") + (dict.GetBoolOr(spec(), false) ? "true" : "false");
}

bool BoolOption::TryLongFlag(std::string_view name, const std::string& value,
                             OptionsDict* dict) const {
  const std::string_view flag = spec().long_flag;
  // The size test together with the prefix and the remainder makes this an exact match: for
  // "ponder" it takes "no-ponder" (9 = 6 + 3) and nothing longer.
  if (name.size() == flag.size() + 3 && name.starts_with("no-") && name.substr(3) == flag) {
    dict->StoreBool(spec(), false);
    return true;
  }
  // This must precede Parse, which throws on an empty text. "--ponder" and "--ponder=" both arrive
  // with an empty value, so both store true.
  if (name == flag && value.empty()) {
    dict->StoreBool(spec(), true);
    return true;
  }
  const bool parsed = Parse(value);
  if (name != flag) return false;
  dict->StoreBool(spec(), parsed);
  return true;
}

bool BoolOption::TryShortFlag(char letter, OptionsDict* dict) const {
  if (!IsShortFlag(spec(), letter)) return false;
  // The current value is read through the parent chain, so the first toggle starts from the
  // declared default: with a default of true, "-x" stores false and a second "-x" stores true
  // again.
  dict->StoreBool(spec(), !dict->GetBoolOr(spec(), false));
  return true;
}

std::string BoolOption::HelpFlagText() const { return "[no-]" + std::string(spec().long_flag); }

std::string BoolOption::HelpDefaultText(const OptionsDict& dict) const {
  return dict.GetBoolOr(spec(), false) ? "true" : "false";
}

// ---------------------------------------------------------------------------
// StringOption.

StringOption::StringOption(const OptionSpec& spec) : ValueOption(spec) {}

// Any text is accepted as it stands, including an empty one.
void StringOption::SetFromUci(const std::string& value, OptionsDict* dict) const {
  dict->StoreText(spec(), value);
}

std::string StringOption::UciDescription(const OptionsDict& dict) const {
  return "type string default " + dict.GetStringOr(spec(), "");
}

std::string StringOption::HelpFlagText() const { return std::string(spec().long_flag) + "=STRING"; }

std::string StringOption::HelpDefaultText(const OptionsDict& dict) const {
  return dict.GetStringOr(spec(), "");
}

// ---------------------------------------------------------------------------
// ChoiceOption.

ChoiceOption::ChoiceOption(const OptionSpec& spec, std::vector<std::string> choices)
    : ValueOption(spec), choices_(std::move(choices)) {}

// Matching is exact and case-sensitive. On failure the message lists the choices in declared
// order, for example "Flag '--mode' must be one of the following values: fast slow."
void ChoiceOption::Check(const std::string& value) const {
  if (std::find(choices_.begin(), choices_.end(), value) != choices_.end()) return;
  std::string message = FlagPrefix(spec()) + " must be one of the following values:";
  for (const auto& choice : choices_) message += " " + choice;
  throw Exception(message + ".");
}

void ChoiceOption::SetFromUci(const std::string& value, OptionsDict* dict) const {
  // Checking first keeps a text outside the list from reaching the dictionary.
  Check(value);
  dict->StoreText(spec(), value);
}

std::string ChoiceOption::UciDescription(const OptionsDict& dict) const {
  std::string description = "type combo default " + dict.GetStringOr(spec(), "");
  for (const auto& choice : choices_) description += " var " + choice;
  return description;
}

std::string ChoiceOption::HelpFlagText() const { return std::string(spec().long_flag) + "=CHOICE"; }

// With the default "fast" and the choices fast and slow this gives "fast  VALUES: fast,slow".
std::string ChoiceOption::HelpDefaultText(const OptionsDict& dict) const {
  std::string text = dict.GetStringOr(spec(), "") + "  VALUES: ";
  for (size_t i = 0; i < choices_.size(); ++i) {
    if (i > 0) text += ",";
    text += choices_[i];
  }
  return text;
}

// ---------------------------------------------------------------------------
// OptionsParser.

OptionsParser::OptionsParser() : values_(&defaults_.CreateSubdict("values")) {}

// The returned reference points at the entry in the defaults dictionary, which holds 0 until the
// caller assigns it. That assignment is not checked against the limits, so the caller must pick a
// default inside them. The other Add methods work the same way.
int& OptionsParser::AddIntOption(const OptionSpec& spec, int minimum, int maximum) {
  AppendOption(std::make_unique<IntOption>(spec, minimum, maximum));
  return defaults_.WritableInt(spec);
}

float& OptionsParser::AddFloatOption(const OptionSpec& spec, float minimum, float maximum) {
  AppendOption(std::make_unique<FloatOption>(spec, minimum, maximum));
  return defaults_.WritableFloat(spec);
}

bool& OptionsParser::AddBoolOption(const OptionSpec& spec) {
  AppendOption(std::make_unique<BoolOption>(spec));
  return defaults_.WritableBool(spec);
}

std::string& OptionsParser::AddStringOption(const OptionSpec& spec) {
  AppendOption(std::make_unique<StringOption>(spec));
  return defaults_.WritableText(spec);
}

std::string& OptionsParser::AddChoiceOption(const OptionSpec& spec,
                                            std::vector<std::string> choices) {
  AppendOption(std::make_unique<ChoiceOption>(spec, std::move(choices)));
  return defaults_.WritableText(spec);
}

// Takes ownership. The returned reference stays valid as the list grows, because the vector moves
// pointers and not the options. The option keeps a reference to its record, so the record must
// outlive the parser. Duplicate names are not rejected; the searches by name stop at the first
// match.
OptionsParser::Option& OptionsParser::AppendOption(std::unique_ptr<Option> option) {
  options_.push_back(std::move(option));
  return *options_.back();
}

void OptionsParser::MarkHidden(const OptionSpec& spec) {
  for (const auto& option : options_) {
    // Records are compared by address, as dictionary keys are, so a copy of a record with equal
    // contents would not match.
    if (&option->spec() == &spec) {
      option->set_hidden(true);
      return;
    }
  }
}

void OptionsParser::UnhideAll() {
  for (const auto& option : options_) option->set_hidden(false);
}

std::vector<std::string> OptionsParser::UciOptionLines() const {
  std::vector<std::string> lines;
  for (const auto& option : options_) {
    if (option->hidden() || option->spec().uci_name.empty()) continue;
    // The values dictionary is passed, not the defaults, so the lines follow earlier setoption
    // calls and flags.
    lines.push_back("option name " + std::string(option->spec().uci_name) + " " +
                    option->UciDescription(*values_));
  }
  return lines;
}

void OptionsParser::ApplyUciSetOption(const std::string& name, const std::string& value,
                                      const std::string& context) {
  for (const auto& option : options_) {
    // Options without a UCI name are not offered over UCI, not even to "".
    const std::string_view uci_name = option->spec().uci_name;
    if (uci_name.empty() || !EqualsIgnoringAsciiCase(uci_name, name)) continue;
    // The context is resolved after the name matched and before the value is parsed. An unknown
    // option is thus reported ahead of an unknown context, and an unknown context ahead of a bad
    // value.
    option->SetFromUci(value, &ContextDictForWrite(context));
    return;
  }
  throw Exception("Unknown option: " + name);
}

// Each piece is looked up among the children of the dictionary found so far, so "a.b" goes from
// the values dictionary to a and then to b. The empty context returns early, since it stands for
// the values dictionary itself and is no child name. The writable version below must follow the
// same path.
const OptionsDict& OptionsParser::ContextDict(const std::string& context) const {
  const OptionsDict* dict = values_;
  if (context.empty()) return *dict;
  for (const auto& piece : SplitOn(context, ".")) dict = &dict->FindSubdict(piece);
  return *dict;
}

OptionsDict& OptionsParser::ContextDictForWrite(const std::string& context) {
  OptionsDict* dict = values_;
  if (context.empty()) return *dict;
  for (const auto& piece : SplitOn(context, ".")) dict = &dict->FindSubdict(piece);
  return *dict;
}

// Flags are applied as they are met, from left to right, so a later flag overrides an earlier one.
// Help requests are just noted during the loop and printed after it, which lets "--help
// --show-hidden" list the hidden options whatever the order. A bad flag returns false before any
// help is printed.
bool OptionsParser::ParseCommandLineFlags(const std::vector<std::string>& arguments,
                                          const CommandLineInfo& info) {
  const bool markdown_offered = info.help.markdown_flag;
  bool help = false;
  bool help_markdown = false;
  // Each report makes two log entries, with the given line number and the one after it: 168 also
  // uses 169.
  const auto report = [&](int line, const std::string& message) {
    // The reports keep fixed line numbers in the log, which readers of logs match on.
    StderrLogMessage(__FILE__, line) << message;
    StderrLogMessage(__FILE__, line + 1) << "For help run:\n  " << info.program_path << " --help";
  };

  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--show-hidden") {
      UnhideAll();
      continue;
    }
    if (argument == "-h" || argument == "--help") {
      help = true;
      continue;
    }
    // Where the help style does not offer Markdown, this argument falls through and is handled
    // like any other long flag.
    if (markdown_offered && argument == "--help-md") {
      help_markdown = true;
      continue;
    }

    if (argument.starts_with("--")) {
      std::string_view name = std::string_view(argument).substr(2);
      std::string value;
      // The value is cut off at the first "=" before the context is looked for, so dots in a value
      // are left alone: "--cpuct=1.5" has no context. Further equals signs stay in the value, so
      // "--opts=a=b" yields "a=b".
      if (const size_t equals = name.find('='); equals != std::string_view::npos) {
        value = std::string(name.substr(equals + 1));
        name = name.substr(0, equals);
      }
      std::string context;
      // The last dot separates context and flag: "--a.b.threads=4" gives the context "a.b" and the
      // name "threads". A negation is written after the context, as in "--a.no-ponder".
      if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) {
        context = std::string(name.substr(0, dot));
        name = name.substr(dot + 1);
      }
      const Option* found = nullptr;
      for (const auto& option : options_) {
        const std::string_view flag = option->spec().long_flag;
        // The search accepts the "no-" form for every kind and leaves the decision to TryLongFlag:
        // "--no-threads" finds an integer option, which refuses it, and the flag is reported as
        // unknown.
        if (name == flag || (name.starts_with("no-") && name.substr(3) == flag)) {
          found = option.get();
          break;
        }
      }
      // The context is looked up when an option was found, so an unknown flag is reported even if
      // its context does not exist either. A known flag with an unknown context throws instead.
      if (found && found->TryLongFlag(name, value, &ContextDictForWrite(context))) continue;
      report(168, "Unknown command line flag: " + argument + ".");
      return false;
    }

    if (argument.size() == 2 && argument[0] == '-') {
      const char letter = argument[1];
      // The next argument is passed on even if it begins with a dash, so negative numbers work:
      // "-t -3" hands "-3" to the option. For a last argument the value is empty.
      const std::string value = i + 1 < arguments.size() ? arguments[i + 1] : std::string();
      bool taken = false;
      for (const auto& option : options_) {
        // The form without a value is tried first, so a boolean option leaves the next argument to
        // be handled as a flag of its own. Short flags have no context syntax and go to the values
        // dictionary.
        if (option->TryShortFlag(letter, values_)) {
          taken = true;
          break;
        }
        if (option->TryShortFlagWithValue(letter, value, values_)) {
          taken = true;
          // Steps over the argument just used as the value; otherwise the loop would treat the "4"
          // of "-t 4" as an unknown argument.
          if (!value.empty()) ++i;
          break;
        }
      }
      if (taken) continue;
      report(192, "Unknown command line flag: " + argument + ".");
      return false;
    }

    // Reached by plain words, and by single-dash arguments that are not exactly two characters
    // long, such as "-t4".
    report(199, "Unknown command line argument: " + argument + ".\n");
    return false;
  }

  // Markdown wins when both kinds of help were asked for. Either one returns false, although the
  // flags before and after it have been applied.
  if (help_markdown) {
    std::cout << HelpMarkdown(info) << std::flush;
    return false;
  }
  if (help) {
    PrintHelp(info);
    return false;
  }
  return true;
}

std::string OptionsParser::HelpScreen(const CommandLineInfo& info) const {
  std::ostringstream out;
  out << "Usage: " << info.program_path << " [<mode>] [flags...]\n";
  out << "\nAvailable modes. A help for a mode: " << info.program_path << " <mode> --help\n";
  for (const auto& [name, description] : info.modes) {
    // The width applies to the name alone and is a minimum: shorter names are padded to 10, longer
    // ones are printed whole and push their description to the right.
    out << "  " << std::left << std::setw(10) << name << " " << description << "\n";
  }
  out << "\nAllowed command line flags for current mode:\n";
  out << FormatHelpEntry('h', "help", "Show help and exit.", "", "");
  if (info.help.lists_show_hidden) {
    out << FormatHelpEntry(0, "show-hidden", "Show hidden options. Use with --help.", "", "");
  }
  for (const auto& option : options_) {
    // Defaults are shown even when flags on the same command line have already set other values.
    if (!option->hidden()) out << option->HelpText(defaults_);
  }
  // Contexts appear if their owner has created them by the time help is printed. The example joins
  // the first context in byte order with the option registered last.
  const std::vector<std::string> contexts = values_->SubdictNames();
  if (!contexts.empty()) {
    out << "\nFlags can be defined per context (one of: ";
    for (size_t i = 0; i < contexts.size(); ++i) out << (i > 0 ? ", " : "") << contexts[i];
    out << "), for example:\n";
    out << "       --" << contexts[0] << "."
        << (options_.empty() ? std::string("flag") : std::string(options_.back()->spec().long_flag))
        << "=(value)\n";
  }
  return out.str();
}

// Gives the same information as the plain screen in tables, so a change to one usually needs the
// other. Texts that may hold a pipe or a newline, such as descriptions and defaults, go through
// MarkdownCell to keep the columns intact.
std::string OptionsParser::HelpMarkdown(const CommandLineInfo& info) const {
  std::ostringstream out;
  out << "# Usage\n\n`" << info.program_path << " [<mode>] [flags...]`\n\n";
  out << "## Modes\n\nA help for a mode: `" << info.program_path << " <mode> --help`\n\n";
  out << "| Mode | Description |\n|---|---|\n";
  for (const auto& [name, description] : info.modes) {
    out << "| `" << name << "` | " << MarkdownCell(description) << " |\n";
  }
  out << "\n## Flags\n\n";
  out << "| Flag | Short | UCI name | Default | Description |\n|---|---|---|---|---|\n";
  out << "| `--help` | `-h` | | | Show help and exit. |\n";
  for (const auto& option : options_) {
    if (option->hidden()) continue;
    const OptionSpec& spec = option->spec();
    out << "| `--" << MarkdownCell(option->HelpFlagText()) << "` | ";
    if (spec.short_flag != 0) out << "`-" << spec.short_flag << "`";
    out << " | ";
    if (!spec.uci_name.empty()) out << "`" << spec.uci_name << "`";
    out << " | " << MarkdownCell(option->HelpDefaultText(defaults_)) << " | "
        << MarkdownCell(spec.help_text) << " |\n";
  }
  const std::vector<std::string> contexts = values_->SubdictNames();
  if (!contexts.empty()) {
    out << "\nFlags can be defined per context (";
    for (size_t i = 0; i < contexts.size(); ++i) {
      out << (i > 0 ? ", " : "") << "`" << contexts[i] << "`";
    }
    out << "), for example `--" << contexts[0] << "."
        << (options_.empty() ? std::string("flag") : std::string(options_.back()->spec().long_flag))
        << "=(value)`.\n";
  }
  return out.str();
}

void OptionsParser::PrintHelp(const CommandLineInfo& info) const {
  std::cout << HelpScreen(info) << std::flush;
}

// Collects the process-wide command line into a plain value, which lets parsing and help work from
// an explicit argument instead of reading global state themselves.
CommandLineInfo CommandLineInfo::FromProgramArguments() {
  CommandLineInfo info;
  info.program_path = ProgramArguments::ProgramPath();
  for (const ProgramMode& mode : ProgramArguments::Modes()) {
    info.modes.emplace_back(mode.name, mode.description);
  }
  info.help = ProgramArguments::GetHelpStyle();
  return info;
}

bool OptionsParser::ParseCommandLineFlags(const std::vector<std::string>& arguments) {
  return ParseCommandLineFlags(arguments, CommandLineInfo::FromProgramArguments());
}

void OptionsParser::PrintHelp() const { PrintHelp(CommandLineInfo::FromProgramArguments()); }

}  // namespace vantal
