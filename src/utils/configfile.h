#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/optionspec.h"

namespace vantal {

// The flags read from the configuration file, which the options parser applies
// before the command-line flags (so the command line overrides the file). A
// file holds one flag per line, with or without its leading "--"; empty lines
// and lines beginning with "#" are skipped; white space around a line is
// dropped. Filled once by the UCI mode at start; read-only afterwards.

// The option record of the "config" flag. The UCI engine declares it as a text
// option with the default kDefaultFileName so that the parser accepts the flag;
// which file is read is decided by FileNameFromArguments from the raw
// arguments, not by the option's value.
inline constexpr OptionSpec kConfigFileId{
    "config", "ConfigFile",
    "Path to a configuration file. The format of the file is one command line parameter per "
    "line, e.g.:\n--weights=/path/to/weights",
    'c'};

class ConfigurationFile {
 public:
  // The name that stands for kDefaultFileName in its default place.
  static constexpr std::string_view kDefaultName = "<default>";
  static constexpr std::string_view kDefaultFileName = "tallbrudo.config";

  // Where a program looks for its default file.
  enum class DefaultPlace {
    kProgramDirectory,  // in the program's directory
    kWorkingDirectory,  // zq4-blas, zq4-opencl: the bare file name
  };

  // The value of the last "--config=NAME" or "-c NAME" of the arguments, or
  // kDefaultName when there is none. "--config NAME" is not recognised here.
  static std::string FileNameFromArguments(const std::vector<std::string>& arguments);

  // Appends the file's flags to Arguments(). False means the program must not go
  // on: a named file that cannot be read, or a line that begins with a single
  // "-" (the lines before it stay added); the reason is written to standard
  // error and the log. A missing default file is no error and says nothing.
  static bool Load(const std::string& name, DefaultPlace place = DefaultPlace::kProgramDirectory);

  // The path Load reads for a name: for kDefaultName the file in `place`,
  // else the name itself.
  static std::string PathForName(const std::string& name,
                                 DefaultPlace place = DefaultPlace::kProgramDirectory);

  static const std::vector<std::string>& Arguments();
  static void Clear();
};

}  // namespace vantal
