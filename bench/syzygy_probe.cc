// Tablebase probe speed: WDL probes per second on the 4-piece positions of
// the shared endgame file, one thread, tables already mapped.

#include <benchmark/benchmark.h>

#include <cctype>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "chess/attacks.h"
#include "chess/position.h"
#include "syzygy/syzygy.h"
#include "syzygy/table_set.h"

namespace vantal {
namespace {

const std::string kTableDir = std::string(ZQ4_TESTDATA_DIR) + "/syzygy";
const std::string kEndgames = std::string(ZQ4_TESTDATA_DIR) + "/syzygy-endgames.epd";

// The boards of the endgame file's positions with exactly four pieces.
std::vector<Board> FourPieceBoards() {
  InitAttackTables();
  std::vector<Board> boards;
  std::ifstream in(kEndgames);
  std::string line;
  while (std::getline(in, line)) {
    const std::string placement = line.substr(0, line.find(' '));
    int pieces = 0;
    for (char c : placement) pieces += std::isalpha(static_cast<unsigned char>(c)) != 0;
    if (pieces != 4) continue;
    boards.emplace_back();
    boards.back().ParseFen(line.substr(0, line.find(" wdl")));
  }
  return boards;
}

// One raw table read (no capture search).
void BM_ProbeTableWdl(benchmark::State& state) {
  std::vector<TableProbePosition> positions;
  for (const Board& board : FourPieceBoards()) positions.push_back(TablePositionOf(board));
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
  std::vector<GamePosition> positions;
  for (const Board& board : FourPieceBoards()) positions.emplace_back(board, 0, 0);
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
