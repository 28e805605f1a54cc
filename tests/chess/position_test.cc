#include "chess/position.h"

#include <gtest/gtest.h>

#include <sstream>

#include "chess/hash.h"

namespace vantal {
namespace {

GameHistory FromFen(const std::string& fen, int game_ply = 0) {
  Board board;
  int rule50 = 0;
  board.ParseFen(fen, &rule50);
  GameHistory history;
  history.Reset(board, rule50, game_ply);
  return history;
}

// Plays space-separated moves in absolute (white's) notation, as a UCI
// front end would, through the board's legal-move reader.
void Play(GameHistory& history, const std::string& moves) {
  std::istringstream in(moves);
  for (std::string text; in >> text;) history.Push(history.Last().board().ParseLegalMove(text));
}

struct OutcomeCase {
  const char* name;
  const char* fen;
  int game_ply;
  const char* moves;
  GameOutcome outcome;
};

TEST(GameHistory, Outcome) {
  const OutcomeCase cases[] = {
      {"start", kStartposFen.data(), 0, "", GameOutcome::kUndecided},
      {"fool's mate", kStartposFen.data(), 0, "f2f3 e7e5 g2g4 d8h4", GameOutcome::kBlackWon},
      {"back-rank mate by white", "6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1", 0, "a1a8",
       GameOutcome::kWhiteWon},
      {"stalemate", "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", 0, "", GameOutcome::kDraw},
      {"stalemate by a move", "7k/8/6K1/8/8/8/8/5Q2 w - - 0 1", 0, "f1f7", GameOutcome::kDraw},
      {"bare kings", "4k3/8/8/8/8/8/8/4K3 w - - 0 1", 0, "", GameOutcome::kDraw},
      {"capture leaves king and knight", "4k3/8/8/8/8/8/3r4/3NK3 w - - 0 1", 0, "e1d2",
       GameOutcome::kDraw},
      {"rule 50 at 100", "4k3/8/8/8/8/8/8/R3K3 w - - 99 80", 0, "a1a2", GameOutcome::kDraw},
      {"rule 50 at 99", "4k3/8/8/8/8/8/8/R3K3 w - - 98 80", 0, "a1a2", GameOutcome::kUndecided},
      {"mate beats rule 50", "6k1/5ppp/8/8/8/8/8/R5K1 w - - 99 80", 0, "a1a8",
       GameOutcome::kWhiteWon},
      {"ply 450", "4k3/8/8/8/8/8/8/R3K3 w - - 0 1", 449, "a1a2", GameOutcome::kDraw},
      {"ply 449", "4k3/8/8/8/8/8/8/R3K3 w - - 0 1", 448, "a1a2", GameOutcome::kUndecided},
      {"second occurrence", kStartposFen.data(), 0, "g1f3 g8f6 f3g1 f6g8", GameOutcome::kUndecided},
      {"third occurrence", kStartposFen.data(), 0, "g1f3 g8f6 f3g1 f6g8 g1f3 g8f6 f3g1 f6g8",
       GameOutcome::kDraw},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameHistory history = FromFen(c.fen, c.game_ply);
    Play(history, c.moves);
    EXPECT_EQ(history.Outcome(), c.outcome);
  }
}

TEST(GameHistory, RepetitionsAndCycleLength) {
  GameHistory history = FromFen(std::string(kStartposFen));
  Play(history, "g1f3 g8f6 f3g1 f6g8");
  EXPECT_EQ(history.Last().repetitions(), 1);
  EXPECT_EQ(history.Last().cycle_length(), 4);
  Play(history, "g1f3 g8f6 f3g1 f6g8");
  EXPECT_EQ(history.Last().repetitions(), 2);
  EXPECT_EQ(history.Last().cycle_length(), 4);
  EXPECT_EQ(history.GetPositionAt(6).repetitions(), 1);  // after the second f3g1

  // Not across a pawn move: the dance repeats the position after e7e5 only.
  history = FromFen(std::string(kStartposFen));
  Play(history, "g1f3 g8f6 f3g1 f6g8 e2e4 e7e5 g1f3 g8f6");
  EXPECT_EQ(history.Last().repetitions(), 0);
  Play(history, "f3g1 f6g8");
  EXPECT_EQ(history.Last().repetitions(), 1);
  EXPECT_EQ(history.Last().cycle_length(), 4);
  EXPECT_EQ(history.Last().rule50_ply(), 4);
}

TEST(GameHistory, CastlingRightsAndMarkersSeparatePositions) {
  // Rook moves that lose the rights: the same pieces are no repetition.
  GameHistory history = FromFen("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
  Play(history, "a1b1 a8b8 b1a1 b8a8");
  EXPECT_EQ(history.Last().repetitions(), 0);
  Play(history, "a1b1 a8b8 b1a1 b8a8");
  EXPECT_EQ(history.Last().repetitions(), 1);

  // A start position with an en-passant marker is not repeated without it.
  history = FromFen("rnbqkbnr/ppp1pppp/8/8/3pP3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 3");
  Play(history, "g8f6 g1f3 f6g8 f3g1");
  EXPECT_EQ(history.Last().repetitions(), 0);
  Play(history, "g8f6 g1f3 f6g8 f3g1");
  EXPECT_EQ(history.Last().repetitions(), 1);

  // Boards that differ only in the castling rook files are equal.
  Board a;
  a.ParseFen("4k3/8/8/8/8/8/8/4K3 w - -");
  Board b = a;
  b.SwapSides();
  b.SwapSides();
  EXPECT_EQ(a.castling_rook_files(), 0);
  const Board c(a.ours(), a.theirs(), 0, 0, 0, a.our_king(), a.their_king(), 0x38, 0, false);
  EXPECT_EQ(c, a);
}

TEST(GamePosition, BoardsRule50AndPly) {
  GameHistory history = FromFen(std::string(kStartposFen), 0);
  Play(history, "g1f3");
  const GamePosition& p = history.Last();
  EXPECT_TRUE(p.is_black_to_move());
  EXPECT_EQ(p.rule50_ply(), 1);
  EXPECT_EQ(p.game_ply(), 1);
  Board white_view = p.board();
  white_view.SwapSides();
  EXPECT_EQ(white_view, p.opponent_board());
  Play(history, "e7e5");
  EXPECT_EQ(history.Last().rule50_ply(), 0);
}

TEST(GameHistory, HashRecent) {
  GameHistory history = FromFen(std::string(kStartposFen));
  // Worked by hand from the start position's six words.
  EXPECT_EQ(history.HashRecent(1), 0xe1dbf227b34a202dULL);
  EXPECT_EQ(history.HashRecent(0), HashCombine(0, 0));
  Play(history, "g1f3 g8f6 f3g1 f6g8");
  const std::uint64_t all = history.HashRecent(5);
  // More positions than the history holds: every one is used, and N itself
  // enters the key.
  EXPECT_NE(history.HashRecent(8), all);
  EXPECT_NE(history.HashRecent(4), all);

  // The same board with another repetition count or rule-50 count differs.
  GameHistory fresh = FromFen(std::string(kStartposFen));
  GameHistory later = FromFen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 4 3");
  EXPECT_EQ(later.Last().board(), history.Last().board());
  EXPECT_EQ(later.Last().rule50_ply(), history.Last().rule50_ply());
  EXPECT_NE(later.HashRecent(1), history.HashRecent(1));  // repetitions 0 and 1
  EXPECT_NE(later.HashRecent(1), fresh.HashRecent(1));    // rule-50 counts 4 and 0
  EXPECT_EQ(later.HashRecent(0), HashCombine(0, 4));
}

}  // namespace
}  // namespace vantal
