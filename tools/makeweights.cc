// makeweights: writes a network file of any shape with seeded random weights,
// for tests and as the build's demonstration network. See README.md.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include "fixtures/network_writer.h"
#include "utils/exception.h"

namespace {

// Turns command-line flags into a shape, has the network built and serialized in memory, and then
// has it written to the output file. Flags are applied from left to right over the shape's own
// defaults, so when flags set the same field the last one wins. Usage errors go through Fail and
// end with status 2, while a vantal::Exception from building or writing gives status 1. Building
// starts only once the whole command line has been accepted.
constexpr const char* kUsage = R"(Usage: makeweights --output=FILE [flags]
  --output=FILE         file to write (required)
  --blocks=N            residual blocks (default 6)
  --filters=N           filters of the residual tower (default 64)
  --se / --no-se        squeeze-and-excitation units (default on)
  --se-ratio=N          SE width = filters / N (default 4)
  --policy=KIND         convolution or classical (default convolution)
  --value=KIND          wdl or classical (default wdl)
  --moves-left / --no-moves-left   moves-left head (default on)
  --input=FORMAT        classical, castling, transformed, r50, stm or a number
                        (1, 2, 3, 4, 132; default classical)
  --seed=N              random seed (default 1)
  --gzip / --plain      gzip-compressed (default) or uncompressed
  --min-version=M.m.p   minimum program version (default: this program's)
  --no-min-version      leave min_version out
  --magic=N             header number (default 727; others make a bad file)
  --encoding=N          weights encoding (default 1, LINEAR16)
  --license=TEXT        license text
)";

// Must not return: callers go on after a failed check as if the value were good.
[[noreturn]] void Fail(const std::string& message) {
  std::cerr << "makeweights: " << message << "\n" << kUsage;
  std::exit(2);
}

// Both bounds are inclusive. Base 0 lets the text choose its base, so "0x10" is 16 and "010" is 8.
long long ParseNumber(const std::string& flag, const std::string& text, long long lo,
                      long long hi) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 0);
  // Empty text needs its own test: strtoll would give 0 with end on the terminator, which looks
  // like a complete number. For "12x" end stops at the x, so trailing characters are refused.
  if (text.empty() || *end != '\0' || value < lo || value > hi) {
    Fail("bad value for --" + flag + ": " + text);
  }
  return value;
}

int32_t ParseInputFormat(const std::string& text) {
  static const std::map<std::string, int32_t> kNames = {
      {"classical", 1}, {"castling", 2}, {"transformed", 3}, {"r50", 4}, {"stm", 132}};
  const auto it = kNames.find(text);
  if (it != kNames.end()) return it->second;
  // Text that is no known name must be a number, so "r50" and "4" give the same format. Any 32-bit
  // value passes, even one that no name stands for.
  return static_cast<int32_t>(ParseNumber("input", text, INT32_MIN, INT32_MAX));
}

}  // namespace

int main(int argc, char** argv) {
  vantal::NetworkShape shape;
  std::string output;
  bool gzip = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes effect when reached: a bad argument before it still fails, and those after it are not
    // looked at.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg.rfind("--", 0) != 0) Fail("unknown argument: " + arg);
    const size_t eq = arg.find('=');
    // The first '=' splits the argument, so a value may itself contain '='. For "--se-ratio=4" eq
    // is 10, and the 8 characters from index 2 are "se-ratio".
    const std::string flag = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    // Kept apart from the value so that "--license=" is an empty text but "--license" is an error.
    const bool has_value = eq != std::string::npos;
    const std::string value = has_value ? arg.substr(eq + 1) : "";
    auto need_value = [&] {
      if (!has_value) Fail("--" + flag + " needs a value");
    };
    auto no_value = [&] {
      if (has_value) Fail("--" + flag + " takes no value");
    };
    if (flag == "output") {
      need_value();
      output = value;
    } else if (flag == "blocks") {
      need_value();
      shape.blocks = static_cast<int>(ParseNumber(flag, value, 0, 1000));
    } else if (flag == "filters") {
      need_value();
      shape.filters = static_cast<int>(ParseNumber(flag, value, 1, 4096));
    } else if (flag == "se" || flag == "no-se") {
      no_value();
      shape.se = flag == "se";
    } else if (flag == "se-ratio") {
      need_value();
      shape.se_ratio = static_cast<int>(ParseNumber(flag, value, 1, 4096));
    } else if (flag == "policy") {
      need_value();
      if (value != "convolution" && value != "classical") Fail("bad value for --policy: " + value);
      shape.conv_policy = value == "convolution";
    } else if (flag == "value") {
      need_value();
      if (value != "wdl" && value != "classical") Fail("bad value for --value: " + value);
      shape.wdl = value == "wdl";
    } else if (flag == "moves-left" || flag == "no-moves-left") {
      no_value();
      shape.moves_left = flag == "moves-left";
    } else if (flag == "input") {
      need_value();
      shape.input_format = ParseInputFormat(value);
    } else if (flag == "seed") {
      need_value();
      shape.seed = static_cast<uint64_t>(ParseNumber(flag, value, 0, INT64_MAX));
    } else if (flag == "gzip" || flag == "plain") {
      no_value();
      gzip = flag == "gzip";
    } else if (flag == "min-version") {
      need_value();
      unsigned major = 0, minor = 0, patch = 0;
      char tail = 0;
      // The extra %c catches trailing text: "1.2.3" converts 3 items, "1.2.3x" converts 4 and
      // "1.2" only 2, so exactly 3 is required.
      if (std::sscanf(value.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &tail) != 3) {
        Fail("bad value for --min-version: " + value);
      }
      // Set again here because an earlier --no-min-version may have cleared it.
      shape.has_min_version = true;
      shape.min_version[0] = major;
      shape.min_version[1] = minor;
      shape.min_version[2] = patch;
    } else if (flag == "no-min-version") {
      no_value();
      shape.has_min_version = false;
    } else if (flag == "magic") {
      need_value();
      shape.magic = static_cast<uint32_t>(ParseNumber(flag, value, 0, UINT32_MAX));
    } else if (flag == "encoding") {
      need_value();
      shape.encoding = static_cast<int32_t>(ParseNumber(flag, value, INT32_MIN, INT32_MAX));
    } else if (flag == "license") {
      need_value();
      shape.license = value;
    } else {
      Fail("unknown flag: " + arg);
    }
  }
  // Catches both a missing flag and an empty "--output=".
  if (output.empty()) Fail("--output is required");
  try {
    // Serialized before the output path is used, so a failure while building leaves an existing
    // file untouched.
    const std::string bytes = vantal::SerializeNet(vantal::BuildRandomNet(shape));
    vantal::WriteWeightsFile(output, bytes, gzip);
  } catch (const vantal::Exception& e) {
    std::cerr << "makeweights: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
