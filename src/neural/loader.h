#pragma once

// Reading weights files: gzip-compressed or plain, or appended to the program
// file behind an 8-byte trailer (payload length, "Zq4!"), and discovery of
// network files next to the program. All functions throw Exception with a
// user-facing text on failure; none keeps state between calls.

#include <cstdint>
#include <string>
#include <string_view>

#include "neural/net_message.h"
#include "utils/commandline.h"

namespace vantal {

struct WeightsVersion {
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
};

// The program version that a file's min_version is checked against: files
// that need no newer program than this one load.
inline constexpr WeightsVersion kWeightsProgramVersion{0, 1, 0};

// The number in field 1 (`magic`) of every network file.
inline constexpr uint32_t kWeightsMagic = 0x2d7;

// Parses the decompressed content of a weights file into `net` (from
// scratch), throwing Exception on malformed bytes.
using WeightsParser = void (*)(std::string_view bytes, pbvantal::Net& net);

// Our own wire reader as a WeightsParser: resets `net` and merges `bytes`.
void ParseNetWithOwnReader(std::string_view bytes, pbvantal::Net& net);

// How a program reads weights files; the defaults are the newer programs'.
struct WeightsReading {
  WeightsParser parser = ParseNetWithOwnReader;     // zq4-blas, zq4-opencl: ParseNetWithProtobuf
  bool discovery_stops_on_unreadable_file = false;  // true: "Cannot stat file: " ends discovery
};

// The 8 bytes behind a payload appended to a program file: the payload's
// length (4 bytes, least significant first) and "Zq4!".
std::string EmbeddedWeightsTrailer(uint32_t payload_length);

// The whole decompressed content of the file at `path`. When `path` equals
// `program_path` (the running program's, by default) byte for byte and is
// not empty, the content is the payload appended to that program file.
std::string ReadWeightsFileBytes(const std::string& path,
                                 const std::string& program_path = ProgramArguments::ProgramPath());

// Reads, tests the first bytes, parses (with `parser`, see below) and
// validates the file.
pbvantal::Net LoadWeightsFile(const std::string& path,
                              const std::string& program_path = ProgramArguments::ProgramPath(),
                              WeightsParser parser = ParseNetWithOwnReader);

// Parses `bytes` with `parser` and checks the magic number, the minimum
// version and the weights encoding. Bytes that hold absurdly many entries are
// refused before either parser builds anything, and layers that cannot decode
// to finite numbers after the other checks (net_checks.h).
pbvantal::Net ParseAndValidateNet(std::string_view bytes,
                                  WeightsParser parser = ParseNetWithOwnReader);

// The newest loadable network file of at least 500000 bytes in
// `program_directory` (the running program's, by default) or its "networks"
// subdirectory, or "" when there is
// none. Files that cannot be loaded (text format, bad header, parse errors,
// too new) are passed over. When `loaded` is given, it receives the message
// of the file found, so that the caller need not read it again. Files are
// parsed with `reading`'s parser; throws only when `reading` stops on a file
// whose attributes cannot be read.
std::string FindNewestWeightsFile(
    const std::string& program_directory = ProgramArguments::ProgramDirectory(),
    pbvantal::Net* loaded = nullptr, const WeightsReading& reading = {});

}  // namespace vantal
