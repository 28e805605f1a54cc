#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantal {

// One mode the program offers, as the help screen lists it.
struct ProgramMode {
  std::string name;
  std::string description;
};

// What the help screen offers; the defaults are the newer programs'.
struct HelpStyle {
  bool lists_show_hidden = true;  // zq4-blas, zq4-opencl: no "--show-hidden" entry
  bool markdown_flag = false;     // zq4-blas, zq4-opencl: "--help-md" prints the help in Markdown
};

// The process-wide command line: the program path, the arguments after the
// program name, the registered modes and the help's style. Filled once by the
// entry (Capture, RegisterMode, SetHelpStyle, TakeMode) before any other
// thread starts; read-only afterwards.
class ProgramArguments {
 public:
  // Program path from the system (the first word when it reports none); the
  // arguments become the words after the first. Logs "Command line: ...".
  static void Capture(int argc, const char* const* argv);
  // As Capture, with the program path the system reported given by the caller.
  static void CaptureWithProgramPath(const std::string& system_path, int argc,
                                     const char* const* argv);
  static void RegisterMode(const std::string& name, const std::string& description);
  static void SetHelpStyle(const HelpStyle& style);
  // True, and the word taken off the arguments, when it is exactly the first one.
  static bool TakeMode(std::string_view name);
  // DirectoryOfPath of the program path.
  static std::string ProgramDirectory();

  static const std::string& ProgramPath();
  static const std::vector<std::string>& Arguments();
  static const std::vector<ProgramMode>& Modes();
  static const HelpStyle& GetHelpStyle();
};

// The path up to, not including, its last "\" or "/"; "." when it holds neither.
// "/prog" gives "".
std::string DirectoryOfPath(std::string_view path);

}  // namespace vantal
