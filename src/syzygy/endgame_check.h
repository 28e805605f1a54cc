#pragma once

// Checks tablebase probes against a file of positions with known values, one
// position a line: a FEN (placement, side, castling, en passant) followed by
// "wdl_table N; wdl N; dtz N;" (each field optional; wdl_table is the raw
// table value before the capture search, wdl and dtz the probe results).

#include <iosfwd>
#include <string>

namespace vantal {

class SyzygyTablebase;

struct EndgameCheckResult {
  int passed = 0;
  int failed = 0;
  bool file_opened = false;
};

// Probes every position of `file`; writes one line per value that differs
// ("FEN: field expected E, got G") to `out`, then "N passed, M failed".
EndgameCheckResult CheckEndgameFile(SyzygyTablebase& tablebase, const std::string& file,
                                    std::ostream& out);

}  // namespace vantal
