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

// The 8 bytes behind a payload appended to a program file: the payload's
// length (4 bytes, least significant first) and "Zq4!".
std::string EmbeddedWeightsTrailer(uint32_t payload_length);

// The whole decompressed content of the file at `path`. When `path` equals
// `program_path` (the running program's, by default) byte for byte and is
// not empty, the content is the payload appended to that program file.
std::string ReadWeightsFileBytes(const std::string& path,
                                 const std::string& program_path = ProgramArguments::ProgramPath());

// Reads, tests the first bytes, parses and validates the file.
pbvantal::Net LoadWeightsFile(const std::string& path,
                              const std::string& program_path = ProgramArguments::ProgramPath());

// Parses `bytes` with the running edition's parser (CurrentEdition) and
// checks the magic number, the minimum version and the weights encoding.
// Bytes that hold absurdly many entries are refused before either parser
// builds anything, and layers that cannot decode to finite numbers after the
// other checks (net_checks.h).
pbvantal::Net ParseAndValidateNet(std::string_view bytes);

// Our own wire reader as a WeightsParser: resets `net` and merges `bytes`.
void ParseNetWithOwnReader(std::string_view bytes, pbvantal::Net& net);

// The newest loadable network file of at least 500000 bytes in
// `program_directory` (the running program's, by default) or its "networks"
// subdirectory, or "" when there is
// none. Files that cannot be loaded (text format, bad header, parse errors,
// too new) are passed over. When `loaded` is given, it receives the message
// of the file found, so that the caller need not read it again. Throws only
// in editions that stop on a file whose attributes cannot be read.
std::string FindNewestWeightsFile(
    const std::string& program_directory = ProgramArguments::ProgramDirectory(),
    pbvantal::Net* loaded = nullptr);

}  // namespace vantal
