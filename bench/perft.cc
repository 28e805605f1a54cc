// Perft with bulk counting at the last ply, one thread. Compare with
// `stockfish` "go perft" on the same positions (start position depth 6,
// Kiwipete and the position after it in tricky.perft at depth 5).

#include "chess/perft.h"

#include <benchmark/benchmark.h>

#include "chess/board.h"

namespace vantal {
namespace {

void RunPerft(benchmark::State& state, const char* fen, int depth, std::uint64_t expected) {
  Board board;
  board.ParseFen(fen);
  std::uint64_t nodes = 0;
  for (auto _ : state) {
    nodes = Perft(board, depth);
    benchmark::DoNotOptimize(nodes);
  }
  if (nodes != expected) state.SkipWithError("wrong perft count");
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["nps"] =
      benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PerftStartDepth6(benchmark::State& state) {
  RunPerft(state, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 6, 119060324);
}
void BM_PerftKiwipeteDepth5(benchmark::State& state) {
  RunPerft(state, "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -", 5, 193690690);
}
// The position after Kiwipete in the shared tricky.perft file.
void BM_PerftPosition3Depth5(benchmark::State& state) {
  RunPerft(state, "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - -", 5, 674624);
}
void BM_LegalMovesKiwipete(benchmark::State& state) {
  Board board;
  board.ParseFen("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -");
  for (auto _ : state) benchmark::DoNotOptimize(board.LegalMoves());
}

BENCHMARK(BM_PerftStartDepth6)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PerftKiwipeteDepth5)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PerftPosition3Depth5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LegalMovesKiwipete);

}  // namespace
}  // namespace vantal
