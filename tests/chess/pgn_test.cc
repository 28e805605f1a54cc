/*
 * Checks how opening books in PGN become lists of moves, from single words up to whole files. One
 * table hands words and boards to SanToMove and compares the move or the error text. Two more
 * write books, plain or gzip, into a scratch folder, feed them to PgnOpeningReader and compare its
 * openings with the expected start FENs and moves. The last also shows that a refused file changes
 * nothing in a reader that already holds openings.
 */
#include "chess/pgn.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "chess/attacks.h"
#include "common/board_util.h"
#include "common/test_util.h"

namespace vantal {
namespace {

constexpr char kIllegal[] = "Opening book move seems illegal.";
constexpr char kAmbiguous[] = "Opening book move seems ambiguous.";
constexpr char kStart[] = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

class PgnTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once per suite, and PgnFileTest inherits it, so the tables are set up
  // before the first test of either suite, whichever is run alone.
  static void SetUpTestSuite() { InitAttackTables(); }
};

// The moves of an opening as UCI texts (white's view).
std::string MovesText(const Opening& opening) {
  // Moves of an opening are printed as stored, with no mirroring for black: the expected texts
  // hold e7e5, not e2e4. No moves give an empty text.
  std::string text;
  for (const Move move : opening.moves) {
    if (!text.empty()) text += ' ';
    text += move.ToUciText();
  }
  return text;
}

struct SanCase {
  const char* fen;
  const char* word;
  const char* expected;  // the move from white's view, or the error text
};

TEST_F(PgnTest, SanWordsNameTheirLegalMove) {
  // Castling is expected as the king moving onto its own rook's square, so O-O is e1h1 and not
  // e1g1; Kg1 is refused as a way to castle. Check marks are not verified: Nf3+ from the start
  // position gives no check and still names g1f3.
  const SanCase cases[] = {
      {kStart, "e4", "e2e4"},
      {kStart, "Nf3+", "g1f3"},
      {kStart, "Nf3!?", "g1f3"},
      {kStart, "Ng1f3", "g1f3"},  // a full from-square
      {"rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1", "e5", "e7e5"},
      {"rnbqkbnr/ppp1pppp/8/3p4/4P3/8/PPPP1PPP/RNBQKBNR w KQkq d6 0 2", "exd5", "e4d5"},
      {"4k3/8/8/8/8/8/8/1N2KN2 w - - 0 1", "Nbd2", "b1d2"},
      {"4k3/8/8/8/8/8/8/1N2KN2 w - - 0 1", "Nfd2", "f1d2"},
      {"k7/8/8/8/8/4R3/8/4RK2 w - - 0 1", "R1e2", "e1e2"},
      {"k7/8/8/8/8/4R3/8/4RK2 w - - 0 1", "R3e2", "e3e2"},
      {"k7/4P3/8/8/8/8/8/4K3 w - - 0 1", "e8=Q+", "e7e8q"},
      {"k7/4P3/8/8/8/8/8/4K3 w - - 0 1", "e8=N", "e7e8n"},
      {"4k3/8/8/8/8/8/8/4K2R w K - 0 1", "O-O", "e1h1"},
      {"r3k3/8/8/8/8/8/8/4K3 b q - 0 1", "O-O-O+", "e8a8"},
      {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "exd6", "e5d6"},  // en passant
      // Errors.
      {kStart, "Nd2", kIllegal},
      {kStart, "e5", kIllegal},
      {kStart, "0-0", kIllegal},
      {kStart, "Z9", kIllegal},
      {kStart, "e9", kIllegal},
      {"k7/4P3/8/8/8/8/8/4K3 w - - 0 1", "e8Q", kIllegal},  // promotion without '='
      {"4k3/8/8/8/8/8/8/1N2KN2 w - - 0 1", "Nd2", kAmbiguous},
      {"k7/8/8/8/8/4R3/8/4RK2 w - - 0 1", "Re2", kAmbiguous},
      // Castling and full from-squares are checked like every other move.
      {"4k3/8/8/8/8/8/8/4K2R w - - 0 1", "O-O", kIllegal},   // no right
      {"4k3/8/8/8/8/8/8/4KB1R w K - 0 1", "O-O", kIllegal},  // blocked
      {"4k3/8/8/8/8/8/8/4K2R w K - 0 1", "O-O-O", kIllegal},
      {"4k3/8/8/8/8/8/8/4K2R w K - 0 1", "Kg1", kIllegal},
      {kStart, "Ng1e2", kIllegal},  // a pawn stands there
      {kStart, "Bg1f3", kIllegal},  // a knight, not a bishop, stands on g1
      {kStart, "Nb1b3", kIllegal},  // not a knight's move
  };
  for (const SanCase& c : cases) {
    SCOPED_TRACE(std::string(c.fen) + " " + c.word);
    const Board board = BoardFromFen(c.fen);
    // Stays empty when SanToMove throws, since the assignment is then never reached.
    std::string result;
    const std::string error = ErrorOf([&] {
      const Move move = SanToMove(c.word, board);
      // A flipped board gives the move from black's side, so it is mirrored before the comparison:
      // for black's e5, e2e4 becomes e7e5.
      result = (board.flipped() ? move.Mirrored() : move).ToUciText();
    });
    // One comparison serves both kinds of row: a move where an error is expected fails, and so
    // does an error where a move is expected.
    EXPECT_EQ(error == kNoException ? result : error, c.expected);
  }
}

// GoogleTest builds a new fixture for each test, so each test has its own dir_. Within a test,
// writing a name again replaces the earlier book.
class PgnFileTest : public PgnTest {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ / name;
    WriteFile(path, text);
    return path;
  }
  std::string WriteGzip(const std::string& name, const std::string& text) {
    const std::string path = dir_ / name;
    gzFile file = gzopen(path.c_str(), "wb");
    gzwrite(file, text.data(), static_cast<unsigned>(text.size()));
    // Closing writes out the buffered data and the gzip trailer, so it has to come before the path
    // is handed to a reader.
    gzclose(file);
    return path;
  }
  ScratchDir dir_;
};

struct BookCase {
  const char* name;
  std::string text;
  std::vector<std::pair<std::string, std::string>> openings;  // start FEN, moves
};

TEST_F(PgnFileTest, BooksGiveOneOpeningPerGame) {
  const std::string long_comment(5000, 'x');
  // Some rows depend on earlier moves having been played on the board. In the castling row, Rf1f2
  // is legal only because O-O put the h1 rook on f1. In the comments row, the d4 after the
  // semicolon must vanish, while e5 after the nested braces must be read.
  const BookCase cases[] = {
      {"one game without tags", "1. e4 e5 2. Nf3 Nc6 *\n", {{kStart, "e2e4 e7e5 g1f3 b8c6"}}},
      {"tags, results and move numbers",
       "[Event \"a\"]\n[White \"b\"]\n\n1.e4 e5 2.Nf3 1-0\n\n[Event \"c\"]\n\n1. d4 0-1\n",
       {{kStart, "e2e4 e7e5 g1f3"}, {kStart, "d2d4"}}},
      {"a FEN tag in any case, black to move",
       "[fen \"4k3/8/8/8/8/8/4P3/4K3 b - - 0 1\"]\n\nKd7 2. e4\n",
       {{"4k3/8/8/8/8/8/4P3/4K3 b - - 0 1", "e8d7 e2e4"}}},
      {"tags right after move text",
       "1. e4\n[Event \"b\"]\n1. d4\n",
       {{kStart, "e2e4"}, {kStart, "d2d4"}}},
      {"comments in braces and after ;",
       "1. e4 {best {by test}} e5 ; 2. d4\n{a comment\nover lines} 2. Nf3 {x} Nc6 {y}\n",
       {{kStart, "e2e4 e7e5 g1f3 b8c6"}}},
      {"a comment-only line stores an opening without moves",
       "{nothing}\n\n1. e4\n",
       {{kStart, ""}, {kStart, "e2e4"}}},
      {"a line longer than the read buffer",
       "1. e4 {" + long_comment + "} e5\n",
       {{kStart, "e2e4 e7e5"}}},
      {"carriage returns",
       "[Event \"a\"]\r\n\r\n1. e4 e5\r\n\r\n1. c4\r\n",
       {{kStart, "e2e4 e7e5"}, {kStart, "c2c4"}}},
      {"castling on both sides",
       "[FEN \"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1\"]\n\n1. O-O O-O-O 2. Rf1f2\n",
       {{"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "e1h1 e8a8 f1f2"}}},
      {"a last line without a line end", "1. e4 e5", {{kStart, "e2e4 e7e5"}}},
      // The FEN of a game that has only tags is not taken over by the next.
      {"a game of tags only",
       "[FEN \"4k3/8/8/8/8/8/4P3/4K3 w - - 0 1\"]\n\n[Event \"next\"]\n\n1. e4\n",
       {{kStart, "e2e4"}}},
      // A brace left open ends with the game: the next game's moves are read.
      {"an unclosed comment",
       "1. e4 {never closed\n\n[Event \"next\"]\n\n1. d4\n",
       {{kStart, "e2e4"}, {kStart, "d2d4"}}},
      {"empty file", "", {}},
  };
  for (const BookCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool gzip : {false, true}) {
      // AddFile appends to what the reader holds, so each round needs a new one.
      PgnOpeningReader reader;
      reader.AddFile(gzip ? WriteGzip("book.pgn.gz", c.text) : Write("book.pgn", c.text));
      std::vector<std::pair<std::string, std::string>> got;
      for (const Opening& opening : reader.openings()) {
        got.emplace_back(opening.start_fen, MovesText(opening));
      }
      // Whole lists are compared, so a surplus, missing or reordered opening fails too.
      EXPECT_EQ(got, c.openings) << (gzip ? "gzip" : "plain");
    }
  }
}

TEST_F(PgnFileTest, BadBooksAreRefusedAndLeaveNothing) {
  // Two games; the counts of 2 and 3 below rest on this.
  const std::string good = "1. e4 e5\n\n1. d4 d5\n\n";
  std::string many;
  for (int i = 0; i < 300; ++i) many += good;
  const std::string gzip = ReadFile(WriteGzip("whole.pgn.gz", many));
  std::string damaged = gzip;
  // Changes two neighbouring bytes but not the length, so this damage differs from the truncated
  // row's.
  damaged[damaged.size() / 2] ^= 0x55;
  damaged[damaged.size() / 2 + 1] ^= 0x55;

  // The books are all written while this table is built, before the loop starts, so each needs its
  // own name. The illegal-move row puts two good games ahead of the bad one: without a rollback
  // the reader would hold four openings or more.
  const struct {
    const char* name;
    std::string path;
    const char* error;
  } cases[] = {
      {"missing", dir_ / "missing.pgn", "Opening book file not found."},
      {"a folder", dir_.path(), "Error reading opening book file."},
      {"illegal move", Write("a.pgn", good + "1. e4 e5 2. Ke3\n"), kIllegal},
      {"three dots after a move number", Write("b.pgn", "1. e4 {c} 1... e5\n"), kIllegal},
      {"ambiguous move", Write("c.pgn", "[FEN \"4k3/8/8/8/8/8/8/1N2KN2 w - - 0 1\"]\n\n1. Nd2\n"),
       kAmbiguous},
      {"bad FEN tag", Write("d.pgn", "[FEN \"8/8/8 w - - 0 1\"]\n\n1. e4\n"), "Bad fen string"},
      {"truncated gzip", Write("e.pgn.gz", gzip.substr(0, gzip.size() / 2)),
       "Opening book file is damaged or truncated."},
      {"damaged gzip", Write("f.pgn.gz", damaged), "Opening book file is damaged or truncated."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PgnOpeningReader reader;
    reader.AddFile(Write("first.pgn", good));
    const std::string error = ErrorOf([&] { reader.AddFile(c.path); });
    // Only the beginning has to match, which leaves room for details after the expected text; the
    // full error is printed on failure.
    EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error) << error;
    // The openings of the refused file are gone; the earlier ones stay.
    EXPECT_EQ(reader.openings().size(), 2u);
    reader.AddFile(Write("again.pgn", "1. c4\n"));
    // Stops the test here on a wrong count, because back() needs an opening to return.
    ASSERT_EQ(reader.openings().size(), 3u);
    EXPECT_EQ(MovesText(reader.openings().back()), "c2c4");
    // The ambiguous-move row sets a FEN tag before it fails; that position must not become the
    // start of the next file's game.
    EXPECT_EQ(reader.openings().back().start_fen, kStart);
  }
}

}  // namespace
}  // namespace vantal
