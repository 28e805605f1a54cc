#pragma once

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "syzygy/table_set.h"

namespace vantal {

// The 3- and 4-piece tables and the file of positions with their values.
inline std::string TableDir() { return TestDataPath("syzygy"); }
inline std::string EndgamesFile() { return TestDataPath("syzygy-endgames.epd"); }

// Placement and side of a FEN, in the table layer's absolute form.
inline TableProbePosition ParsePlacement(const std::string& fen) {
  TableProbePosition pos;
  std::istringstream in(fen);
  std::string placement, side;
  in >> placement >> side;
  int rank = 7, file = 0;
  const std::string letters = " pnbrqk";
  for (char c : placement) {
    if (c == '/') {
      --rank;
      file = 0;
    } else if (c >= '1' && c <= '8') {
      file += c - '0';
    } else {
      const int colour = std::isupper(static_cast<unsigned char>(c)) ? 0 : 1;
      const int kind = static_cast<int>(letters.find(static_cast<char>(std::tolower(c))));
      pos.pieces[colour][kind] |= uint64_t{1} << (rank * 8 + file);
      ++file;
    }
  }
  pos.black_to_move = side == "b";
  return pos;
}

// A scratch directory (removed with everything in it when the object goes)
// that takes copies of the shared tables.
class TempDir : public ScratchDir {
 public:
  // Copies a shared table file in, optionally changed by `edit`.
  template <typename Edit>
  std::string CopyTable(const std::string& file, Edit edit) const {
    const std::string original = ReadFile(TableDir() + "/" + file);
    std::vector<uint8_t> bytes(original.begin(), original.end());
    edit(bytes);
    WriteFile(*this / file, std::string(bytes.begin(), bytes.end()));
    return *this / file;
  }
  std::string CopyTable(const std::string& file) const {
    return CopyTable(file, [](std::vector<uint8_t>&) {});
  }
};

// Open file descriptors of this process.
inline int OpenFileCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace vantal
