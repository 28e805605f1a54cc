/*
 * Builds training records from hand-made search roots, serializes them and checks the bytes.
 * HistoryOf turns a FEN and moves into a game history, SearchedRoot gives the last position a node
 * with chosen visits and values, and Build produces version 5 bytes from both; DecodeV5 or
 * DecodeV4 then reads them back at fixed offsets. The same history must be passed to SearchedRoot
 * and Build, because the edges are that position's legal moves. Expected policy slots and
 * bit-reversed planes are computed here by slow, separate means, so that they don't repeat the
 * code under test.
 */
#include "mcts/training_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chess/position.h"
#include "mcts/node.h"
#include "neural/encoder.h"
#include "utils/exception.h"

namespace vantal {
namespace {

// Reads a record back from its bytes, field by field at the documented
// offsets (little-endian), without the record's own struct.
struct Decoded {
  // Fields that version 4 doesn't carry (input_format, root_m, best_m and plies_left) keep these
  // zeros after DecodeV4.
  uint32_t version = 0;
  uint32_t input_format = 0;
  std::vector<float> policy;
  std::vector<uint64_t> planes;
  uint8_t castling[4] = {};
  uint8_t side_to_move_or_enpassant = 0;
  uint8_t rule50 = 0;
  uint8_t transform = 0;
  int8_t result = 0;
  float root_q = 0, best_q = 0, root_d = 0, best_d = 0, root_m = 0, best_m = 0, plies_left = 0;
};

// Starts at the highest byte and shifts it up, so bytes 05 00 00 00 give 5. The cast to uint8_t
// keeps bytes of 0x80 and above from being sign-extended, and at() throws if the record is too
// short.
uint64_t ReadLe(const std::string& bytes, size_t offset, int size) {
  uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i)
    value = value << 8 | static_cast<uint8_t>(bytes.at(offset + i));
  return value;
}
float ReadFloat(const std::string& bytes, size_t offset) {
  const auto bits = static_cast<uint32_t>(ReadLe(bytes, offset, 4));
  float value;
  // Copying the bits is the well-defined way to reinterpret an integer as a float.
  std::memcpy(&value, &bits, 4);
  return value;
}

Decoded DecodeV5(const std::string& bytes) {
  // The parts add up: 8 bytes of header, 1858 * 4 = 7432 of policy (up to 7440), 104 * 8 = 832 of
  // planes (up to 8272), 8 single bytes and 7 floats (28) make 8308.
  EXPECT_EQ(bytes.size(), 8308u);
  Decoded d;
  d.version = static_cast<uint32_t>(ReadLe(bytes, 0, 4));
  d.input_format = static_cast<uint32_t>(ReadLe(bytes, 4, 4));
  for (int i = 0; i < 1858; ++i) d.policy.push_back(ReadFloat(bytes, 8 + 4 * i));
  for (int i = 0; i < 104; ++i) d.planes.push_back(ReadLe(bytes, 7440 + 8 * i, 8));
  for (int i = 0; i < 4; ++i) d.castling[i] = static_cast<uint8_t>(bytes[8272 + i]);
  d.side_to_move_or_enpassant = static_cast<uint8_t>(bytes[8276]);
  d.rule50 = static_cast<uint8_t>(bytes[8277]);
  d.transform = static_cast<uint8_t>(bytes[8278]);
  d.result = static_cast<int8_t>(bytes[8279]);
  d.root_q = ReadFloat(bytes, 8280);
  d.best_q = ReadFloat(bytes, 8284);
  d.root_d = ReadFloat(bytes, 8288);
  d.best_d = ReadFloat(bytes, 8292);
  d.root_m = ReadFloat(bytes, 8296);
  d.best_m = ReadFloat(bytes, 8300);
  d.plies_left = ReadFloat(bytes, 8304);
  return d;
}

Decoded DecodeV4(const std::string& bytes) {
  // 16 bytes less than version 5: there is no input format after the version, which moves all
  // later fields 4 bytes forward, and the three floats root_m, best_m and plies_left are absent at
  // the end.
  EXPECT_EQ(bytes.size(), 8292u);
  Decoded d;
  d.version = static_cast<uint32_t>(ReadLe(bytes, 0, 4));
  for (int i = 0; i < 1858; ++i) d.policy.push_back(ReadFloat(bytes, 4 + 4 * i));
  for (int i = 0; i < 104; ++i) d.planes.push_back(ReadLe(bytes, 7436 + 8 * i, 8));
  for (int i = 0; i < 4; ++i) d.castling[i] = static_cast<uint8_t>(bytes[8268 + i]);
  d.side_to_move_or_enpassant = static_cast<uint8_t>(bytes[8272]);
  d.rule50 = static_cast<uint8_t>(bytes[8273]);
  d.transform = static_cast<uint8_t>(bytes[8274]);
  d.result = static_cast<int8_t>(bytes[8275]);
  d.root_q = ReadFloat(bytes, 8276);
  d.best_q = ReadFloat(bytes, 8280);
  d.root_d = ReadFloat(bytes, 8284);
  d.best_d = ReadFloat(bytes, 8288);
  return d;
}

// Every byte's bits reversed, bit by bit.
uint64_t ReverseBitsOfEachByte(uint64_t mask) {
  uint64_t out = 0;
  for (int square = 0; square < 64; ++square) {
    // square & ~7 keeps the byte and 7 - (square & 7) mirrors the bit within it: bit 0 goes to 7,
    // bit 10 to 13, bit 56 to 63.
    if (mask >> square & 1) out |= uint64_t{1} << ((square & ~7) | (7 - (square & 7)));
  }
  return out;
}

// The policy index of a move, found by searching the policy table for the
// move after the board symmetry.
int PolicySlotOf(Move move, int transform) {
  // Knight promotions have no entry of their own in the table; they are looked up as the plain
  // move, so the promotion is dropped. The other promotions keep theirs.
  Move target(
      TransformSquare(move.from(), transform), TransformSquare(move.to(), transform),
      move.promotion() == Move::Promotion::kKnight ? Move::Promotion::kNone : move.promotion());
  for (int i = 0; i < kPolicySize; ++i) {
    if (PolicyMoveTable[i] == target) return i;
  }
  // Marks the test as failed but carries on, so the 0 returned is just a valid index.
  ADD_FAILURE() << "no policy slot";
  return 0;
}

GameHistory HistoryOf(const std::string& fen, const std::vector<std::string>& moves = {}) {
  Board board;
  int rule50 = 0;
  int move_number = 1;
  board.ParseFen(fen, &rule50, &move_number);
  GameHistory history;
  // Converts the full-move number to half-moves played: move 1 gives 0 with white to move and 1
  // with black to move, move 2 with white gives 2.
  history.Reset(board, rule50, 2 * move_number - (board.flipped() ? 1 : 2));
  // Each text is parsed on the board left by the move before it, so the moves must be legal in the
  // given order.
  for (const auto& text : moves) history.Push(history.Last().board().ParseLegalMove(text));
  return history;
}

// A searched root: edges for every legal move; the listed edges get
// children with these visit counts (0 makes an expanded, unvisited child).
class SearchedRoot {
 public:
  // In the tests that list children, visits is one more than their sum, the extra one being the
  // root's own visit: 801 = 1 + 500 + 300. Edge indices follow the order of LegalMoves().
  SearchedRoot(const GameHistory& history, uint32_t visits,
               const std::vector<std::pair<int, uint32_t>>& child_visits) {
    const MoveList moves = history.Last().board().LegalMoves();
    root_->CreateEdges(moves.ToVector());
    root_->SetN(visits);
    // Comes back as root_q = -0.25: the record takes the side to move's view and flips the sign,
    // while D and M are stored unchanged.
    root_->SetWL(0.25);
    root_->SetD(0.5f);
    root_->SetM(31.0f);
    for (const auto& [index, n] : child_visits) {
      // A new cursor for each entry lets the indices come in any order. The walk has no end test,
      // so an index must be below the number of legal moves.
      EdgeCursor cursor(root_.get());
      while (cursor.index() != index) cursor.Next();
      cursor.ChildOrNew(root_.get())->SetN(n);
    }
  }
  Node* get() { return root_.get(); }
  Move move(int index) { return root_->GetEdges()[index].GetMove(); }

 private:
  NodeHandle root_ = MakeNode();
};

std::string Build(SearchedRoot& root, const GameHistory& history, uint32_t format) {
  // The last three arguments are best_q, best_d and best_m; the tests expect to find them
  // unaltered.
  return TrainingRecordBytes(
      root.get()->BuildTrainingRecord(history, kFillFenOnly, format, 0.125f, 0.375f, 20.0f), 5);
}

constexpr char kStart[] = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

TEST(TrainingRecord, VisitsBecomeTheTargetsOfTheLegalMoves) {
  const auto history = HistoryOf(kStart, {"e2e4", "c7c5"});
  SearchedRoot root(history, 801, {{3, 500}, {7, 300}, {9, 0}});
  const Decoded d = DecodeV5(Build(root, history, 1));
  EXPECT_EQ(d.version, 5u);
  EXPECT_EQ(d.input_format, 1u);
  // -1 marks moves that are not legal, which keeps them apart from legal moves without visits, set
  // to 0 next. Edge 9, expanded but never visited, must stay at 0 like the edges without a child.
  std::vector<float> expected(kPolicySize, -1.0f);
  for (int i = 0; i < root.get()->GetNumEdges(); ++i) expected[PolicySlotOf(root.move(i), 0)] = 0;
  // 500 of the 800 child visits; the other 300 give 0.375.
  expected[PolicySlotOf(root.move(3), 0)] = 0.625f;
  expected[PolicySlotOf(root.move(7), 0)] = 0.375f;
  EXPECT_EQ(d.policy, expected);
  // Solid children give the same targets.
  ASSERT_TRUE(root.get()->Solidify());
  EXPECT_EQ(DecodeV5(Build(root, history, 1)).policy, expected);
  // Values from the side to move; the caller's best values as given.
  EXPECT_EQ(d.root_q, -0.25f);
  EXPECT_EQ(d.root_d, 0.5f);
  EXPECT_EQ(d.root_m, 31.0f);
  EXPECT_EQ(d.best_q, 0.125f);
  EXPECT_EQ(d.best_d, 0.375f);
  EXPECT_EQ(d.best_m, 20.0f);
  // Left to the writer.
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.plies_left, 0.0f);
}

TEST(TrainingRecord, TransformedFormatsMapTheTargetsThroughTheTransform) {
  // No castling rights and our king on the queen side: the files are mirrored.
  const auto history = HistoryOf("4k3/8/8/4pP2/8/8/8/2K5 w - e6 0 2");
  // All 10 child visits go to one edge, so its target is exactly 1 and shows which slot was
  // written.
  SearchedRoot root(history, 11, {{0, 10}});
  for (const uint32_t format : {3u, 4u, 132u}) {
    SCOPED_TRACE(format);
    const Decoded d = DecodeV5(Build(root, history, format));
    EXPECT_EQ(d.policy[PolicySlotOf(root.move(0), kMirrorFiles)], 1.0f);
    EXPECT_EQ(d.transform, 0x01);
    EXPECT_EQ(d.side_to_move_or_enpassant, 0x08);  // File e, mirrored to file d.
  }
}

TEST(TrainingRecord, PositionBytesFollowTheInputFormat) {
  struct Case {
    const char* fen;
    std::vector<std::string> moves;
    uint32_t format;
    // Order: our queen side, our king side, their queen side, their king side. Format 1 stores 0
    // or 1; the later formats store the rook's file as a bit, 0x01 for the a-file and 0x80 for the
    // h-file.
    uint8_t castling[4];
    // In formats 1 and 2 this is 1 when black is to move. In the transformed formats it is a file
    // mask with bit 0 for the a-file, so an en-passant capture on the e-file gives 0x10.
    uint8_t side_to_move_or_enpassant;
    // The low bits hold the board symmetry. They are 0 in these cases, as no king position here
    // calls for mirroring.
    uint8_t transform;
    uint8_t rule50;
  };
  const Case cases[] = {
      // Black to move, all rights: 0/1 castling bytes and the side to move.
      {kStart, {"e2e4"}, 1, {1, 1, 1, 1}, 1, 0, 0},
      {kStart, {"e2e4"}, 2, {0x01, 0x80, 0x01, 0x80}, 1, 0, 0},
      // Transformed formats: rook-file masks, the en-passant byte (none
      // capturable here) and black to move in bit 7 of the transform byte.
      {kStart, {"e2e4"}, 3, {0x01, 0x80, 0x01, 0x80}, 0, 0x80, 0},
      {kStart, {"g1f3"}, 132, {0x01, 0x80, 0x01, 0x80}, 0, 0x80, 1},
      // Only the king side for us, only the queen side for them.
      {"r3k2r/8/8/8/8/8/8/R3K2R w Kq - 7 30", {}, 2, {0, 0x80, 0x01, 0}, 0, 0, 7},
      {"r3k2r/8/8/8/8/8/8/R3K2R w Kq - 7 30", {}, 1, {0, 1, 1, 0}, 0, 0, 7},
      // The rule-50 byte keeps the low 8 bits.
      {"8/8/8/3k4/8/3K4/8/7R w - - 263 200", {}, 1, {0, 0, 0, 0}, 0, 0, 263 & 0xFF},
      // Black pawn on d4 may take e3 en passant; black's king on the king side.
      {"4k3/8/8/8/3p4/8/4P3/4K3 w - - 0 1", {"e2e4"}, 3, {0, 0, 0, 0}, 0x10, 0x80, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fen) + " format " + std::to_string(c.format));
    const auto history = HistoryOf(c.fen, c.moves);
    // The smallest search with a visited child: one visit for the root and one for edge 0.
    SearchedRoot root(history, 2, {{0, 1}});
    const Decoded d = DecodeV5(Build(root, history, c.format));
    EXPECT_THAT(d.castling, ::testing::ElementsAreArray(c.castling));
    EXPECT_EQ(d.side_to_move_or_enpassant, c.side_to_move_or_enpassant);
    EXPECT_EQ(d.transform, c.transform);
    EXPECT_EQ(d.rule50, c.rule50);
  }
}

TEST(TrainingRecord, PlanesAreTheEncodedMasksWithEveryByteReversed) {
  // A lone king on a1 (bit 0) is stored as bit 7.
  const auto kings = HistoryOf("k7/8/8/8/8/8/8/K7 w - - 0 1");
  SearchedRoot kings_root(kings, 2, {{0, 1}});
  const Decoded d = DecodeV5(Build(kings_root, kings, 1));
  // Planes 0 to 5 hold our pieces and 6 to 11 theirs, with the king last in each group.
  EXPECT_EQ(d.planes[5], uint64_t{0x80});         // our king
  EXPECT_EQ(d.planes[11], uint64_t{0x80} << 56);  // their king on a8
  EXPECT_EQ(d.planes[0], 0u);

  const auto history = HistoryOf(kStart, {"e2e4", "e7e5", "g1f3", "b8c6", "f1b5"});
  SearchedRoot root(history, 3, {{0, 2}});
  for (const int format : kAllInputFormats) {
    SCOPED_TRACE(format);
    // If the encoder left this untouched, the comparison for formats from 3 up would fail, because
    // a byte masked with 0x7F is never negative.
    int transform = -1;
    // The expected masks come from the encoder itself, so this loop checks how the record stores
    // planes, not how a position is encoded.
    const EncodedPlanes planes = EncodeInputPlanes(format, history, kFillFenOnly, &transform);
    const Decoded record = DecodeV5(Build(root, history, format));
    for (int i = 0; i < 104; ++i) {
      EXPECT_EQ(record.planes[i], ReverseBitsOfEachByte(planes[i].mask)) << "plane " << i;
    }
    // After five half-moves black is to move, which sets bit 7 in the transformed formats; the
    // mask removes it and leaves the symmetry.
    EXPECT_EQ(record.transform & 0x7F, format >= 3 ? transform : 0);
  }
}

TEST(TrainingRecord, ForcedMovesAndInvalidSearches) {
  const auto forced = HistoryOf("7k/8/8/8/8/8/6q1/7K w - - 0 1");  // Kxg2 only
  // The cases below depend on there being a single move, so the test ends here if that doesn't
  // hold.
  ASSERT_EQ(forced.Last().board().LegalMoves().size(), 1u);
  for (const uint32_t visits : {1u, 0u}) {
    SearchedRoot root(forced, visits, {});
    const Decoded d = DecodeV5(Build(root, forced, 1));
    // With 1 or 0 root visits no child has any, so there is nothing to divide, yet a sole legal
    // move still gets the full target.
    EXPECT_EQ(d.policy[PolicySlotOf(root.move(0), 0)], 1.0f) << visits;
  }
  const auto open = HistoryOf(kStart);
  // With several legal moves and no child visits there is no distribution to store, so building
  // the record must throw.
  for (const uint32_t visits : {1u, 0u}) {
    SearchedRoot root(open, visits, {});
    try {
      root.get()->BuildTrainingRecord(open, kFillFenOnly, 1, 0, 0, 0);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Search generated invalid data!");
    }
  }
  // This search is valid, which leaves the unknown format 7 as the only reason for the exception.
  SearchedRoot root(open, 5, {{0, 4}});
  EXPECT_THROW(root.get()->BuildTrainingRecord(open, kFillFenOnly, 7, 0, 0, 0), Exception);
}

TEST(TrainingRecord, VersionFourIsTheOlderShorterForm) {
  const auto history = HistoryOf(kStart, {"e2e4"});
  SearchedRoot root(history, 801, {{3, 500}, {7, 300}});
  TrainingRecord record =
      root.get()->BuildTrainingRecord(history, kFillFenOnly, 1, 0.125f, 0.375f, 20.0f);
  // BuildTrainingRecord leaves both fields at 0, so they are filled in before the bytes are made.
  // Both versions carry result, but only version 5 has room for plies_left.
  record.result = -1;
  record.plies_left = 12;
  const Decoded v5 = DecodeV5(TrainingRecordBytes(record, 5));
  const Decoded v4 = DecodeV4(TrainingRecordBytes(record, 4));
  EXPECT_EQ(v4.version, 4u);
  EXPECT_EQ(v4.policy, v5.policy);
  EXPECT_EQ(v4.planes, v5.planes);
  EXPECT_THAT(v4.castling, ::testing::ElementsAreArray(v5.castling));
  // Input format 1 with black to move after e2e4, so this byte is the side to move, not an
  // en-passant mask.
  EXPECT_EQ(v4.side_to_move_or_enpassant, 1);
  EXPECT_EQ(v4.transform, 0);
  EXPECT_EQ(v4.result, -1);
  EXPECT_EQ(v4.root_q, v5.root_q);
  EXPECT_EQ(v4.best_q, 0.125f);
  EXPECT_EQ(v4.root_d, 0.5f);
  EXPECT_EQ(v4.best_d, 0.375f);
  EXPECT_EQ(TrainingRecordSize(5), 8308u);
  EXPECT_EQ(TrainingRecordSize(4), 8292u);
  EXPECT_EQ(TrainingRecordSize(kTrainingRecordVersion), 8308u);
  // An unsupported version must throw instead of yielding some size.
  EXPECT_THROW(TrainingRecordSize(3), Exception);
}

}  // namespace
}  // namespace vantal
