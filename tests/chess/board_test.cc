/*
 * Checks how a board is read from FEN text, written back and changed by moves, then which material
 * can still give mate and what the word-list hash returns. The refusal tests run from tables: a
 * row holds a FEN with its expected exception texts, and a loop parses it at a chosen level of
 * message detail. The move tests build a position from a FEN, play a move given in ordinary
 * coordinates and read the bitboards back. A board is held from the view of the side to move, so
 * square numbers count in that view (e1 is 4, e8 is 60). PlayMove changes the board in place and
 * leaves the view with the mover, so SwapSides must follow before the opponent's moves are asked
 * for.
 */
#include "chess/board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "chess/hash.h"
#include "chess/perft.h"
#include "common/board_util.h"
#include "common/test_util.h"
#include "perft_files.h"
#include "utils/exception.h"

namespace vantal {
namespace {

// Takes the text in ordinary board coordinates. Passing flipped() turns it into the mover's view,
// which is how LegalMoves states its moves; with a fixed false, a black move such as d4e3 would be
// looked up on the wrong ranks.
bool HasMove(const Board& board, const std::string& text) {
  const Move m = Move::FromText(text, board.flipped());
  const MoveList moves = board.LegalMoves();
  return std::find(moves.begin(), moves.end(), m) != moves.end();
}

TEST(ParseFen, StartPosition) {
  // Both counts start at -1, a value the parser should not give back, so the checks below prove
  // that ParseFen wrote them.
  int rule50 = -1, move_number = -1;
  Board board;
  board.ParseFen(kStartposFen, &rule50, &move_number);
  EXPECT_EQ(board, kStartposBoard);
  EXPECT_FALSE(board.flipped());
  EXPECT_EQ(board.castling_rights(), 15);
  // 0x38 is 7 * 8 + 0: the king-side rook file (h, 7) in the upper three bits and the queen-side
  // one (a, 0) in the lower three.
  EXPECT_EQ(board.castling_rook_files(), 0x38);
  EXPECT_EQ(board.en_passant(), 0u);
  EXPECT_EQ(rule50, 0);
  EXPECT_EQ(move_number, 1);
  EXPECT_EQ(kStartposBoard.castling_rook_files(), 0x38);
}

// Fields after the placement may be left out: white is then to move, the counts become 0 and 1,
// and no castling right is granted even though kings and rooks stand on their home squares.
TEST(ParseFen, PlacementAloneTakesTheDefaults) {
  int rule50 = -1, move_number = -1;
  Board board;
  board.ParseFen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR", &rule50, &move_number);
  EXPECT_FALSE(board.flipped());
  EXPECT_EQ(board.castling_rights(), 0);
  EXPECT_EQ(board.castling_rook_files(), 0);
  EXPECT_EQ(rule50, 0);
  EXPECT_EQ(move_number, 1);
}

TEST(ParseFen, BlackToMoveIsStoredFromBlacksView) {
  int rule50 = -1, move_number = -1;
  Board board;
  // The spaces and newline after the last count must not spoil the reading of the fields.
  board.ParseFen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b kq - 7 12  \n", &rule50,
                 &move_number);
  EXPECT_TRUE(board.flipped());
  EXPECT_EQ(board.ours(), 0xFFFFu);  // black's pieces on ranks 1 and 2
  EXPECT_EQ(int(board.our_king()), 4);
  EXPECT_EQ(int(board.their_king()), 60);
  // The letters k and q belong to black, who is to move here, so they set the "we" flags and not
  // the "they" flags.
  EXPECT_EQ(board.castling_rights(), Board::kWeKingside | Board::kWeQueenside);
  EXPECT_EQ(rule50, 7);
  EXPECT_EQ(move_number, 12);
}

TEST(ParseFen, CastlingRookFiles) {
  // Chess960 file letters, and KQkq that find the outermost rooks.
  const Board shredder =
      BoardFromFen("bqnb1rkr/pp3ppp/3ppn2/2p5/5P2/P2P4/NPP1P1PP/BQ1BNRKR w HFhf -");
  // H and F name the rook files directly. White's first rank has rooks on f and h with the king on
  // g between them, so the files are 7 and 5, and the queen-side rook is not on the a file.
  EXPECT_EQ(shredder.kingside_rook_file(), 7);
  EXPECT_EQ(shredder.queenside_rook_file(), 5);
  EXPECT_EQ(shredder.castling_rights(), 15);
  const Board xfen = BoardFromFen("r1k1r2q/p1ppp1pp/8/8/8/8/P1PPP1PP/R1K1R2Q w KQkq -");
  EXPECT_EQ(xfen.kingside_rook_file(), 4);  // the queen on h1 is no rook
  EXPECT_EQ(xfen.queenside_rook_file(), 0);
}

TEST(ParseFen, AcceptsMaterialFromPromotions) {
  // Three knights are fine because white has no pawns left, so one of them can be a promoted pawn.
  // The second FEN takes this to the limit: nine queens are eight more than the start position
  // has, which uses up all eight missing pawns, and white has exactly 16 pieces.
  EXPECT_NO_THROW(BoardFromFen("4k3/8/8/8/8/8/8/NNNK4 w - -"));
  EXPECT_NO_THROW(BoardFromFen("R6R/3Q4/1Q4Q1/4Q3/2Q4Q/Q4Q2/pp1Q4/kBNN1KB1 w - - 0 1"));
}

// One refused FEN with its texts at the two outer levels of detail. The middle level, kCastling,
// has no column here and is covered by its own test and by the table of FENs with several faults.
struct FenErrorCase {
  const char* fen;
  const char* message;  // full detail; "%" stands for the FEN less trailing space
  const char* generic;  // the zq4-blas text
};

// Replaces the first "%" only, so a pattern can hold one placeholder; a pattern without one comes
// back unchanged. The placeholder may stand in mid-text, as in "Bad fen string: % wrong en passant
// rank".
std::string Expand(const char* pattern, const std::string& fen) {
  std::string text = pattern;
  const auto at = text.find('%');
  return at == std::string::npos ? text : text.replace(at, 1, fen);
}

// Every refusal, with the text it gives at full detail and at generic detail.
const FenErrorCase kFenErrors[] = {
    {"", "Bad fen string: %", "Bad fen string: %"},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - x 1", "Bad fen string: %",
     "Bad fen string: %"},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 y", "Bad fen string: %",
     "Bad fen string: %"},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR/8 w KQkq - 0 1",
     "Bad fen string (too many rows): %", "Bad fen string: %"},
    {"rnbqkbnrr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
     "Bad fen string (too many columns): %", "Bad fen string: %"},
    {"rnbqkbnr/ppppxppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "Bad fen string: %",
     "Bad fen string: %"},
    {"rnbqkbn1/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBN1 w Kq - 0 1",
     "Bad fen string (no kingside rook): %", "Bad fen string: %"},
    {"1nbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/1NBQKBNR w Qk - 0 1",
     "Bad fen string (no queenside rook): %", "Bad fen string: %"},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkx - 0 1",
     "Bad fen string (unexpected casting symbol): %", "Bad fen string: %"},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq e4 0 1",
     "Bad fen string: % wrong en passant rank", "Bad fen string: % wrong en passant rank"},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR x KQkq - 0 1", "Bad fen string (side to move): %",
     "Bad fen string: %"},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR x   \t", "Bad fen string (side to move): %",
     "Bad fen string: %"},
    // Faults the reader would otherwise let through.
    {"8/8/8/8/8/8/8/K7 w - -", "Bad fen string (missing or extra king): %", "Bad fen string: %"},
    {"k7/8/8/8/8/8/8/KK6 w - -", "Bad fen string (missing or extra king): %", "Bad fen string: %"},
    {"P3k3/8/8/8/8/8/8/4K3 w - -", "Bad fen string (pawn on first or last rank): %",
     "Bad fen string: %"},
    {"4k3/8/8/8/8/8/8/4K2p b - -", "Bad fen string (pawn on first or last rank): %",
     "Bad fen string: %"},
    {"QQQQQQQQ/QQQQQQQQ/8/8/8/8/8/k3K3 w - -", "Bad fen string (too many pieces): %",
     "Bad fen string: %"},
    {"4k3/pppppppp/p7/8/8/8/8/4K3 w - -", "Bad fen string (too many pieces): %",
     "Bad fen string: %"},
    {"4k3/8/8/8/8/8/PPPPPPPP/NNNK4 w - -", "Bad fen string (too many pieces): %",
     "Bad fen string: %"},
    {"4k3/8/8/8/8/8/8/4K3 w G -", "Bad fen string (castling right without its king and rook): %",
     "Bad fen string: %"},
    {"4k3/8/8/8/8/8/4K3/7R w K -", "Bad fen string (castling right without its king and rook): %",
     "Bad fen string: %"},
    {"4k1r1/8/8/8/8/8/8/4K2R w Kk -",
     "Bad fen string (castling right without its king and rook): %", "Bad fen string: %"},
    {"4k3/8/8/8/8/8/8/R3K3 w E -", "Bad fen string (castling right without its king and rook): %",
     "Bad fen string: %"},
    {"4k3/8/8/8/8/8/8/4K3 w - e", "Bad fen string: % wrong en passant square",
     "Bad fen string: % wrong en passant rank"},
    {"4k3/8/8/8/8/8/8/4K3 w - z6", "Bad fen string: % wrong en passant square",
     "Bad fen string: % wrong en passant rank"},
    {"4k3/8/8/8/8/8/8/4K3 w - e66", "Bad fen string: % wrong en passant square",
     "Bad fen string: % wrong en passant rank"},
    {"4k3/8/8/8/4P3/8/8/4K3 w - e3", "Bad fen string: % wrong en passant rank",
     "Bad fen string: % wrong en passant rank"},
    {"4k3/8/8/8/8/8/8/4K3 w - e6", "Bad fen string: % wrong en passant square",
     "Bad fen string: %"},
    {"4k3/8/8/4r3/8/8/8/4K3 w - e6", "Bad fen string: % wrong en passant square",
     "Bad fen string: %"},
    {"4k3/8/8/8/8/8/8/4K3 w - - -1 1", "Bad fen string: %", "Bad fen string: %"},
    {"4k3/8/8/8/8/8/8/4K3 w - - 0 1000000001", "Bad fen string: %", "Bad fen string: %"},
    {"4k3/8/8/8/8/8/8/4K3 w - - 0 1073741824", "Bad fen string: %", "Bad fen string: %"},
    {"4k3/8/8/8/8/8/8/4K3 b - - 0 2147483647", "Bad fen string: %", "Bad fen string: %"},
    {"4k3/8/8/8/8/8/8/4R1K1 w - -", "Bad fen string (side not to move is in check): %",
     "Bad fen string: %"},
    {"8/8/8/8/8/8/8/kK6 b - -", "Bad fen string (side not to move is in check): %",
     "Bad fen string: %"},
};

// Runs the whole table at one level of detail. A row that is accepted, or refused with another
// text, is recorded as a failure and the loop goes on, so one run shows all the rows that differ.
void ExpectFenErrors(FenErrorDetail detail) {
  const bool generic = detail == FenErrorDetail::kGeneric;
  for (const auto& c : kFenErrors) {
    std::string trimmed = c.fen;
    // Messages quote the FEN without its trailing white space, so the expected text is trimmed the
    // same way; the row ending in spaces and a tab depends on it. The emptiness test must come
    // first, as back() on an empty string is undefined, and the cast keeps negative char values
    // out of isspace.
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) {
      trimmed.pop_back();
    }
    SCOPED_TRACE(c.fen);
    try {
      Board board;
      board.ParseFen(c.fen, nullptr, nullptr, detail);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), Expand(generic ? c.generic : c.message, trimmed));
    }
  }
}

TEST(ParseFen, RefusesBadTextWithItsMessage) { ExpectFenErrors(FenErrorDetail::kFull); }

// Generic does not always mean the bare text. A malformed en-passant field such as "z6" still gets
// "wrong en passant rank", although full detail speaks of the square, while a well-formed "e6"
// with no pawn to capture falls back to "Bad fen string: %".
TEST(ParseFen, GenericDetailGivesOnlyTheGenericTexts) { ExpectFenErrors(FenErrorDetail::kGeneric); }

// At this level a bad castling letter keeps its specific text, while a bad side to move is cut to
// the bare one. The level does not keep every castling message: in the table below, a right
// without its king and rook also gets the bare text.
TEST(ParseFen, CastlingDetailKeepsCastlingTexts) {
  Board board;
  const std::string fen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkx - 0 1";
  const auto parse = [&board](const std::string& text) {
    board.ParseFen(text, nullptr, nullptr, FenErrorDetail::kCastling);
  };
  // The inner catch compares the text and then throws again. Without the second throw EXPECT_THROW
  // would see a block that ends normally and fail.
  EXPECT_THROW(
      {
        try {
          parse(fen);
        } catch (const Exception& e) {
          EXPECT_EQ(std::string(e.what()), "Bad fen string (unexpected casting symbol): " + fen);
          throw;
        }
      },
      Exception);
  EXPECT_THROW(
      {
        try {
          parse("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR x");
        } catch (const Exception& e) {
          EXPECT_EQ(std::string(e.what()),
                    "Bad fen string: rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR x");
          throw;
        }
      },
      Exception);
}

// A text with several faults is refused for the one met first in reading
// order: the fields as a stream, the placement character by character, the
// kings, the material, the castling field character by character, its rights,
// the en-passant field, the side to move, the en-passant pawn, the counts and
// the side not to move in check. Each case pairs two neighbours of that order
// and is refused for the earlier one at every detail; "%" stands for the FEN.
struct MultiFaultCase {
  const char* fen;
  const char* full;
  const char* castling;
  const char* generic;
};

// Example of the order inside the castling field: with no rook on h1, "Kx" is refused for the
// missing king-side rook and "xK" for the unexpected symbol. With the king on e2 and a rook on h1,
// "Kx" is refused for the symbol, because K finds its rook and the check of king and rook together
// waits until all the letters are read.
const MultiFaultCase kMultiFaultFens[] = {
    // A field that does not read, before every fault of the fields it reads.
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR/8 w KQkq - x 1", "Bad fen string: %",
     "Bad fen string: %", "Bad fen string: %"},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkx - 0 y", "Bad fen string: %",
     "Bad fen string: %", "Bad fen string: %"},
    // Placement faults in the order of their characters.
    {"rnbqkbnrr/ppppxppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
     "Bad fen string (too many columns): %", "Bad fen string: %", "Bad fen string: %"},
    {"rnbqxbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNRR w KQkq - 0 1", "Bad fen string: %",
     "Bad fen string: %", "Bad fen string: %"},
    {"8/8/8/8/8/8/8/8/RRRRRRRRR w - -", "Bad fen string (too many rows): %", "Bad fen string: %",
     "Bad fen string: %"},
    // The placement before the kings, the kings before the material.
    {"8/8/8/8/8/8/8/8/8 w - -", "Bad fen string (too many rows): %", "Bad fen string: %",
     "Bad fen string: %"},
    {"8/8/8/8/8/8/8/RRRRRRRRR w - -", "Bad fen string (too many columns): %", "Bad fen string: %",
     "Bad fen string: %"},
    {"8/8/8/8/8/8/8/x7 w - -", "Bad fen string: %", "Bad fen string: %", "Bad fen string: %"},
    {"P7/8/8/8/8/8/8/8 w - -", "Bad fen string (missing or extra king): %", "Bad fen string: %",
     "Bad fen string: %"},
    {"QQQQQQQQ/QQQQQQQQ/8/8/8/8/8/k3K2P w - -", "Bad fen string (pawn on first or last rank): %",
     "Bad fen string: %", "Bad fen string: %"},
    // The kings and the material before the castling field.
    {"8/8/8/8/8/8/8/K7 w k -", "Bad fen string (missing or extra king): %", "Bad fen string: %",
     "Bad fen string: %"},
    {"P3k3/8/8/8/8/8/8/4K3 w x -", "Bad fen string (pawn on first or last rank): %",
     "Bad fen string: %", "Bad fen string: %"},
    {"QQQQQQQQ/QQQQQQQQ/8/8/8/8/8/k3K3 w x -", "Bad fen string (too many pieces): %",
     "Bad fen string: %", "Bad fen string: %"},
    // Castling faults in the order of their characters, then the rights.
    {"rnbqkbn1/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBN1 w Kx - 0 1",
     "Bad fen string (no kingside rook): %", "Bad fen string (no kingside rook): %",
     "Bad fen string: %"},
    {"rnbqkbn1/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBN1 w xK - 0 1",
     "Bad fen string (unexpected casting symbol): %",
     "Bad fen string (unexpected casting symbol): %", "Bad fen string: %"},
    {"4k3/8/8/8/8/8/4K3/7R w Kx -", "Bad fen string (unexpected casting symbol): %",
     "Bad fen string (unexpected casting symbol): %", "Bad fen string: %"},
    // The castling field before the en-passant field.
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkx e4 0 1",
     "Bad fen string (unexpected casting symbol): %",
     "Bad fen string (unexpected casting symbol): %", "Bad fen string: %"},
    {"4k3/8/8/8/8/8/8/4K3 w G e4", "Bad fen string (castling right without its king and rook): %",
     "Bad fen string: %", "Bad fen string: %"},
    // The en-passant field before the side to move, the side before the pawn.
    {"4k3/8/8/8/8/8/8/4K3 x - e4", "Bad fen string: % wrong en passant rank",
     "Bad fen string: % wrong en passant rank", "Bad fen string: % wrong en passant rank"},
    {"4k3/8/8/8/8/8/8/4K3 x - z6", "Bad fen string: % wrong en passant square",
     "Bad fen string: % wrong en passant rank", "Bad fen string: % wrong en passant rank"},
    {"4k3/8/8/8/8/8/8/4K3 x - e6", "Bad fen string (side to move): %", "Bad fen string: %",
     "Bad fen string: %"},
    {"4k3/8/8/8/8/8/8/4K3 x - e3", "Bad fen string (side to move): %", "Bad fen string: %",
     "Bad fen string: %"},
    // The en-passant pawn before the counts, the counts before the check.
    {"4k3/8/8/8/8/8/8/4K3 w - e6 -1 1", "Bad fen string: % wrong en passant square",
     "Bad fen string: %", "Bad fen string: %"},
    {"4k3/8/8/8/4P3/8/8/4K3 w - e3 -1 1", "Bad fen string: % wrong en passant rank",
     "Bad fen string: % wrong en passant rank", "Bad fen string: % wrong en passant rank"},
    {"4k3/8/8/8/8/8/8/4R1K1 w - - -1 1", "Bad fen string: %", "Bad fen string: %",
     "Bad fen string: %"},
    {"4k3/8/8/8/8/8/8/4R1K1 w - e6", "Bad fen string: % wrong en passant square",
     "Bad fen string: %", "Bad fen string: %"},
    {"4k3/8/8/8/8/8/8/4R1K1 x - -", "Bad fen string (side to move): %", "Bad fen string: %",
     "Bad fen string: %"},
};

TEST(ParseFen, SeveralFaultsReportTheFirstInReadingOrder) {
  using enum FenErrorDetail;
  for (const MultiFaultCase& c : kMultiFaultFens) {
    // The detail level may change the wording but not which fault is chosen, so the same FEN is
    // parsed once per level against its own column.
    for (const auto& [detail, expected] :
         {std::pair{kFull, c.full}, std::pair{kCastling, c.castling},
          std::pair{kGeneric, c.generic}}) {
      // The FEN alone would not tell the three runs apart, so the trace adds the numeric value of
      // the detail level.
      SCOPED_TRACE(std::string(c.fen) + " at detail " + std::to_string(static_cast<int>(detail)));
      try {
        Board board;
        board.ParseFen(c.fen, nullptr, nullptr, detail);
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        // The FEN goes in untrimmed, which is right only while no row of this table ends in white
        // space.
        EXPECT_EQ(std::string(e.what()), Expand(expected, c.fen));
      }
    }
  }
}

TEST(ParseFen, FenTextRoundTripsEveryPerftPosition) {
  for (const char* file : {"tricky.perft", "chess960.perft"}) {
    const std::vector<PerftCase> cases = ReadSharedPerft(file);
    // An empty list would let the loop pass without checking a single position, so the test stops
    // here instead.
    ASSERT_FALSE(cases.empty()) << file;
    for (const PerftCase& c : cases) {
      SCOPED_TRACE(c.fen);
      const Board board = BoardFromFen(c.fen);
      // 3 and 9 are the half-move count and the move number to be written. The board does not keep
      // them (ParseFen hands them out through pointers), so they have no part in the comparison.
      const Board again = BoardFromFen(board.Fen(3, 9));
      EXPECT_EQ(again, board);
      EXPECT_EQ(again.castling_rook_files(), board.castling_rook_files());
      Board twice = board;
      // Swapping the view twice must give back the same board, including the castling rights and
      // the en-passant marker.
      twice.SwapSides();
      twice.SwapSides();
      EXPECT_EQ(twice, board);
    }
  }
  EXPECT_EQ(kStartposBoard.Fen(0, 1), kStartposFen);
}

TEST(PlayMove, DoubleStepSetsMarkerOnlyBesideAnEnemyPawn) {
  Board board = kStartposBoard;
  // PlayMove returns true for the pawn moves and captures played in these tests and false for the
  // castling and the quiet rook move, the distinction a fifty-move count needs.
  EXPECT_TRUE(board.PlayMove(Move::FromText("e2e4", false)));
  EXPECT_EQ(board.en_passant(), 0u);
  board.SwapSides();
  for (const Move m : board.LegalMoves()) EXPECT_NE(m.from().rank(), 4);

  board = BoardFromFen("rnbqkbnr/ppp1pppp/8/8/3p4/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  board.PlayMove(Move::FromText("e2e4", false));
  // The marker is a bit on the mover's first rank in the file of the pawn that moved, not the
  // square it passed over (e3, which would be 20). It is set here because black's d4 pawn stands
  // beside e4. After SwapSides the same marker is on the eighth rank: 4 + 56 = 60.
  EXPECT_EQ(board.en_passant(), SquareBit(4));  // rank 1, file e
  board.SwapSides();
  EXPECT_EQ(board.en_passant(), SquareBit(60));  // rank 8 in black's view
  const Move capture = Move::FromText("d4e3", true);
  // The move holds mirrored ranks, each rank r becoming 9 - r: d4 turns into d5 and e3 into e6.
  // ToUciText prints these stored squares without turning them back.
  EXPECT_EQ(capture.ToUciText(), "d5e6");
  EXPECT_TRUE(HasMove(board, "d4e3"));
  EXPECT_TRUE(board.PlayMove(capture));
  // The captured pawn is not on the destination square e6 (44) but behind it, so clearing the
  // destination alone would leave it standing. Both the side's bitboard and the pawn bitboard must
  // lose the bit.
  EXPECT_EQ(board.theirs() & SquareBit(36), 0u);  // white's e4 pawn, e5 in this view
  EXPECT_EQ(board.pawns() & SquareBit(36), 0u);
}

TEST(PlayMove, Castling) {
  const Board start = BoardFromFen("rnbqkbnr/pppppppp/8/8/8/5N2/PPPPBPPP/RNBQK2R w KQkq - 0 1");
  // Both spellings, king takes rook and king to g1, must give the same result. Neither counts as a
  // capture, although the first one ends on an occupied square, hence the false return.
  for (const char* text : {"e1h1", "e1g1"}) {
    SCOPED_TRACE(text);
    Board board = start;
    EXPECT_FALSE(board.PlayMove(Move::FromText(text, false)));
    EXPECT_EQ(int(board.our_king()), 6);
    EXPECT_TRUE(Contains(board.rooks(), 5) && Contains(board.ours(), 5));
    EXPECT_FALSE(Contains(board.occupied(), 7));
    EXPECT_EQ(board.castling_rights(), Board::kTheyKingside | Board::kTheyQueenside);
  }
  // Chess960: the king on b1 castles queen side with the rook on a1.
  Board board = BoardFromFen("4k3/8/8/8/8/8/8/RK6 w A -");
  EXPECT_TRUE(HasMove(board, "b1a1"));
  board.PlayMove(Move::FromText("b1a1", false));
  // The king lands on c1 (2) and the rook on d1 (3), wherever they started, so here both move to
  // the right and the rook passes the king. Comparing ours() with exactly these two bits also
  // proves that a1 and b1 are empty.
  EXPECT_EQ(int(board.our_king()), 2);
  EXPECT_EQ(board.ours(), SquareBit(2) | SquareBit(3));
  EXPECT_EQ(board.rooks(), SquareBit(3) | 0);
}

TEST(PlayMove, RightsFallWithRookSquares) {
  // A knight capturing on h8 clears their king-side right.
  Board board = BoardFromFen("rnbqkb1r/pppppppp/6N1/8/8/8/PPPPPPPP/RNBQKB1R w KQkq - 0 1");
  // A right has to fall when its rook is captured at home, not only when its owner moves. If it
  // stayed, black could later castle with a rook that is gone. White's own rights are untouched.
  EXPECT_TRUE(board.PlayMove(Move::FromText("g6h8", false)));
  EXPECT_EQ(board.castling_rights(), 15 & ~Board::kTheyKingside);
  // Moving the a1 rook clears our queen-side right.
  board = BoardFromFen("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
  // Only the right tied to the a1 rook goes; the h1 rook and the king have not moved, so the
  // king-side right stays.
  EXPECT_FALSE(board.PlayMove(Move::FromText("a1a2", false)));
  EXPECT_EQ(board.castling_rights(), 15 & ~Board::kWeQueenside);
}

TEST(PlayMove, KnightPromotionLeavesNoSliderBit) {
  Board board = BoardFromFen("8/4P3/8/8/8/8/k7/4K3 w - - 0 1");
  EXPECT_TRUE(board.PlayMove(Move::FromText("e7e8n", false)));
  // The new knight must appear on e8 (60) in the knight set only: a bit left in a slider or pawn
  // set would give the square attacks that a knight does not have.
  EXPECT_FALSE(Contains(board.rooks_and_queens() | board.bishops_and_queens() | board.pawns(), 60));
  EXPECT_TRUE(Contains(board.knights() & board.ours(), 60));
  // The first promotion changed the board in place, so the position is read again before the queen
  // promotion is tried.
  board = BoardFromFen("8/4P3/8/8/8/8/k7/4K3 w - - 0 1");
  board.PlayMove(Move::FromText("e7e8q", false));
  EXPECT_TRUE(Contains(board.queens(), 60));
}

// The question is whether some mate can be reached, not whether it can be forced: two knights
// against a bare king count as enough, and so does a bishop against a knight. A single minor piece
// is not enough, nor are bishops that all stand on one colour. A pawn, rook or queen settles it at
// once.
TEST(HasMaterialToMate, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"4k3/8/8/8/8/8/8/4K3 w - -", false},    {"4k3/8/8/8/8/8/8/3NK3 w - -", false},
      {"4k3/8/8/8/8/8/8/2N1K1N1 w - -", true}, {"4k3/8/8/8/8/8/8/2B1K3 w - -", false},
      {"4kb2/8/8/8/8/8/8/2B1K3 w - -", false},  // both bishops on dark squares
      {"2b1k3/8/8/8/8/8/8/2B1K3 w - -", true},  // opposite colours
      {"4k3/8/8/8/8/8/8/2BBK3 w - -", true},   {"4k3/8/8/8/8/8/8/R3K3 w - -", true},
      {"4k3/8/8/8/8/8/4P3/4K3 w - -", true},   {"4k3/8/8/8/8/8/8/3QK3 w - -", true},
      {"4kn2/8/8/8/8/8/8/2B1K3 w - -", true},
  };
  for (const auto& [fen, expected] : cases) {
    SCOPED_TRACE(fen);
    EXPECT_EQ(BoardFromFen(fen).HasMaterialToMate(), expected);
  }
}

// The fixed values catch any change to the mixing. An empty list gives 0, yet a list holding a
// single 0 does not, so zero words still count.
TEST(HashWordList, Examples) {
  const std::pair<std::vector<std::uint64_t>, std::uint64_t> cases[] = {
      {{}, 0},
      {{0}, 0xd2880490db6b617fULL},
      {{1}, 0xcd58dc83d71bbb70ULL},
      {{1, 2}, 0x9cefd00e589a5b4dULL},
  };
  for (const auto& [words, hash] : cases) EXPECT_EQ(HashWordList(words), hash);
  // Order matters: the same words in another order must give another hash.
  EXPECT_NE(HashWordList({1, 2}), HashWordList({2, 1}));
  // This is the value expected for the list {1} above, so a one-word list hashes like combining
  // that word with a seed of 0.
  EXPECT_EQ(HashCombine(0, 1), 0xcd58dc83d71bbb70ULL);
}

}  // namespace
}  // namespace vantal
