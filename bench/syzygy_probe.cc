// Tablebase probe speed: WDL probes per second on the 4-piece positions of
// the shared endgame file, one thread, tables already mapped.

#include <benchmark/benchmark.h>

#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "chess/attacks.h"
#include "chess/position.h"
#include "syzygy/syzygy.h"
#include "syzygy/table_set.h"

namespace vantal {
namespace {

const std::string kTableDir = std::string(ZQ4_SHARED_DIR) + "/testdata/syzygy";
const std::string kEndgames = std::string(ZQ4_SHARED_DIR) + "/testdata/syzygy-endgames.epd";

// The FENs of the endgame file with exactly four pieces.
std::vector<std::string> FourPieceFens() {
  std::vector<std::string> fens;
  std::ifstream in(kEndgames);
  std::string line;
  while (std::getline(in, line)) {
    const std::string placement = line.substr(0, line.find(' '));
    int pieces = 0;
    for (char c : placement) pieces += std::isalpha(static_cast<unsigned char>(c)) != 0;
    if (pieces == 4) fens.push_back(line.substr(0, line.find(" wdl")));
  }
  return fens;
}

TableProbePosition ParsePlacement(const std::string& fen) {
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

// One raw table read (no capture search).
void BM_ProbeTableWdl(benchmark::State& state) {
  std::vector<TableProbePosition> positions;
  for (const std::string& fen : FourPieceFens()) positions.push_back(ParsePlacement(fen));
  SyzygyTableSet set(kTableDir);
  size_t i = 0;
  for (auto _ : state) {
    ProbeResultCode code = kProbeOk;
    benchmark::DoNotOptimize(set.ProbeTable(positions[i], 0, &code, TableKind::kWdl));
    if (++i == positions.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProbeTableWdl);

// SyzygyTablebase::LookupWdl: legal moves, the capture search and the table
// read, as the search's leaf expansion calls it.
void BM_LookupWdl(benchmark::State& state) {
  InitAttackTables();
  std::vector<GamePosition> positions;
  for (const std::string& fen : FourPieceFens()) {
    Board board;
    board.ParseFen(fen);
    positions.emplace_back(board, 0, 0);
  }
  SyzygyTablebase tablebase;
  tablebase.LoadPaths(kTableDir);
  size_t i = 0;
  for (auto _ : state) {
    ProbeResultCode code;
    benchmark::DoNotOptimize(tablebase.LookupWdl(positions[i], &code));
    if (++i == positions.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["positions"] = static_cast<double>(positions.size());
}
BENCHMARK(BM_LookupWdl);

}  // namespace
}  // namespace vantal
