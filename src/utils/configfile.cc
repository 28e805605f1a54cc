/*
 * Chooses a configuration file, reads it and collects its flags in one process-wide list.
 * FileNameFromArguments picks the name, PathForName turns it into a path, and Load appends each
 * accepted line to the list that Arguments returns. The command line must be captured before a
 * default file is looked up in the program's directory.
 */
#include "utils/configfile.h"

#include <fstream>

#include "utils/commandline.h"
#include "utils/logging.h"
#include "utils/platform.h"
#include "utils/text.h"

namespace vantal {
namespace {
std::vector<std::string>& MutableArguments() {
  static std::vector<std::string> arguments;
  return arguments;
}
}  // namespace

std::string ConfigurationFile::FileNameFromArguments(const std::vector<std::string>& arguments) {
  std::string name(kDefaultName);
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument.starts_with("--")) {
      argument.remove_prefix(2);
      const size_t equals = argument.find('=');
      if (equals != std::string_view::npos && argument.substr(0, equals) == "config") {
        name = argument.substr(equals + 1);
      }
    }
    // Stepping i keeps the file name from being examined as a flag. Later matches overwrite
    // earlier ones, so "--config=a -c b" gives "b".
    if (argument == "-c" && i + 1 < arguments.size()) name = arguments[++i];
  }
  return name;
}

std::string ConfigurationFile::PathForName(const std::string& name, DefaultPlace place) {
  if (name != kDefaultName) return name;
  if (place == DefaultPlace::kWorkingDirectory) return std::string(kDefaultFileName);
  // For a program in the root directory ProgramDirectory is empty, and the added slash still makes
  // a valid path.
  return ProgramArguments::ProgramDirectory() + "/" + std::string(kDefaultFileName);
}

bool ConfigurationFile::Load(const std::string& name, DefaultPlace place) {
  const bool is_default = name == kDefaultName;
  const std::string path = PathForName(name, place);
  // A directory opens as a stream on Linux but cannot be read: treat it as missing.
  const auto info = ReadFileInfo(path);
  std::ifstream file;
  if (info && !info->is_directory) file.open(path);
  if (!file.is_open()) {
    if (is_default) return true;
    CERR << "Could not open configuration file: " << name;
    return false;
  }
  CERR << "Found configuration file: " << path;
  std::string raw_line;
  while (std::getline(file, raw_line)) {
    std::string line = TrimWhitespace(raw_line);
    if (line.empty() || line.front() == '#') continue;
    // "threads=4" becomes "--threads=4". A line with a leading dash is left as it is, so that the
    // next test can refuse "-t=4".
    if (line.front() != '-') line = "--" + line;
    if (!line.starts_with("--")) {
      CERR << "Only '--' arguments are supported in the configuration file: '" << line << "'.";
      return false;
    }
    MutableArguments().push_back(std::move(line));
  }
  // The loop above ends on a read error just as at the end of the file; bad() tells them apart.
  if (file.bad()) {
    CERR << "Could not read configuration file: " << path;
    return false;
  }
  return true;
}

const std::vector<std::string>& ConfigurationFile::Arguments() { return MutableArguments(); }

void ConfigurationFile::Clear() { MutableArguments().clear(); }

}  // namespace vantal
