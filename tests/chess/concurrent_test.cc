// Move generation from several threads at once, with no lock: the attack
// tables are read-only after start-up, and a late InitAttackTables call
// changes nothing. Runs under ThreadSanitizer (suite name).

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "chess/attacks.h"
#include "chess/board.h"
#include "chess/perft.h"
#include "chess/position.h"

namespace vantal {
namespace {

TEST(ChessConcurrent, ThreadsGenerateMovesOnTheirOwnBoards) {
  Board kiwipete;
  kiwipete.ParseFen("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -");
  std::vector<std::uint64_t> counts(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      InitAttackTables();
      Board board;
      board.ParseFen(t % 2 ? kStartposFen
                           : "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -");
      GameHistory history;
      history.Reset(board, 0, 0);
      history.Push(board.LegalMoves()[0]);
      counts[t] = Perft(board, 3) + (history.Outcome() == GameOutcome::kUndecided ? 0 : 1);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(Perft(kiwipete, 3), 97862u);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(counts[t], t % 2 ? 8902u : 97862u);
}

}  // namespace
}  // namespace vantal
