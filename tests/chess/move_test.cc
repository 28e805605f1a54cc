/*
 * Checks the text form of squares and moves, and the way moves turn into policy indices. Squares
 * count from a1 = 0 along the ranks to h8 = 63, and a move packs its promotion, from square and to
 * square into one 16-bit value. Black's moves are held with the ranks flipped, so the texts read
 * for black come out as the mover sees them. The policy tests build on this text form to name
 * table entries and the moves looked up in them.
 */
#include "chess/move.h"

#include <gtest/gtest.h>

#include <set>

#include "chess/bitboard.h"
#include "chess/policy.h"
#include "utils/exception.h"

namespace vantal {
namespace {

TEST(Square, TextIsFileLetterThenRankDigit) {
  EXPECT_EQ(Square(0).ToText(), "a1");
  EXPECT_EQ(Square(7).ToText(), "h1");
  EXPECT_EQ(Square(8).ToText(), "a2");
  EXPECT_EQ(Square(63).ToText(), "h8");
  EXPECT_EQ(Square::FromFileRank(4, 3).ToText(), "e4");
}

struct MoveTextCase {
  const char* text;
  bool black;
  // Squares are in the mover's view. Promotion counts 0 none, 1 queen, 2 rook, 3 bishop, 4 knight.
  int from, to, promotion;
  const char* written;  // ToUciText of the move read
};

TEST(MoveText, ReadsAndWritesUciText) {
  const MoveTextCase cases[] = {
      {"e2e4", false, 12, 28, 0, "e2e4"},
      {"e1h1", false, 4, 7, 0, "e1h1"},  // castling stays king-takes-rook
      {"e1g1", false, 4, 6, 0, "e1g1"},  // read as a plain king move
      {"e7e8q", false, 52, 60, 1, "e7e8q"},
      {"e7e8R", false, 52, 60, 2, "e7e8r"},
      {"e7e8b", false, 52, 60, 3, "e7e8b"},
      {"e7e8N", false, 52, 60, 4, "e7e8n"},
      {"e7e8n", false, 52, 60, 4, "e7e8n"},
      {"e7e5", true, 12, 28, 0, "e2e4"},  // black's move in black's mirrored view
      {"a2a1q", true, 48, 56, 1, "a7a8q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // For black the ranks flip on reading: e7 is 52, and 52 ^ 56 = 12, which ToUciText then writes
    // as e2.
    const Move m = Move::FromText(c.text, c.black);
    EXPECT_EQ(int(m.from()), c.from);
    EXPECT_EQ(int(m.to()), c.to);
    EXPECT_EQ(static_cast<int>(m.promotion()), c.promotion);
    EXPECT_EQ(m.ToUciText(), c.written);
  }
  EXPECT_EQ(Move::FromText(std::string("g1f3"), false), Move(6, 21));
}

TEST(MoveText, RefusesBadTextWithItsWholeText) {
  for (const char* text :
       {"e7e8k", "e2e", "e2e4xx", "", "e9e4", "i2i4", "e0e4", "E2E4", "e2e4 ", "`2e4", "e2e\x7f"}) {
    SCOPED_TRACE(text);
    try {
      Move::FromText(text, false);
      FAIL() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Bad move: " + std::string(text));
    }
    // Flipping the ranks for black must not turn a bad rank into a valid square.
    EXPECT_THROW(Move::FromText(text, true), Exception);
  }
}

TEST(MoveText, PromotionFieldAboveKnightWritesError) {
  // FromRaw accepts the value as it is; the unknown promotion shows up when the text is written.
  EXPECT_EQ(Move::FromRaw(static_cast<std::uint16_t>((5 << 12) | (52 << 6) | 60)).ToUciText(),
            "Error!");
  EXPECT_EQ(Move::FromRaw(static_cast<std::uint16_t>((7 << 12) | 1)).ToUciText(), "Error!");
}

TEST(MoveMirror, IsXorOf0E38) {
  const Move m = Move::FromText("e2e4", false);
  EXPECT_EQ(m.Mirrored().ToUciText(), "e7e5");
  // The mask covers the rank bits of both squares, bits 3-5 and 9-11, so files and promotion stay
  // as they are.
  EXPECT_EQ(m.Mirrored().raw(), m.raw() ^ 0x0E38);
  EXPECT_EQ(Move::FromText("b7a8n", false).Mirrored().ToUciText(), "b2a1n");
}

TEST(BoardTransform, SquaresAndSetsAgree) {
  for (BoardTransform t = 0; t < 8; ++t) {
    for (int s = 0; s < 64; ++s) {
      SCOPED_TRACE(::testing::Message() << "transform " << t << " square " << s);
      // t combines the three flags as bits, so 0 to 7 covers each combination.
      EXPECT_EQ(TransformSquareSet(SquareBit(s), t), SquareBit(TransformSquare(s, t)));
    }
  }
  // Single flags are involutions; reflection keeps a8 and h1.
  for (const BoardTransform t : {kMirrorFiles, kMirrorRanks, kReflectDiagonal}) {
    for (int s = 0; s < 64; ++s) EXPECT_EQ(int(TransformSquare(TransformSquare(s, t), t)), s);
  }
  EXPECT_EQ(int(TransformSquare(56, kReflectDiagonal)), 56);
  EXPECT_EQ(int(TransformSquare(7, kReflectDiagonal)), 7);
  EXPECT_EQ(int(TransformSquare(0, kReflectDiagonal)), 63);
  // The four corners map onto each other under transform 7, so only the square 12 moves within the
  // set.
  EXPECT_EQ(TransformSquareSet(0x8100000000000081ULL | SquareBit(12), 7),
            0x8100000000000081ULL | SquareBit(TransformSquare(12, 7)));
}

TEST(PolicyTable, EntriesFollowTheRule) {
  EXPECT_EQ(PolicyMoveTable.size(), 1858u);
  EXPECT_EQ(PolicyMoveTable[0].ToUciText(), "a1b1");
  // Plain moves fill 0 to 1791. The 66 promotions after them are 22 from-to pairs with queen, rook
  // and bishop each; a knight promotion shares the plain move's index.
  EXPECT_EQ(PolicyMoveTable[1791].ToUciText(), "h8g8");
  EXPECT_EQ(PolicyMoveTable[1792].ToUciText(), "a7a8q");
  EXPECT_EQ(PolicyMoveTable[1857].ToUciText(), "h7h8b");
  std::set<std::uint16_t> raw;
  for (const Move m : PolicyMoveTable) raw.insert(m.raw());
  EXPECT_EQ(raw.size(), 1858u);
  // Every entry maps back to itself, and the filled keys are distinct.
  for (int i = 0; i < kPolicySize; ++i) EXPECT_EQ(MoveToPolicyIndex(PolicyMoveTable[i]), i);
  int filled = 0;
  for (const auto index : PolicyIndexMap) filled += index != 0;
  EXPECT_EQ(filled, 1857);  // entry 0 (a1b1) holds index 0 like the unfilled keys
}

struct PolicyCase {
  const char* move;
  BoardTransform transform;
  int index;
};

TEST(PolicyIndex, WorkedExamples) {
  const PolicyCase cases[] = {
      {"a1b1", 0, 0},    {"b1c3", 0, 36},    {"e1a1", 0, 97},    {"e1c1", 0, 99},
      {"e1g1", 0, 102},  {"e1h1", 0, 103},   {"g1f3", 0, 159},   {"d2d4", 0, 293},
      {"e2e4", 0, 322},  {"h8g8", 0, 1791},  {"a7a8q", 0, 1792}, {"a7b8r", 0, 1796},
      {"a7a8", 0, 1401}, {"a7a8n", 0, 1401}, {"e2e4", 1, 293},   {"e2e4", 4, 856},
      {"e2e4", 7, 935},  {"g1f3", 2, 1755},  {"g4e4", 0, 856},   {"b5d5", 0, 935},
      {"g8f6", 0, 1755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.move << " transform " << c.transform);
    // The transform applies to both squares before the lookup: e2e4 under 4 becomes g4e4, index
    // 856, and under 7 becomes b5d5, index 935.
    EXPECT_EQ(MoveToPolicyIndex(Move::FromText(c.move, false), c.transform), c.index);
  }
  // Index 0 is therefore ambiguous: it means a1b1 or a move without an entry.
  EXPECT_EQ(MoveToPolicyIndex(Move()), 0);  // a1a1: no entry
}

TEST(PolicyIndex, AllocatedMapIsZeroFilled) {
  const auto map = AllocatePolicyIndexMap();
  ASSERT_EQ(map->size(), 16384u);
  for (const auto v : *map) ASSERT_EQ(v, 0);
}

}  // namespace
}  // namespace vantal
