/*
 * Keeps one process-wide record of how the program was started, in a function-local static that
 * the ProgramArguments methods share. A capture has to come first, since TakeMode and the path
 * queries work on what it stored. Nothing here locks.
 */
#include "utils/commandline.h"

#include "utils/logging.h"
#include "utils/platform.h"

namespace vantal {
namespace {
struct CommandLine {
  std::string program_path;
  std::vector<std::string> arguments;
  std::vector<ProgramMode> modes;
  HelpStyle help;
};

CommandLine& State() {
  static CommandLine state;
  return state;
}
}  // namespace

void ProgramArguments::Capture(int argc, const char* const* argv) {
  CaptureWithProgramPath(ProgramFilePath(), argc, argv);
}

void ProgramArguments::CaptureWithProgramPath(const std::string& system_path, int argc,
                                              const char* const* argv) {
  CommandLine& state = State();
  state.program_path = system_path;
  // The system's path wins; argv[0] is only the fallback, and it may be absent or null.
  if (state.program_path.empty() && argc > 0 && argv[0]) state.program_path = argv[0];
  // Clearing first makes a later capture replace the earlier words. Registered modes and the help
  // style are kept.
  state.arguments.clear();
  for (int i = 1; i < argc; ++i) state.arguments.emplace_back(argv[i] ? argv[i] : "");
  LogMessage log(__FILE__, __LINE__);
  log << "Command line: " << state.program_path;
  for (const auto& argument : state.arguments) log << ' ' << argument;
}

void ProgramArguments::RegisterMode(const std::string& name, const std::string& description) {
  State().modes.push_back({name, description});
}

void ProgramArguments::SetHelpStyle(const HelpStyle& style) { State().help = style; }

bool ProgramArguments::TakeMode(std::string_view name) {
  auto& arguments = State().arguments;
  // A mode name further along stays an ordinary argument. After a match the next word becomes the
  // front one.
  if (arguments.empty() || arguments.front() != name) return false;
  arguments.erase(arguments.begin());
  return true;
}

std::string ProgramArguments::ProgramDirectory() { return DirectoryOfPath(State().program_path); }

const std::string& ProgramArguments::ProgramPath() { return State().program_path; }
const std::vector<std::string>& ProgramArguments::Arguments() { return State().arguments; }
const std::vector<ProgramMode>& ProgramArguments::Modes() { return State().modes; }
const HelpStyle& ProgramArguments::GetHelpStyle() { return State().help; }

std::string DirectoryOfPath(std::string_view path) {
  // Both separators count on every platform: "/opt/app/prog" gives "/opt/app".
  const size_t separator = path.find_last_of("\\/");
  if (separator == std::string_view::npos) return ".";
  return std::string(path.substr(0, separator));
}

}  // namespace vantal
