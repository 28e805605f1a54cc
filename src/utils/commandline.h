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

// The process-wide command line: the program path, the arguments after the
// program name and the registered modes. Filled once by the entry (Capture,
// RegisterMode, TakeMode) before any other thread starts; read-only afterwards.
class ProgramArguments {
 public:
  // Program path from the system (the first word when it reports none); the
  // arguments become the words after the first. Logs "Command line: ...".
  static void Capture(int argc, const char* const* argv);
  // As Capture, with the program path the system reported given by the caller.
  static void CaptureWithProgramPath(const std::string& system_path, int argc,
                                     const char* const* argv);
  static void RegisterMode(const std::string& name, const std::string& description);
  // True, and the word taken off the arguments, when it is exactly the first one.
  static bool TakeMode(std::string_view name);
  // DirectoryOfPath of the program path.
  static std::string ProgramDirectory();

  static const std::string& ProgramPath();
  static const std::vector<std::string>& Arguments();
  static const std::vector<ProgramMode>& Modes();
};

// The path up to, not including, its last "\" or "/"; "." when it holds neither.
// "/prog" gives "".
std::string DirectoryOfPath(std::string_view path);

}  // namespace vantal
