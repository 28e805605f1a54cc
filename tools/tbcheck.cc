// tbcheck TBDIR FILE: probes every position of FILE (FEN, then "wdl_table N;
// wdl N; dtz N;") in the tables of TBDIR and reports the values that differ.
// Exit status 0 when every value matches, 1 on a difference, 2 on a usage or
// file error.

#include <iostream>

#include "chess/attacks.h"
#include "syzygy/endgame_check.h"
#include "syzygy/syzygy.h"

int main(int argc, char** argv) {
  using namespace vantal;
  if (argc != 3) {
    std::cerr << "usage: tbcheck TBDIR FILE" << std::endl;
    return 2;
  }
  InitAttackTables();
  SyzygyTablebase tablebase;
  if (!tablebase.LoadPaths(argv[1])) {
    std::cerr << "No tablebase files found in " << argv[1] << std::endl;
    return 2;
  }
  const EndgameCheckResult result = CheckEndgameFile(tablebase, argv[2], std::cout);
  if (!result.file_opened) {
    std::cerr << "Cannot read " << argv[2] << std::endl;
    return 2;
  }
  return result.failed == 0 ? 0 : 1;
}
