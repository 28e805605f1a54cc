// Input-plane encoding and the random backend: costs paid for every position
// the search sends to the network.

#include "neural/encoder.h"

#include <benchmark/benchmark.h>

#include "chess/board.h"
#include "chess/position.h"
#include "neural/network_random.h"
#include "utils/optionsdict.h"

namespace vantal {
namespace {

// A middle-game history of 12 plies (Italian game), then quiet moves, so the
// transformed formats see several steps before the last pawn move.
GameHistory MiddleGame(const char* fen) {
  Board board;
  int rule50 = 0;
  // ParseFen writes the FEN's halfmove counter into rule50, and Reset starts the history with it:
  // 10 for the rook ending below, 0 for the start position.
  board.ParseFen(fen, &rule50);
  GameHistory history;
  history.Reset(board, rule50, 0);
  return history;
}

GameHistory ItalianGame() {
  GameHistory history = MiddleGame(kStartposFen.data());
  // Each move is parsed against the board the previous one left, so the order matters. Only the
  // first two are pawn moves; twelve plies by pieces follow.
  for (const char* move : {"e2e4", "e7e5", "g1f3", "b8c6", "f1c4", "f8c5", "b1c3", "g8f6", "d1e2",
                           "d8e7", "c3d5", "f6d5", "c4d5", "e7d6"}) {
    history.Push(history.Last().board().ParseLegalMove(move));
  }
  return history;
}

void BM_EncodeInputPlanes(benchmark::State& state, int format, bool endgame) {
  const GameHistory history =
      endgame ? MiddleGame("8/5k2/8/2r5/8/3K4/6R1/8 w - - 10 60") : ItalianGame();
  for (auto _ : state) {
    // A fresh transform for every pass, so no iteration starts from the result of the one before.
    int transform = 0;
    EncodedPlanes planes = EncodeInputPlanes(format, history, kFillFenOnly, &transform);
    benchmark::DoNotOptimize(planes);
    benchmark::DoNotOptimize(transform);
  }
}
BENCHMARK_CAPTURE(BM_EncodeInputPlanes, Classical, 1, false);
BENCHMARK_CAPTURE(BM_EncodeInputPlanes, Transformed, 3, false);
BENCHMARK_CAPTURE(BM_EncodeInputPlanes, TransformedPawnlessEnding, 4, true);

void BM_RandomBackendBatch(benchmark::State& state) {
  const OptionsDict options;
  auto network = CreateRandomBackend(nullptr, options);
  const EncodedPlanes planes = EncodeInputPlanes(1, ItalianGame(), kFillFenOnly);
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto computation = network->CreateComputation();
    // PushInput takes its argument as an rvalue, so each slot gets its own copy and planes stays
    // usable for the next iteration. The copying is part of the measured time.
    for (int i = 0; i < batch; ++i) computation->PushInput(CopyEncodedPlanes(planes));
    computation->Evaluate();
    float sum = 0;
    for (int i = 0; i < batch; ++i) {
      sum += computation->QValue(i) + computation->DValue(i);
      // Reads 30 policy entries spread over the indices 0, 61, 122 up to 29 * 61 = 1769, about as
      // many as a position has legal moves.
      for (int k = 0; k < 30; ++k) sum += computation->PValue(i, k * 61);
    }
    benchmark::DoNotOptimize(sum);
  }
  // Counts positions, not batches: 10 iterations at batch 64 report 640 items, which makes the
  // rates of the three sizes comparable.
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RandomBackendBatch)->Arg(1)->Arg(64)->Arg(256);

}  // namespace
}  // namespace vantal
