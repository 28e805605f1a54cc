#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/commandline.h"
#include "utils/optionsdict.h"
#include "utils/optionspec.h"

namespace vantal {

// What the flag reports and the help screen show of the program: its path,
// the registered modes {name, description}, in registration order, and the
// help's style.
struct CommandLineInfo {
  std::string program_path;
  std::vector<std::pair<std::string, std::string>> modes;
  HelpStyle help{};

  // The process-wide command line (ProgramArguments).
  static CommandLineInfo FromProgramArguments();
};

// Where a mode declares its options and where every outside setting arrives:
// UCI setoption, command-line flags and configuration-file lines. Holds the
// options in registration order (the order of the UCI option lines, of the
// help and of every search by name), the defaults dictionary (a root) and its
// child "values", where set values go and which the rest of the program reads.
// Contexts are children of the values dictionary, created by their owner with
// OptionsDict::CreateSubdict.
//
// Threads: no lock. Options are declared while the mode is set up; setoption,
// flags and the UCI lines run on the mode's loop thread. A setoption must not
// run while another thread reads the values dictionary: searches read what
// they need into their own configuration before they start.
class OptionsParser {
 public:
  // One declared option. The dictionary argument is where the value is read
  // or stored: the addressed context for UCI and long flags, the values
  // dictionary for short flags and UCI lines, the defaults for the help.
  class Option {
   public:
    explicit Option(const OptionSpec& spec) : spec_(spec) {}
    virtual ~Option() = default;

    // Sets the value from a UCI value text; throws Exception for a rejected
    // value, leaving the dictionary as it was.
    virtual void SetFromUci(const std::string& value, OptionsDict* dict) const = 0;
    // What follows "option name <UCI name> " in the UCI option line.
    virtual std::string UciDescription(const OptionsDict& dict) const = 0;
    // A long flag's name part and value; true when this option took it.
    virtual bool TryLongFlag(std::string_view name, const std::string& value,
                             OptionsDict* dict) const;
    // A short flag that takes no value; true when taken.
    virtual bool TryShortFlag(char letter, OptionsDict* dict) const;
    // A short flag followed by a value; true when taken.
    virtual bool TryShortFlagWithValue(char letter, const std::string& value,
                                       OptionsDict* dict) const;
    // The option's entry in the help screen (FormatHelpEntry).
    virtual std::string HelpText(const OptionsDict& dict) const;
    // The pieces of the help entry: the flag text ("threads=1..128") and the
    // default text ("2  MIN: 1  MAX: 128").
    virtual std::string HelpFlagText() const = 0;
    virtual std::string HelpDefaultText(const OptionsDict& dict) const = 0;

    const OptionSpec& spec() const { return spec_; }
    bool hidden() const { return hidden_; }
    void set_hidden(bool hidden) { hidden_ = hidden; }

   private:
    const OptionSpec& spec_;
    bool hidden_ = false;
  };

  OptionsParser();
  OptionsParser(const OptionsParser&) = delete;
  OptionsParser& operator=(const OptionsParser&) = delete;

  // Declaring: each appends the option and returns its writable default in
  // the defaults dictionary (initially 0, 0.0, false or "").
  int& AddIntOption(const OptionSpec& spec, int minimum, int maximum);
  float& AddFloatOption(const OptionSpec& spec, float minimum, float maximum);
  bool& AddBoolOption(const OptionSpec& spec);
  std::string& AddStringOption(const OptionSpec& spec);
  std::string& AddChoiceOption(const OptionSpec& spec, std::vector<std::string> choices);
  // Appends an option built by the caller; its default is whatever the caller
  // writes into DefaultsDictForWrite() under the option's record.
  Option& AppendOption(std::unique_ptr<Option> option);

  // Hides the first option declared with this record; no effect if none.
  void MarkHidden(const OptionSpec& spec);
  void UnhideAll();

  // "option name <UCI name> <description>" for every option that has a UCI
  // name and is not hidden, with the current values.
  std::vector<std::string> UciOptionLines() const;
  // UCI setoption: the first option whose UCI name equals the name without
  // regard to ASCII case (hidden ones too). Throws Exception "Unknown option:
  // <name>", "Subdictionary not found: <piece>" or the option's value error.
  void ApplyUciSetOption(const std::string& name, const std::string& value,
                         const std::string& context = "");

  // The dictionary of a context: "" is the values dictionary, "a.b" its child
  // a's child b. Throws Exception "Subdictionary not found: <piece>".
  const OptionsDict& ContextDict(const std::string& context = "") const;
  OptionsDict& ContextDictForWrite(const std::string& context = "");
  // The declared defaults (the values dictionary's parent).
  const OptionsDict& DefaultsDict() const { return defaults_; }
  OptionsDict& DefaultsDictForWrite() { return defaults_; }

  // Applies command-line style flags to the values dictionary. False when a
  // flag was not recognised (reported on standard error and in the log) or
  // help was asked for (printed to standard output); a bad value throws
  // Exception. Arguments before the failing one stay applied.
  bool ParseCommandLineFlags(const std::vector<std::string>& arguments,
                             const CommandLineInfo& info);
  // The same with the program path and modes of ProgramArguments.
  bool ParseCommandLineFlags(const std::vector<std::string>& arguments);
  // The help screen, with the declared defaults.
  std::string HelpScreen(const CommandLineInfo& info) const;
  // The same in Markdown ("--help-md", where the help's style offers it).
  std::string HelpMarkdown(const CommandLineInfo& info) const;
  void PrintHelp(const CommandLineInfo& info) const;
  void PrintHelp() const;  // With ProgramArguments.

  const std::vector<std::unique_ptr<Option>>& options() const { return options_; }

 private:
  std::vector<std::unique_ptr<Option>> options_;
  OptionsDict defaults_;
  OptionsDict* values_;
};

// One entry of the help screen: the flag line(s), the help text wrapped to 80
// columns starting at column 15, the "[UCI: ...  DEFAULT: ...]" line when
// either is present, and an empty line. short_flag 0 means none.
std::string FormatHelpEntry(char short_flag, const std::string& flag_text,
                            const std::string& help_text, const std::string& uci_name,
                            const std::string& default_text);

// The option kinds.

// An option whose long flag ("--name=value") and short flag ("-x value")
// carry a value, set as a UCI value would be.
class ValueOption : public OptionsParser::Option {
 public:
  using Option::Option;
  bool TryLongFlag(std::string_view name, const std::string& value,
                   OptionsDict* dict) const override;
  bool TryShortFlagWithValue(char letter, const std::string& value,
                             OptionsDict* dict) const override;
};

class IntOption : public ValueOption {
 public:
  IntOption(const OptionSpec& spec, int minimum, int maximum);
  void SetFromUci(const std::string& value, OptionsDict* dict) const override;
  std::string UciDescription(const OptionsDict& dict) const override;
  std::string HelpFlagText() const override;
  std::string HelpDefaultText(const OptionsDict& dict) const override;
  // The value of a text, or Exception with the flag's message.
  int Parse(const std::string& value) const;

 private:
  int minimum_;
  int maximum_;
};

class FloatOption : public ValueOption {
 public:
  FloatOption(const OptionSpec& spec, float minimum, float maximum);
  void SetFromUci(const std::string& value, OptionsDict* dict) const override;
  std::string UciDescription(const OptionsDict& dict) const override;
  std::string HelpFlagText() const override;
  std::string HelpDefaultText(const OptionsDict& dict) const override;
  float Parse(const std::string& value) const;

 private:
  float minimum_;
  float maximum_;
};

class BoolOption : public OptionsParser::Option {
 public:
  explicit BoolOption(const OptionSpec& spec);
  void SetFromUci(const std::string& value, OptionsDict* dict) const override;
  std::string UciDescription(const OptionsDict& dict) const override;
  // --flag stores true, --no-flag false (whatever the value), --flag=true and
  // --flag=false their value.
  bool TryLongFlag(std::string_view name, const std::string& value,
                   OptionsDict* dict) const override;
  // The short flag toggles the current value.
  bool TryShortFlag(char letter, OptionsDict* dict) const override;
  std::string HelpFlagText() const override;
  std::string HelpDefaultText(const OptionsDict& dict) const override;
  bool Parse(const std::string& value) const;
};

class StringOption : public ValueOption {
 public:
  explicit StringOption(const OptionSpec& spec);
  void SetFromUci(const std::string& value, OptionsDict* dict) const override;
  std::string UciDescription(const OptionsDict& dict) const override;
  std::string HelpFlagText() const override;
  std::string HelpDefaultText(const OptionsDict& dict) const override;
};

class ChoiceOption : public ValueOption {
 public:
  ChoiceOption(const OptionSpec& spec, std::vector<std::string> choices);
  void SetFromUci(const std::string& value, OptionsDict* dict) const override;
  std::string UciDescription(const OptionsDict& dict) const override;
  std::string HelpFlagText() const override;
  std::string HelpDefaultText(const OptionsDict& dict) const override;
  const std::vector<std::string>& choices() const { return choices_; }

 private:
  void Check(const std::string& value) const;
  std::vector<std::string> choices_;
};

}  // namespace vantal
