/*
 * Checks the legal move generator, perft counts, FEN reading and the sliding attack tables against
 * independent answers. Positions come from literal FEN texts and from shared perft files. The
 * generator is compared with a slower path that filters pseudo-legal moves, and the attack tables
 * with a plain ray walk. Moves are written in the view of the side to move, with castling as the
 * king taking its own rook.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "chess/attacks.h"
#include "chess/board.h"
#include "chess/magics.h"
#include "chess/perft.h"
#include "common/board_util.h"
#include "perft_files.h"
#include "utils/cpu_features.h"
#include "utils/exception.h"

namespace vantal {
namespace {

// Keeps the order of the list, so comparing two results also compares the order in which the moves
// were generated.
std::vector<std::string> Texts(const MoveList& moves) {
  std::vector<std::string> texts;
  for (const Move m : moves) texts.push_back(m.ToUciText());
  return texts;
}

bool Has(const Board& board, const std::string& text) {
  const auto texts = Texts(board.LegalMoves());
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The reference path: pseudo-legal moves through the legality filter.
MoveList ReferenceLegalMoves(const Board& board) {
  // Pins and checks depend on the position alone, so one computation serves the filter for all of
  // its moves.
  const PinCheckInfo info = board.ComputePinsAndChecks();
  MoveList legal;
  for (const Move m : board.PseudoLegalMoves()) {
    // Filtering keeps the pseudo-legal order, which CompareWithReference relies on when it
    // compares the lists move for move.
    if (board.LeavesKingSafe(m, info)) legal.push_back(m);
  }
  return legal;
}

TEST(LegalMoves, StartPositionOrder) {
  // The order is part of the expectation: knight moves first, then pawns from file a to h, the
  // single step before the double.
  EXPECT_EQ(Texts(kStartposBoard.LegalMoves()),
            (std::vector<std::string>{"b1a3", "b1c3", "g1f3", "g1h3", "a2a3", "a2a4", "b2b3",
                                      "b2b4", "c2c3", "c2c4", "d2d3", "d2d4", "e2e3", "e2e4",
                                      "f2f3", "f2f4", "g2g3", "g2g4", "h2h3", "h2h4"}));
}

struct MoveCase {
  const char* fen;
  const char* move;
  bool legal;
};

TEST(LegalMoves, CastlingAndSpecialMoves) {
  // In the row with rook a1 and king c1, castling puts the king back on c1 and the rook on d1,
  // which opens the a1 rook's line to the king. In the first en passant row both pawns leave the
  // fifth rank at once, so the rook on h5 reaches the king on a5 although neither pawn is pinned
  // alone.
  const MoveCase cases[] = {
      {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq -", "e1a1", true},
      {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq -", "e1h1", true},
      {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq -", "e1c1", false},
      {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq -", "e1g1", false},
      {"4k3/8/8/8/4r3/8/8/R3K2R w KQ -", "e1a1", false},  // in check
      {"4k3/8/8/8/4r3/8/8/R3K2R w KQ -", "e1h1", false},
      {"4k3/8/8/8/5r2/8/8/R3K2R w KQ -", "e1h1", false},  // crosses f1
      {"4k3/8/8/8/5r2/8/8/R3K2R w KQ -", "e1a1", true},
      {"4k3/8/8/8/6r1/8/8/R3K2R w KQ -", "e1h1", false},  // lands on g1
      {"4k3/8/8/8/2r5/8/8/R3K2R w KQ -", "e1a1", false},  // lands on c1
      {"4k3/8/8/8/1r6/8/8/R3K2R w KQ -", "e1a1", true},   // b1 attacked only
      {"4k3/8/8/8/8/8/8/RK6 w A -", "b1a1", true},        // Chess960, king on b1
      {"4k3/8/8/8/8/8/8/RK1N4 w A -", "b1a1", false},     // d1 must be empty
      {"4k3/8/8/8/8/8/8/RKN5 w A -", "b1a1", false},      // c1 must be empty
      {"3rk3/8/8/8/8/8/8/RK6 w A -", "b1a1", true},       // d1 attacked: only the rook goes there
      {"1r2k3/8/8/8/8/8/8/RK6 w A -", "b1a1", false},     // b1 attacked: in check
      {"4k3/8/8/8/8/8/8/rRK5 w B -", "c1b1", false},      // the rook shielded the king on c1
      {"8/8/8/K1pP3r/8/8/8/7k w - c6", "d5c6", false},    // en passant along a pinned rank
      {"8/8/8/K2Pp2r/8/8/8/7k w - e6", "d5e6", false},
      {"8/8/8/3Pp3/8/8/8/K6k w - e6", "d5e6", true},
      {"k7/4r3/8/8/1b6/8/3B4/4K3 w - -", "d2e3", false},  // a pinned piece never blocks
      {"k7/4r3/8/8/8/8/3B4/4K3 w - -", "d2e3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fen << " " << c.move);
    const Board board = BoardFromFen(c.fen);
    EXPECT_EQ(Has(board, c.move), c.legal);
  }
}

TEST(LegalMoves, DoubleCheckAllowsOnlyKingMoves) {
  // The rook on e4 and the knight on d3 both give check. Rook a4 could take the rook on e4, but
  // the knight's check would remain, so the capture must not be listed.
  const Board board = BoardFromFen("4k3/8/8/8/R3r3/3n4/8/4K3 w - -");
  const MoveList moves = board.LegalMoves();
  ASSERT_FALSE(moves.empty());
  for (const Move m : moves) EXPECT_EQ(m.from(), board.our_king()) << m.ToUciText();
  EXPECT_TRUE(board.ComputePinsAndChecks().double_check);
}

TEST(LegalMoves, MarkerWithoutCapturerGivesNoEnPassant) {
  const Board board = BoardFromFen("4k3/8/8/3p4/8/8/8/4K3 w - d6");
  // The king's five steps from e1 are all there is; the marker adds no move without a pawn beside
  // d5.
  EXPECT_EQ(board.LegalMoves().size(), 5u);
  // The marker is kept on d8, square 59, and not on the d6 named in the FEN.
  EXPECT_EQ(board.en_passant(), SquareBit(59));
}

TEST(LegalMoves, LongestListIsComplete) {
  const Board board = BoardFromFen("R6R/3Q4/1Q4Q1/4Q3/2Q4Q/Q4Q2/pp1Q4/kBNN1KB1 w - - 0 1");
  // List, bulk count and reference path must each reach 218, so the list needs room for at least
  // that many moves.
  EXPECT_EQ(board.LegalMoves().size(), 218u);
  EXPECT_EQ(board.CountLegalMoves(), 218);
  EXPECT_EQ(ReferenceLegalMoves(board).size(), 218u);
}

TEST(LegalMoves, ParseLegalMoveTakesTheKingsTwoSquareMoveAsCastling) {
  const Board board = BoardFromFen("r3k2r/8/8/8/8/8/8/R3K2R w KQkq -");
  EXPECT_EQ(board.ParseLegalMove("e1g1").ToUciText(), "e1h1");
  EXPECT_EQ(board.ParseLegalMove("e1c1").ToUciText(), "e1a1");
  EXPECT_EQ(board.ParseLegalMove("e1h1").ToUciText(), "e1h1");
  EXPECT_THROW(board.ParseLegalMove("e1e3"), Exception);
  try {
    board.ParseLegalMove("e9e4");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Bad move: e9e4");
  }
  try {
    // The text is well formed, so it passes the reader and fails at the search among the legal
    // moves, which gives a different message from the one above.
    board.ParseLegalMove("a1a8q");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Illegal move: a1a8q");
  }
  // Without the right (or the rook) e1g1 is no move at all.
  EXPECT_THROW(BoardFromFen("r3k2r/8/8/8/8/8/8/R3K2R w Qkq -").ParseLegalMove("e1g1"), Exception);
  // In black's view the text is mirrored.
  const Board black = BoardFromFen("r3k2r/8/8/8/8/8/8/R3K2R b KQkq -");
  // Flipped to black's view, e8g8 reads as e1g1 and becomes e1h1, the king taking its rook.
  EXPECT_EQ(black.ParseLegalMove("e8g8").ToUciText(), "e1h1");
}

// Walks the tree below each position and compares, at every node, the engine's
// generator with the reference path move for move, and the bulk count.
void CompareWithReference(const Board& board, int depth) {
  const MoveList fast = board.LegalMoves();
  const MoveList reference = ReferenceLegalMoves(board);
  // A failed ASSERT leaves just this call; the callers go on with their remaining moves.
  ASSERT_EQ(Texts(fast), Texts(reference)) << board.Fen();
  ASSERT_EQ(board.CountLegalMoves(), static_cast<int>(fast.size())) << board.Fen();
  // The comparison comes before this test, so depth 3 checks the position itself and those one and
  // two moves below it.
  if (depth <= 1) return;
  for (const Move m : fast) {
    Board next = board;
    next.PlayMove(m);
    // PlayMove leaves the board in the mover's view. Without the swap, the next level would
    // generate moves for the same side again.
    next.SwapSides();
    CompareWithReference(next, depth - 1);
  }
}

TEST(LegalMoves, EngineGeneratorMatchesReferenceFilter) {
  for (const PerftCase& c : ReadSharedPerft("tricky.perft")) {
    SCOPED_TRACE(c.id);
    CompareWithReference(BoardFromFen(c.fen), 3);
  }
  const auto chess960 = ReadSharedPerft("chess960.perft");
  // Takes a sample of every 24th position: 0, 24, 48 and so on.
  for (std::size_t i = 0; i < chess960.size(); i += 24) {
    SCOPED_TRACE(chess960[i].id);
    CompareWithReference(BoardFromFen(chess960[i].fen), 3);
  }
}

void ExpectPerft(const std::vector<PerftCase>& cases, int max_depth) {
  for (const PerftCase& c : cases) {
    SCOPED_TRACE(c.id);
    int depth = 0;
    // Keeps the last listed depth within the limit, which is the deepest one when the depths
    // ascend: 1 to 5 with a limit of 3 gives 3.
    for (const auto& [d, n] : c.expected) depth = d <= max_depth ? d : depth;
    const auto counts = PerftAllDepths(BoardFromFen(c.fen), depth);
    for (const auto& [d, n] : c.expected) {
      if (d <= depth) {
        // The counts start at depth 1, so depth d sits at index d - 1.
        EXPECT_EQ(counts[d - 1], n) << "depth " << d;
      }
    }
  }
}

TEST(Perft, TrickyPositions) { ExpectPerft(ReadSharedPerft("tricky.perft"), 99); }

// Counts listed beyond depth 3 are passed over here; DeeperPositions takes the first three
// positions on to depth 5.
TEST(Perft, Chess960Positions) { ExpectPerft(ReadSharedPerft("chess960.perft"), 3); }

TEST(Perft, DeeperPositions) {
  EXPECT_EQ(Perft(kStartposBoard, 5), 4865609u);
  EXPECT_EQ(
      Perft(BoardFromFen("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq -"), 4),
      4085603u);
  auto chess960 = ReadSharedPerft("chess960.perft");
  chess960.resize(3);
  ExpectPerft(chess960, 5);
  // Depth 0 counts the position itself as one leaf.
  EXPECT_EQ(Perft(kStartposBoard, 0), 1u);
}

// Damaged FEN texts either are refused with a "Bad fen string" text or give a
// board that the generator handles like any other (checked under the
// sanitizers, where an out-of-range write or read would stop the test).
TEST(ParseFen, DamagedTextIsRefusedOrSafe) {
  std::vector<std::string> fens;
  for (const PerftCase& c : ReadSharedPerft("tricky.perft")) fens.push_back(c.fen);
  const auto chess960 = ReadSharedPerft("chess960.perft");
  for (std::size_t i = 0; i < chess960.size(); i += 40) fens.push_back(chess960[i].fen);
  const std::string alphabet = "KQRBNPkqrbnp12345678/ -abcdefghwxAH09";
  // The fixed seed gives the same damaged texts on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string fen = fens[rng() % fens.size()];
    // Makes one to three edits, each replacing, inserting or deleting one character.
    for (int edits = 1 + rng() % 3; edits > 0; --edits) {
      const std::size_t at = rng() % fen.size();
      switch (rng() % 3) {
        case 0:
          fen[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          fen = fen.substr(0, at) + alphabet[rng() % alphabet.size()] + fen.substr(at);
          break;
        default:
          fen.erase(at, 1);
          break;
      }
      // An edit can delete the last character, and the next one would then take rng() modulo a
      // size of 0.
      if (fen.empty()) fen.push_back('x');
    }
    Board board;
    try {
      board.ParseFen(fen);
    } catch (const Exception& e) {
      // rfind with position 0 matches at the start only, so this demands the prefix; what follows
      // it is free.
      ASSERT_EQ(std::string(e.what()).rfind("Bad fen string", 0), 0u) << fen;
      continue;
    }
    ++accepted;
    SCOPED_TRACE(fen);
    // An accepted text may describe an odd position, so both generators must still agree on it and
    // on the positions after each move.
    CompareWithReference(board, 2);
    Board again;
    // The board's own text must read back as an equal board, though it may differ from the damaged
    // text that was accepted.
    again.ParseFen(board.Fen());
    EXPECT_EQ(again, board);
  }
  // Guards against a reader that refuses nearly everything, which would leave the checks above
  // almost unused.
  EXPECT_GT(accepted, 100);
}

TEST(AttackTables, FactorsFitAndClashesAreRefused) {
  InitAttackTables();  // again: does nothing
  // Together the tables hold over 107000 attack entries, so they live on the heap and not on the
  // test's stack.
  auto tables = std::make_unique<MagicAttackTables>();
  std::array<std::uint64_t, 64> zero{};
  try {
    // A zero factor sends every occupancy of a square to the same index, where occupancies with
    // different attacks clash.
    FillMagicAttackTables(*tables, zero.data(), zero.data());
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid magic number!");
  }
  // Fills the same object that the refused call may have partly written, so a fill must not depend
  // on what the tables held before.
  FillMagicAttackTables(*tables, kRookMagics.data(), kBishopMagics.data());
  EXPECT_EQ(tables->rook[0].magic, 0x88000102088c001ULL);
  EXPECT_EQ(tables->rook[1].magic, 0x10c0200040001000ULL);
  EXPECT_EQ(tables->bishop[0].magic, 0x8201802242020ULL);
  EXPECT_EQ(tables->bishop[1].magic, 0x21040424806220ULL);
  // The squares share one array. The last rook slice has 4096 entries and must end exactly at
  // entry 102400; the last bishop slice has 64 and must end at 5248.
  EXPECT_EQ(tables->rook[63].attacks + 4096, tables->rook_attacks.data() + 102400);
  EXPECT_EQ(tables->bishop[63].attacks + 64, tables->bishop_attacks.data() + 5248);
}

// Both forms of the sliding tables, and the form the engine built, agree
// with a ray walk.
TEST(AttackTables, EveryFormAgreesWithARayWalk) {
  EXPECT_EQ(g_slider_indexing, PreferredSliderIndexing());
  auto magic = std::make_unique<MagicAttackTables>();
  FillMagicAttackTables(*magic, kRookMagics.data(), kBishopMagics.data());
  auto pext = std::make_unique<MagicAttackTables>();
  FillPextAttackTables(*pext);
  EXPECT_EQ(pext->rook[63].attacks + 4096, pext->rook_attacks.data() + 102400);
  EXPECT_EQ(pext->bishop[63].attacks + 64, pext->bishop_attacks.data() + 5248);
  // PEXT itself runs only where the processor has it.
  const bool can_pext = ProcessorFeatures().bmi2;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Combining two draws with AND leaves about a quarter of the squares occupied, so rays have
    // varied lengths instead of stopping at once.
    const SquareSet occupancy = rng() & rng();
    const int s = static_cast<int>(rng() % 64);
    const SquareSet rook = attacks_detail::SlidingTargets(s, occupancy, kRookDirections);
    const SquareSet bishop = attacks_detail::SlidingTargets(s, occupancy, kBishopDirections);
    ASSERT_EQ(MagicLookup(magic->rook[s], occupancy), rook);
    ASSERT_EQ(MagicLookup(magic->bishop[s], occupancy), bishop);
    // Filling the PEXT tables above needs no such processor, so their layout is checked everywhere
    // and just the lookup is conditional.
    if (can_pext) {
      ASSERT_EQ(PextLookup(pext->rook[s], occupancy), rook);
      ASSERT_EQ(PextLookup(pext->bishop[s], occupancy), bishop);
    }
    // These go through the form chosen at start-up, whichever it is.
    ASSERT_EQ(RookAttacks(s, occupancy), rook);
    ASSERT_EQ(BishopAttacks(s, occupancy), bishop);
  }
}

TEST(IsAttacked, PawnsOnlyAttackForwardAndMarkerNeverAttacks) {
  // Black pawn d5 attacks c4 and e4 (white's view), nothing behind it.
  const Board board = BoardFromFen("4k3/8/8/3p4/8/8/8/4K3 w - d6");
  EXPECT_TRUE(board.IsAttacked(Square::FromFileRank(2, 3)));
  EXPECT_TRUE(board.IsAttacked(Square::FromFileRank(4, 3)));
  EXPECT_FALSE(board.IsAttacked(Square::FromFileRank(2, 5)));
  // A pawn standing on d8 would attack c7, so reading the marker as a real pawn would make this
  // true.
  EXPECT_FALSE(board.IsAttacked(Square::FromFileRank(2, 6)));  // beside the marker d8
  EXPECT_TRUE(board.IsAttacked(Square::FromFileRank(4, 7)));   // their king's own square
}

}  // namespace
}  // namespace vantal
