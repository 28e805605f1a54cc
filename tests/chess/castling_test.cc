#include "chess/castling.h"

#include <gtest/gtest.h>

#include <string>

#include "chess/attacks.h"
#include "common/board_util.h"
#include "utils/exception.h"

namespace vantal {
namespace {

constexpr const char* kBothSides = "r3k2r/8/8/8/8/8/8/R3K2R w KQkq -";

// Moves as UCI texts from white's view, turned into the board's view.
Move Read(const Board& board, const std::string& text) {
  return Move::FromText(text, board.flipped());
}
std::string Show(const Board& board, Move move) {
  return (board.flipped() ? move.Mirrored() : move).ToUciText();
}

// What Board::ParseLegalMove makes of the text: the legal move, or the error.
std::string ParsedByTheBoard(const Board& board, const std::string& text) {
  try {
    return Show(board, board.ParseLegalMove(text));
  } catch (const Exception& e) {
    return e.what();
  }
}

struct ReadCase {
  const char* name;
  const char* fen;
  const char* text;        // as a GUI sends it
  const char* stored;      // after CastlingAsKingTakesRook
  const char* legal_move;  // what ParseLegalMove returns, or its error
};

// The search moves of "go", the moves of "position" (the tree) and the
// board's own move reader all read a move through CastlingAsKingTakesRook.
// The rows marked "differed" are those where those readers used to give
// different answers.
TEST(Castling, MovesFromTheGuiAreReadAsKingTakesRook) {
  const ReadCase cases[] = {
      {"king side", kBothSides, "e1g1", "e1h1", "e1h1"},
      {"queen side", kBothSides, "e1c1", "e1a1", "e1a1"},
      {"black, mirrored", "r3k2r/8/8/8/8/8/8/R3K2R b KQkq -", "e8c8", "e8a8", "e8a8"},
      {"already king takes rook", kBothSides, "e1h1", "e1h1", "e1h1"},
      // Differed: the searchmoves and tree readers dropped the promotion and
      // castled, the board's reader refused the text.
      {"promotion letter", kBothSides, "e1g1q", "e1g1q", "Illegal move: e1g1q"},
      {"promotion letter queen side", kBothSides, "e1c1n", "e1c1n", "Illegal move: e1c1n"},
      // A Chess960 start with the rook on g1: e1g1 is the king taking it.
      {"rook on the target", "4k3/8/8/8/8/8/8/1R2K1R1 w GB -", "e1g1", "e1g1", "e1g1"},
      {"own knight on the target", "r3k2r/8/8/8/8/8/8/R3K1NR w KQkq -", "e1g1", "e1g1",
       "Illegal move: e1g1"},
      // Converted, then refused by the legality check of the caller.
      {"their knight on g1", "r3k2r/8/8/8/8/8/8/R3K1nR w KQkq -", "e1g1", "e1h1",
       "Illegal move: e1g1"},
      {"castling through check", "4k3/8/8/8/5r2/8/8/R3K2R w KQ -", "e1g1", "e1h1",
       "Illegal move: e1g1"},
      {"no castling right", "4k3/8/8/8/8/8/8/R3K2R w - -", "e1g1", "e1h1", "Illegal move: e1g1"},
      // Only the king on e1 castles this way.
      {"king elsewhere", "4k3/8/8/8/8/8/8/R2K3R w - -", "e1g1", "e1g1", "Illegal move: e1g1"},
      {"another piece from e1", "7k/8/8/8/8/8/8/R3Q1K1 w - -", "e1g1", "e1g1",
       "Illegal move: e1g1"},
  };
  InitAttackTables();
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Board board = BoardFromFen(c.fen);
    EXPECT_EQ(Show(board, CastlingAsKingTakesRook(board, Read(board, c.text))), c.stored);
    EXPECT_EQ(ParsedByTheBoard(board, c.text), c.legal_move);
  }
}

struct ShowCase {
  const char* name;
  const char* fen;
  const char* stored;  // king takes rook, as the search reports it
  const char* shown;   // after CastlingAsKingTwoSquares
};

TEST(Castling, StandardCastlingIsShownAsTheKingsTwoSquareMove) {
  const ShowCase cases[] = {
      {"king side", kBothSides, "e1h1", "e1g1"},
      {"queen side", kBothSides, "e1a1", "e1c1"},
      {"black, mirrored", "r3k2r/8/8/8/8/8/8/R3K2R b KQkq -", "e8h8", "e8g8"},
      {"plain king move", kBothSides, "e1f1", "e1f1"},
      // Chess960 castling from other squares has no other notation.
      {"rook on g1", "1r2k1r1/8/8/8/8/8/8/1R2K1R1 w GBgb -", "e1g1", "e1g1"},
      {"rook on b1", "1r2k1r1/8/8/8/8/8/8/1R2K1R1 w GBgb -", "e1b1", "e1b1"},
      {"king on b1", "rk5r/8/8/8/8/8/8/RK5R w HAha -", "b1a1", "b1a1"},
  };
  InitAttackTables();
  for (const ShowCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Board board = BoardFromFen(c.fen);
    EXPECT_EQ(Show(board, CastlingAsKingTwoSquares(board, Read(board, c.stored))), c.shown);
  }
}

// Every legal move shown in standard notation reads back as itself, so a
// move the engine reports is the move it gets back from the GUI.
TEST(Castling, ShownMovesReadBackAsTheSameLegalMove) {
  InitAttackTables();
  for (const char* fen :
       {kBothSides, "r3k2r/8/8/8/8/8/8/R3K2R b KQkq -", "1r2k1r1/8/8/8/8/8/8/1R2K1R1 w GBgb -",
        "rk5r/8/8/8/8/8/8/RK5R w HAha -", "4k3/8/8/8/5r2/8/8/R3K2R w KQ -",
        "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"}) {
    SCOPED_TRACE(fen);
    const Board board = BoardFromFen(fen);
    for (const Move move : board.LegalMoves()) {
      EXPECT_EQ(CastlingAsKingTakesRook(board, CastlingAsKingTwoSquares(board, move)), move)
          << move.ToUciText();
    }
  }
}

}  // namespace
}  // namespace vantal
