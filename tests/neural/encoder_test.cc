/*
 * Checks the encoder that turns a game history into mask-and-value planes, starting with its
 * bitboard primitives and ending with whole-board symmetry. A slow square-by-square reference pins
 * down TransformBitboard first, and later tests then rely on TransformBitboard to build their own
 * expectations. MakeHistory is the way into the position tests: it turns a FEN and a move list
 * into the GameHistory that EncodeInputPlanes reads. The table tests state exact planes or the
 * number of history steps written, while the closing tests compare encodings with each other.
 * Squares are numbered rank * 8 + file from a1, and boards are seen from the side to move.
 */
#include "neural/encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "chess/board.h"
#include "chess/position.h"
#include "utils/exception.h"

namespace vantal {
namespace {

// Square-by-square reference for a transform: (rank, file) -> square index.
uint64_t ReferenceTransform(uint64_t mask, int transform) {
  uint64_t out = 0;
  for (int s = 0; s < 64; ++s) {
    if (!((mask >> s) & 1)) continue;
    int rank = s / 8, file = s % 8;
    // The flags must be applied in the order 1, 2, 4, because a single mirror does not commute
    // with the transpose. With transform 5, b1 is mirrored to g1 and then transposed to h2 (bit
    // 15); transposing first would give h7 and then a7 (bit 48).
    if (transform & 1) file = 7 - file;
    if (transform & 2) rank = 7 - rank;
    if (transform & 4) {
      // Reflects across the a8-h1 diagonal. Both new coordinates come from the old pair, hence the
      // temporaries: b1 (r0 f1) goes to h7 (r6 f7), but writing rank first would make the file 7 -
      // 6 = 1 and land on b7.
      const int r = 7 - file, f = 7 - rank;
      rank = r;
      file = f;
    }
    out |= uint64_t{1} << (rank * 8 + file);
  }
  return out;
}

TEST(BitboardTransform, EveryFlagCombinationMatchesTheSquareRule) {
  std::mt19937_64 rng(12345);
  for (int transform = 0; transform < 8; ++transform) {
    for (int i = 0; i < 200; ++i) {
      // The AND of two draws leaves about a quarter of the bits set, some 16 squares, which is
      // nearer to a real piece set than a plain draw. The fixed seed gives the same masks on every
      // run.
      const uint64_t mask = rng() & rng();
      EXPECT_EQ(TransformBitboard(mask, transform), ReferenceTransform(mask, transform))
          << "transform " << transform << " mask " << std::hex << mask;
    }
    // Single squares show where each bit lands for this transform; the random masks above show
    // that bits moved together do not disturb each other.
    for (int s = 0; s < 64; ++s) {
      const uint64_t mask = uint64_t{1} << s;
      EXPECT_EQ(TransformBitboard(mask, transform), ReferenceTransform(mask, transform));
    }
  }
}

struct SquareCase {
  const char* what;
  uint64_t mask;
  int transform;
  uint64_t expected;
};

// Squares: a1 = bit 0, h1 = bit 7, a8 = bit 56, h8 = bit 63.
TEST(BitboardTransform, WorkedSquares) {
  const SquareCase cases[] = {
      {"mirror files: a1 -> h1", 1ULL << 0, 1, 1ULL << 7},
      {"mirror ranks: a1 -> a8", 1ULL << 0, 2, 1ULL << 56},
      {"transpose: a1 -> h8", 1ULL << 0, 4, 1ULL << 63},
      {"transpose keeps a8", 1ULL << 56, 4, 1ULL << 56},
      {"transpose keeps h1", 1ULL << 7, 4, 1ULL << 7},
      {"transpose: e1 (r0 f4) -> h4 (r3 f7)", 1ULL << 4, 4, 1ULL << 31},
      {"flags 1 then 2 then 4: b1 -> g1 -> g8 -> a2", 1ULL << 1, 7, 1ULL << 8},
      {"rank 1 transposed is the h-file", 0xFFULL, 4, 0x8080808080808080ULL},
      {"empty stays empty", 0, 7, 0},
      {"full stays full", ~0ULL, 5, ~0ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TransformBitboard(c.mask, c.transform), c.expected) << c.what;
  }
}

// Flags 1 and 2 are applied first, then the resulting set is compared as a number with its own
// transposed image: -1 for smaller, 0 for equal, 1 for larger. The comparison has to be unsigned,
// or h8 (bit 63) would count as negative and come out smaller than a1. SelectBoardTransform's
// diagonal cases depend on the same ordering.
TEST(BitboardTransform, CompareTransformed) {
  struct Case {
    const char* what;
    uint64_t mask;
    int transform;
    int expected;
  };
  const Case cases[] = {
      {"empty set is symmetric", 0, 0, 0},
      {"h1 lies on the diagonal", 1ULL << 7, 0, 0},
      {"a1 is smaller than its image h8", 1ULL << 0, 0, -1},
      {"h8 is larger than its image a1", 1ULL << 63, 0, 1},
      {"g1 is smaller than its image h2", 1ULL << 6, 0, -1},
      {"h2 is larger than its image g1", 1ULL << 15, 0, 1},
      {"g1 and h2 together are symmetric", (1ULL << 6) | (1ULL << 15), 0, 0},
      {"flag 4 is ignored", 1ULL << 0, 4, -1},
      {"flag 1 first: a1 becomes h1, on the diagonal", 1ULL << 0, 1, 0},
      {"flag 2 first: h1 becomes h8, larger than its image a1", 1ULL << 7, 2, 1},
      {"flags 1 and 2: b1 becomes g8 (bit 62), image a2", 1ULL << 1, 3, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CompareTransformed(c.mask, c.transform), c.expected) << c.what;
}

// ---------------------------------------------------------------------------
// Encoding positions.

GameHistory MakeHistory(const std::string& fen, const std::vector<std::string>& moves = {}) {
  Board board;
  int rule50 = 0, move_number = 1;
  board.ParseFen(fen, &rule50, &move_number);
  GameHistory history;
  // The third argument counts half-moves from the start of the game, so a FEN with black to move
  // at move 3 gives 2 * 2 + 1 = 5. The board is flipped exactly when black is to move, which
  // supplies the extra one.
  history.Reset(board, rule50, 2 * (move_number - 1) + (board.flipped() ? 1 : 0));
  // Each move is parsed against the newest board, so the list must be legal in sequence. Squares
  // are written as on the real board even for black, as in "g8f6", although that board is stored
  // flipped.
  for (const auto& text : moves) history.Push(history.Last().board().ParseLegalMove(text));
  return history;
}

const std::string kStart(kStartposFen);
constexpr uint64_t kFull = ~0ULL;

// The start position from the side to move's view, planes 0..11 of a step.
// clang-format off
const uint64_t kStartPieces[12] = {
    0xFF00ULL,             0x42ULL,
    0x24ULL,               0x81ULL,
    0x08ULL,               0x10ULL,
    0x00FF000000000000ULL, 0x4200000000000000ULL,
    0x2400000000000000ULL, 0x8100000000000000ULL,
    0x0800000000000000ULL, 0x1000000000000000ULL};
// clang-format on

struct PlaneValue {
  // Thirteen planes make a history step: six kinds of our pieces, six of theirs, then the
  // repetition plane. Plane 46 is 13 * 3 + 7, their knights in step 3. Eight steps take planes 0
  // to 103 and the state planes start at 104.
  int plane;
  uint64_t mask;
  float value = 1.0f;
};

struct EncodeCase {
  // Also becomes the test's name through the generator at the end of the suite, so it must be
  // unique there and hold only letters, digits and underscores.
  const char* what;
  std::string fen;
  std::vector<std::string> moves;
  int format;
  int fill;
  std::vector<PlaneValue> planes;  // every other plane is {0, 1.0}
  // The flags EncodeInputPlanes must report through its output argument; 0 means that the board
  // was left as it stood.
  int transform = 0;
};

std::vector<PlaneValue> StartSteps(int steps) {
  std::vector<PlaneValue> planes;
  for (int j = 0; j < steps; ++j) {
    // Plane 12 of each step is left out on purpose: the start position has not occurred before,
    // and copies of it made by filling do not count as repetitions, so that plane stays empty.
    for (int k = 0; k < 12; ++k) planes.push_back({13 * j + k, kStartPieces[k]});
  }
  return planes;
}

std::vector<PlaneValue> Join(std::vector<PlaneValue> a, const std::vector<PlaneValue>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Planes 104..111 of the start position by format (white to move, rule-50 0).
const std::vector<PlaneValue> kStartClassicalState = {
    {104, kFull}, {105, kFull}, {106, kFull}, {107, kFull}, {109, kFull, 0.0f}, {111, kFull}};
// From format 2 on, castling planes mark rook squares instead of being filled. Plane 104 holds a1
// and a8 (bits 0 and 56), plane 105 holds h1 and h8 (bits 7 and 63), and 106 and 107 stay empty.
// Compare the classical state, where each of the four rights fills a plane of its own.
const std::vector<PlaneValue> kStartCastlingState = {
    {104, 0x0100000000000001ULL}, {105, 0x8000000000000080ULL}, {109, kFull, 0.0f}, {111, kFull}};

// After 1. e4 from black's view: white's pawns mirrored, e4 on e5.
std::vector<PlaneValue> AfterE4Step(int j, bool e_pawn_moved) {
  std::vector<PlaneValue> planes;
  for (int k = 0; k < 12; ++k) planes.push_back({13 * j + k, kStartPieces[k]});
  // The index 6 is a place in this vector, their pawns, whatever j is; the plane number stored
  // there is 13 * j + 6. In the mask, 0xEF lacks bit 4, so e7 is empty, and 0x10 in byte 4 is bit
  // 36, e5.
  if (e_pawn_moved) planes[6].mask = 0x00EF001000000000ULL;
  return planes;
}

class EncodeInputPlanesTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeInputPlanesTest, GivesThePlanes) {
  const EncodeCase& c = GetParam();
  const GameHistory history = MakeHistory(c.fen, c.moves);
  // Starts at a value that is no valid set of flags, so an encoder that never writes the output
  // fails even where 0 is expected.
  int transform = -1;
  const EncodedPlanes planes = EncodeInputPlanes(c.format, history, c.fill, &transform);
  EncodedPlanes expected = NewEncodedPlanes();
  // The listed planes are laid over a blank set and then every plane is compared, so a stray write
  // to an unlisted plane fails as well. Were a plane listed twice, the later entry would win.
  for (const auto& p : c.planes) expected[p.plane] = {p.mask, p.value};
  for (int i = 0; i < kInputPlanes; ++i) {
    EXPECT_EQ(planes[i].mask, expected[i].mask) << "plane " << i << std::hex;
    EXPECT_EQ(planes[i].value, expected[i].value) << "plane " << i;
  }
  EXPECT_EQ(transform, c.transform);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Positions, EncodeInputPlanesTest,
    ::testing::Values(
        EncodeCase{"start_format1_fill_fen_only", kStart, {}, 1, kFillFenOnly,
                   Join(StartSteps(1), kStartClassicalState)},
        EncodeCase{"start_format1_fill_no", kStart, {}, 1, kFillNo,
                   Join(StartSteps(1), kStartClassicalState)},
        EncodeCase{"start_format1_fill_always_repeats_step0", kStart, {}, 1, kFillAlways,
                   Join(StartSteps(8), kStartClassicalState)},
        EncodeCase{"start_format2_rook_squares", kStart, {}, 2, kFillAlways,
                   Join(StartSteps(8), kStartCastlingState)},
        EncodeCase{"start_format3_stops_at_rule50_zero", kStart, {}, 3, kFillAlways,
                   Join(StartSteps(1), kStartCastlingState)},
        EncodeCase{"start_format132", kStart, {}, 132, kFillAlways,
                   Join(StartSteps(1), kStartCastlingState)},
        // One step back the pieces come from the previous position's
        // opponent board: "ours" stays black's.
        EncodeCase{"after_e4_format1_black_to_move", kStart, {"e2e4"}, 1, kFillNo,
                   Join(Join(AfterE4Step(0, true), AfterE4Step(1, false)),
                        {{104, kFull}, {105, kFull}, {106, kFull}, {107, kFull},
                         {108, kFull}, {109, kFull, 0.0f}, {111, kFull}})},
        EncodeCase{"after_e4_format2_black_to_move", kStart, {"e2e4"}, 2, kFillNo,
                   Join(Join(AfterE4Step(0, true), AfterE4Step(1, false)),
                        {{104, 0x0100000000000001ULL}, {105, 0x8000000000000080ULL},
                         {108, kFull}, {109, kFull, 0.0f}, {111, kFull}})},
        // Black to move with an en-passant marker: plane 108 holds it (e8 in
        // black's view), plane 110 is full.
        EncodeCase{"format132_black_to_move_marker",
                   "rnbqkbnr/ppp1pppp/8/8/3pP3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 3",
                   {},
                   132,
                   kFillNo,
                   {{0, 0x000000080000F700ULL},  {1, 0x42},
                    {2, 0x24},                   {3, 0x81},
                    {4, 0x08},                   {5, 0x10},
                    {6, 0x00EF001000000000ULL},  {7, 0x4200000000000000ULL},
                    {8, 0x2400000000000000ULL},  {9, 0x8100000000000000ULL},
                    {10, 0x0800000000000000ULL}, {11, 0x1000000000000000ULL},
                    {104, 0x0100000000000001ULL}, {105, 0x8000000000000080ULL},
                    {108, 1ULL << 60},           {109, kFull, 0.0f},
                    {110, kFull},                {111, kFull}}},
        // The rule-50 plane: raw for formats 1 to 3, divided by 100 for 4 and 132.
        EncodeCase{"rule50_format1", "4k3/8/8/8/8/8/8/4K2R w K - 37 60", {}, 1, kFillNo,
                   {{3, 0x80}, {5, 0x10}, {11, 1ULL << 60}, {105, kFull},
                    {109, kFull, 37.0f}, {111, kFull}}},
        EncodeCase{"rule50_format3", "4k3/8/8/8/8/8/8/4K2R w K - 37 60", {}, 3, kFillNo,
                   {{3, 0x80}, {5, 0x10}, {11, 1ULL << 60}, {105, 0x80},
                    {109, kFull, 37.0f}, {111, kFull}}},
        EncodeCase{"rule50_format4", "4k3/8/8/8/8/8/8/4K2R w K - 37 60", {}, 4, kFillNo,
                   {{3, 0x80}, {5, 0x10}, {11, 1ULL << 60}, {105, 0x80},
                    {109, kFull, 0.37f}, {111, kFull}}},
        EncodeCase{"rule50_format132", "4k3/8/8/8/8/8/8/4K2R w K - 37 60", {}, 132, kFillNo,
                   {{3, 0x80}, {5, 0x10}, {11, 1ULL << 60}, {105, 0x80},
                    {109, kFull, 0.37f}, {111, kFull}}},
        // A repeated position fills its repetition plane.
        EncodeCase{"repetition_plane", kStart, {"g1f3", "g8f6", "f3g1", "f6g8"}, 1, kFillNo,
                   Join(Join(StartSteps(1),
                             {{12, kFull},
                              // step 1: after f3g1 from white's view (black knight on f6)
                              {13, 0xFF00}, {14, 0x42}, {15, 0x24}, {16, 0x81}, {17, 0x08},
                              {18, 0x10}, {19, 0x00FF000000000000ULL},
                              {20, 0x0200200000000000ULL}, {21, 0x2400000000000000ULL},
                              {22, 0x8100000000000000ULL}, {23, 0x0800000000000000ULL},
                              {24, 0x1000000000000000ULL},
                              // step 2: after g8f6 (white knight on f3, black on f6)
                              {26, 0xFF00}, {27, 0x200002}, {28, 0x24}, {29, 0x81},
                              {30, 0x08}, {31, 0x10}, {32, 0x00FF000000000000ULL},
                              {33, 0x0200200000000000ULL}, {34, 0x2400000000000000ULL},
                              {35, 0x8100000000000000ULL}, {36, 0x0800000000000000ULL},
                              {37, 0x1000000000000000ULL},
                              // step 3: after g1f3
                              {39, 0xFF00}, {40, 0x200002}, {41, 0x24}, {42, 0x81},
                              {43, 0x08}, {44, 0x10}, {45, 0x00FF000000000000ULL},
                              {46, 0x4200000000000000ULL}, {47, 0x2400000000000000ULL},
                              {48, 0x8100000000000000ULL}, {49, 0x0800000000000000ULL},
                              {50, 0x1000000000000000ULL},
                              // step 4: the start position again, repetitions 0
                              {52, 0xFF00}, {53, 0x42}, {54, 0x24}, {55, 0x81}, {56, 0x08},
                              {57, 0x10}, {58, 0x00FF000000000000ULL},
                              {59, 0x4200000000000000ULL}, {60, 0x2400000000000000ULL},
                              {61, 0x8100000000000000ULL}, {62, 0x0800000000000000ULL},
                              {63, 0x1000000000000000ULL}}),
                        {{104, kFull}, {105, kFull}, {106, kFull}, {107, kFull},
                         {109, kFull, 4.0f}, {111, kFull}})},
        // Pawnless, no castling, king on b1: files mirrored (flag 1) for the
        // transformed formats; 109 to 111 untouched.
        EncodeCase{"transform_mirror_files", "4k3/8/8/8/8/8/8/1K6 w - - 3 40", {}, 3, kFillNo,
                   {{5, 1ULL << 6}, {11, 1ULL << 59}, {109, kFull, 3.0f}, {111, kFull}}, 1},
        EncodeCase{"no_transform_for_format2", "4k3/8/8/8/8/8/8/1K6 w - - 3 40", {}, 2, kFillNo,
                   {{5, 1ULL << 1}, {11, 1ULL << 60}, {109, kFull, 3.0f}, {111, kFull}}, 0}),
    [](const auto& test) { return std::string(test.param.what); });
// clang-format on

// Which history steps a history gives (a written step always has its kings).
struct StepsCase {
  const char* what;
  std::string fen;
  std::vector<std::string> moves;
  int format;
  // Normally one of the kFill constants; one case passes 7 to show that an unknown value behaves
  // like kFillNo.
  int fill;
  // How many steps, counted from the current position backwards, must hold pieces; 8 is the most
  // there is room for.
  int steps;
};

class HistorySteps : public ::testing::TestWithParam<StepsCase> {};

TEST_P(HistorySteps, EndWhereTheFormatCutsThem) {
  const StepsCase& c = GetParam();
  const EncodedPlanes planes = EncodeInputPlanes(c.format, MakeHistory(c.fen, c.moves), c.fill);
  for (int j = 0; j < 8; ++j) {
    uint64_t any = 0;
    for (int k = 0; k < 13; ++k) any |= planes[13 * j + k].mask;
    // Tests both sides of the cut. With steps = 3, steps 0 to 2 must hold something and steps 3 to
    // 7 must be blank, so a gap in the middle fails as surely as a wrong count.
    EXPECT_EQ(any != 0, j < c.steps) << "step " << j;
  }
}

const char* kEnPassantFen = "rnbqkbnr/ppp1pppp/8/3pP3/8/8/PPPP1PPP/RNBQKBNR w KQkq d6 0 3";
// Differs from the FEN above only in its rule-50 count of 3. With a count of 0, format 3 would
// stop at the first step anyway; with 3, the marker is what ends the steps, as the twin case
// without a marker shows by reaching 8.
const char* kEnPassantFenRule50 = "rnbqkbnr/ppp1pppp/8/3pP3/8/8/PPPP1PPP/RNBQKBNR w KQkq d6 3 3";
// The count of 37 and the absence of a marker mean that nothing cuts the filled steps here, so
// format 3 gives all 8, just as format 1 does.
const char* kRookEnding = "4k3/8/8/8/8/8/8/4K2R w K - 37 60";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Histories, HistorySteps,
    ::testing::Values(
        StepsCase{"start_fill_no", kStart, {}, 1, kFillNo, 1},
        StepsCase{"start_fill_fen_only", kStart, {}, 1, kFillFenOnly, 1},
        StepsCase{"start_fill_always", kStart, {}, 1, kFillAlways, 8},
        StepsCase{"start_format3_fill_always", kStart, {}, 3, kFillAlways, 1},
        StepsCase{"unknown_fill_counts_as_no", kRookEnding, {}, 1, 7, 1},
        StepsCase{"fen_fill_fen_only", kRookEnding, {}, 1, kFillFenOnly, 8},
        StepsCase{"fen_fill_no", kRookEnding, {}, 1, kFillNo, 1},
        StepsCase{"fen_format3_fill_fen_only", kRookEnding, {}, 3, kFillFenOnly, 8},
        StepsCase{"four_moves_format1", kStart, {"e2e4", "e7e5", "g1f3", "b8c6"}, 1, kFillNo, 5},
        StepsCase{"four_moves_format1_fill", kStart, {"e2e4", "e7e5", "g1f3", "b8c6"}, 1,
                  kFillAlways, 8},
        // Formats 3 and up end at the last pawn move or capture, included.
        StepsCase{"four_moves_format3", kStart, {"e2e4", "e7e5", "g1f3", "b8c6"}, 3,
                  kFillAlways, 3},
        StepsCase{"four_moves_format4", kStart, {"e2e4", "e7e5", "g1f3", "b8c6"}, 4,
                  kFillAlways, 3},
        // ... at a change of castling rights ...
        StepsCase{"castling_change_format1", kStart,
                  {"g1f3", "g8f6", "h1g1", "h8g8", "g1h1", "g8h8"}, 1, kFillNo, 7},
        StepsCase{"castling_change_format3", kStart,
                  {"g1f3", "g8f6", "h1g1", "h8g8", "g1h1", "g8h8"}, 3, kFillNo, 3},
        // ... and before an earlier position with an en-passant marker.
        StepsCase{"earlier_marker_format1", kStart,
                  {"e2e4", "d7d5", "e4e5", "f7f5", "g1f3", "b8c6"}, 1, kFillNo, 7},
        StepsCase{"earlier_marker_format3", kStart,
                  {"e2e4", "d7d5", "e4e5", "f7f5", "g1f3", "b8c6"}, 3, kFillNo, 2},
        StepsCase{"marker_fen_format1", kEnPassantFen, {}, 1, kFillFenOnly, 8},
        StepsCase{"marker_fen_format3", kEnPassantFenRule50, {}, 3, kFillFenOnly, 1},
        StepsCase{"marker_fen_format3_without_marker",
                  "rnbqkbnr/ppp1pppp/8/3pP3/8/8/PPPP1PPP/RNBQKBNR w KQkq - 3 3", {}, 3,
                  kFillFenOnly, 8}),
    [](const auto& test) { return std::string(test.param.what); });
// clang-format on

TEST(EncodeInputPlanes, StepsBeforeTheStartShowTheDoubleSteppedPawnOnItsStartSquare) {
  // Their pawn just came d7-d5 (marker on rank 8): the synthesised steps show
  // it on d7.
  const EncodedPlanes theirs = EncodeInputPlanes(1, MakeHistory(kEnPassantFen), kFillFenOnly);
  // Step 0 shows the real position: 0xF7 lacks bit 3, so d7 is empty, and 0x08 in byte 4 is bit
  // 35, d5.
  EXPECT_EQ(theirs[6].mask, 0x00F7000800000000ULL);
  for (int j = 1; j < 8; ++j) EXPECT_EQ(theirs[13 * j + 6].mask, 0x00FF000000000000ULL) << j;
  // Only the double-stepped pawn is put back. Our own pawns, including the one on e5, stay the
  // same in the synthesised step.
  EXPECT_EQ(theirs[13 * 1 + 0].mask, theirs[0].mask);

  // White's e2-e4 before the game began, seen from white after black's reply:
  // the marker is on rank 1 of the flipped board, our pawn goes back to e2.
  const EncodedPlanes ours = EncodeInputPlanes(
      2, MakeHistory("rnbqkbnr/ppp1pppp/8/8/3pP3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 3", {"g8f6"}),
      kFillFenOnly);
  EXPECT_EQ(ours[0].mask, 0x000000001000EF00ULL);   // step 0: the current position
  EXPECT_EQ(ours[13].mask, 0x000000001000EF00ULL);  // step 1: the game's first position
  // The history holds two real positions, so synthesis begins at step 2. It starts from the oldest
  // position, where e4 still carries the marker, and takes that pawn back to e2, giving the full
  // second rank 0xFF00.
  for (int j = 2; j < 8; ++j) EXPECT_EQ(ours[13 * j].mask, 0xFF00ULL) << j;
}

TEST(EncodeInputPlanes, RefusesUnknownFormats) {
  const GameHistory history = MakeHistory(kStart);
  // Besides zero and a negative number, the values sit directly beside the accepted ones: 5
  // follows 4, and 131 and 133 enclose 132. A range check in place of an exact match would let
  // some of them through.
  for (int format : {0, 5, 131, 133, -1}) {
    try {
      EncodeInputPlanes(format, history, kFillNo);
      ADD_FAILURE() << format << " accepted";
    } catch (const Exception& e) {
      // The std::string on the right makes this a comparison of text and not of pointers. The
      // message must carry the rejected number, so each format in the loop has its own expected
      // text.
      EXPECT_EQ(e.what(), "Unsupported input plane encoding " + std::to_string(format));
    }
  }
}

TEST(EncodeInputPlanes, LeavesTheHistoryAsItWas) {
  const GameHistory history = MakeHistory(kStart, {"e2e4", "c7c5"});
  const GameHistory copy = history;
  EncodeInputPlanes(3, history, kFillAlways);
  // Fatal on purpose: with unequal lengths the loop below could index past the end of one of the
  // histories.
  ASSERT_EQ(history.GetLength(), copy.GetLength());
  for (int i = 0; i < history.GetLength(); ++i) {
    EXPECT_EQ(history.GetPositionAt(i).board(), copy.GetPositionAt(i).board());
  }
}

// ---------------------------------------------------------------------------
// The board transform.

struct TransformCase {
  const char* what;
  // Carries no length, so the text must end in a null character; this applies to
  // kStartposFen.data() too.
  const char* fen;
  int transform;
};

// The cases follow the choice step by step. A castling right gives 0. Otherwise a king on files a
// to d sets flag 1. Pawns end the choice there, which is why h4 gives 0 with pawns and 4 without.
// Next, a king on the upper half sets flag 2, and a king then above the a8-h1 diagonal sets flag
// 4. A king exactly on the diagonal needs the tie-break. King a5 goes to h5, then h4, which lies
// above, so 1 + 2 + 4 = 7.
TEST(SelectBoardTransform, WorkedPositions) {
  const TransformCase cases[] = {
      {"castling right: none", kStartposFen.data(), 0},
      {"castling right with the king on e1", "4k3/8/8/8/8/8/8/4K2R w K - 0 1", 0},
      {"king on b1: mirror files", "4k3/8/8/8/8/8/8/1K6 w - - 0 1", 1},
      {"king on g1, pawnless", "4k3/8/8/8/8/8/8/6K1 w - - 0 1", 0},
      {"pawns: files only (b1)", "4k3/4p3/8/8/8/8/4P3/1K6 w - - 0 1", 1},
      {"pawns: files only (h4)", "4k3/p7/8/8/7K/8/8/8 w - - 0 1", 0},
      {"pawns: files only (a8)", "K7/8/8/8/8/8/7p/4k3 w - - 0 1", 1},
      {"king on h4: above the diagonal", "4k3/8/8/8/7K/8/8/8 w - - 0 1", 4},
      {"king on h2: above the diagonal", "4k3/8/8/8/8/8/7K/8 w - - 0 1", 4},
      {"king on a5: flags 1, 2 land on h4", "4k3/8/8/K7/8/8/8/8 w - - 0 1", 7},
      {"king on f8: flag 2 lands on f1, below", "5K2/8/8/8/8/8/8/1k6 w - - 0 1", 2},
      {"king on e5 -> e4, tie broken to keep", "k7/8/8/4K3/8/8/8/8 w - - 0 1", 2},
      {"king on e5 -> e4, tie broken to reflect", "8/8/8/4K3/8/8/8/7k w - - 0 1", 6},
      {"king on e5 -> e4, symmetric board", "8/8/8/4K3/8/8/8/k7 w - - 0 1", 2},
      {"black to move sees its king on e1", "4k3/8/8/8/8/8/8/1K6 b - - 0 1", 0},
      {"black king on c8 is on c1 in its view", "2k5/8/8/8/8/8/8/4K3 b - - 0 1", 1},
      // a8 is a1 in black's view, mirrored to h1 on the diagonal; white's king
      // (d8 after flag 1) is the larger set, so the board is reflected.
      {"black king on a8 reaches the diagonal", "k7/8/8/8/8/8/8/4K3 b - - 0 1", 5},
  };
  for (const auto& c : cases) {
    Board board;
    board.ParseFen(c.fen);
    EXPECT_EQ(SelectBoardTransform(board), c.transform) << c.what;
  }
}

// The sets are tried in turn: all pieces, ours, kings, queens, rooks, knights, bishops. The first
// one that differs from its transposed image decides, keeping the board if it is the smaller and
// reflecting it if it is the larger. Each case makes the earlier sets tie by occupying both b1 and
// h7, which are images of each other (bits 1 and 55), and gives later sets the opposite
// preference, so a changed order alters the answer.
TEST(SelectBoardTransform, DiagonalTieBreakLooksAtTheSetsInOrder) {
  // Kings e4/a8 are symmetric; the first asymmetric set decides. A white rook
  // on b1 (transpose: h7) makes "all pieces" smaller as it is: keep.
  const TransformCase cases[] = {
      {"all pieces: rook b1 keeps", "k7/8/8/8/4K3/8/8/1R6 w - - 0 1", 0},
      {"all pieces: rook h7 reflects", "k7/7R/8/8/4K3/8/8/8 w - - 0 1", 4},
      // Same occupancy, so "all pieces" ties; "our pieces" decides.
      {"our pieces: ours on b1, theirs on h7", "k7/7r/8/8/4K3/8/8/1R6 w - - 0 1", 0},
      {"our pieces: ours on h7, theirs on b1", "k7/7R/8/8/4K3/8/8/1r6 w - - 0 1", 4},
      // Same sides; kings symmetric; queens decide over rooks.
      {"queens: queen b1, rook h7", "k7/7R/8/8/4K3/8/8/1Q6 w - - 0 1", 0},
      {"queens: queen h7, rook b1", "k7/7Q/8/8/4K3/8/8/1R6 w - - 0 1", 4},
      {"rooks: rook b1, knight h7", "k7/7N/8/8/4K3/8/8/1R6 w - - 0 1", 0},
      // Without queens and rooks, knights decide before bishops.
      {"knights: knight b1, bishop h7", "k7/7B/8/8/4K3/8/8/1N6 w - - 0 1", 0},
      {"knights: knight h7, bishop b1", "k7/7N/8/8/4K3/8/8/1B6 w - - 0 1", 4},
  };
  for (const auto& c : cases) {
    Board board;
    board.ParseFen(c.fen);
    EXPECT_EQ(SelectBoardTransform(board), c.transform) << c.what;
  }
}

// FEN placement with every square moved by `transform` (absolute squares).
std::string TransformFen(const std::string& fen, int transform) {
  std::istringstream in(fen);
  std::string placement, rest;
  in >> placement;
  // The rest keeps its leading space, so it can be appended as it is. Side to move, castling and
  // en-passant fields are not transformed, which suits FENs whose last two of these are "-".
  std::getline(in, rest);
  char grid[64];
  // Dots mark empty squares. Moved pieces land in any order, so the whole grid has to be filled in
  // before a row can be written.
  std::fill(grid, grid + 64, '.');
  int rank = 7, file = 0;
  for (char ch : placement) {
    if (ch == '/') {
      --rank;
      file = 0;
    } else if (ch >= '1' && ch <= '8') {
      file += ch - '0';
    } else {
      // Moving one square at a time as a one-bit mask lets the trailing-zero count read back the
      // target. A king on a8 is bit 56; flag 1 moves it to bit 63, and the top row "K7" is written
      // as "7K".
      const uint64_t moved = TransformBitboard(1ULL << (rank * 8 + file), transform);
      grid[std::countr_zero(moved)] = ch;
      ++file;
    }
  }
  std::string out;
  for (int r = 7; r >= 0; --r) {
    int empty = 0;
    for (int f = 0; f < 8; ++f) {
      const char ch = grid[r * 8 + f];
      if (ch == '.') {
        ++empty;
        continue;
      }
      // A run of empty squares is written just before the piece that ends it. The same check after
      // the row writes a run that reaches the h-file, and a row without gaps gets no digit.
      if (empty) out += static_cast<char>('0' + empty);
      empty = 0;
      out += ch;
    }
    if (empty) out += static_cast<char>('0' + empty);
    if (r) out += '/';
  }
  return out + rest;
}

// The transformed formats see a board and its mirror images alike: encoding a
// transformed board gives the same planes.
TEST(EncodeInputPlanes, SymmetricBoardsEncodeAlike) {
  struct Case {
    const char* fen;
    bool pawns;  // with pawns only the file mirror keeps a position legal
  };
  // The set includes boards whose moving king already stands on the diagonal, such as e4 in the
  // second case. There the king's square cannot tell a board from its reflection, so equal planes
  // depend on the tie-break alone.
  const Case cases[] = {
      {"8/8/3k4/8/8/2QK4/8/8 w - - 0 1", false},       {"8/8/8/8/4K3/8/1r6/6nk w - - 7 1", false},
      {"5k2/8/8/2B5/8/8/8/K1N5 b - - 5 40", false},    {"k7/8/8/8/8/8/8/7K w - - 0 1", false},
      {"3q4/8/8/1k6/8/5R2/8/3QK3 w - - 12 50", false}, {"4k3/pp6/8/8/8/8/5PPP/6K1 w - - 0 1", true},
      {"4k3/pp6/8/8/8/8/5PPP/6K1 b - - 3 1", true},
  };
  for (const auto& c : cases) {
    for (int format : {3, 4, 132}) {
      const EncodedPlanes reference = EncodeInputPlanes(format, MakeHistory(c.fen), kFillNo);
      // Symmetry 0 is the reference itself. Each of the others must be undone by the transform
      // that the encoder picks for the moved board, which generally differs from the one picked
      // for the original.
      for (int symmetry = 1; symmetry < 8; ++symmetry) {
        // Flag 2 or 4 would turn the direction in which pawns advance, so the encoder does not
        // treat such images as equal.
        if (c.pawns && symmetry != 1) continue;
        const std::string fen = TransformFen(c.fen, symmetry);
        const EncodedPlanes planes = EncodeInputPlanes(format, MakeHistory(fen), kFillNo);
        for (int i = 0; i < kInputPlanes; ++i) {
          EXPECT_EQ(planes[i].mask, reference[i].mask)
              << c.fen << " as " << fen << " format " << format << " plane " << i;
          EXPECT_EQ(planes[i].value, reference[i].value);
        }
      }
    }
  }
}

// The transformed formats' planes are the untransformed planes with the chosen
// transform applied to every plane but 109 to 111 (and empty or full ones).
TEST(EncodeInputPlanes, TransformedPlanesAreTheTransformOfThePlainOnes) {
  const char* fens[] = {"8/8/3k4/8/8/2QK4/8/8 w - - 0 1", "2k5/8/8/2B5/8/8/8/K1N5 b - - 5 40",
                        "4k3/pp6/8/8/8/8/5PPP/1K6 w - - 0 1", "K7/8/8/8/8/8/7p/4k3 w - - 0 1",
                        "1k6/8/8/8/8/8/8/6RK w - - 0 1"};
  for (const char* fen : fens) {
    const GameHistory history = MakeHistory(fen);
    int transform = -1;
    // Format 2 is the plain partner because it shares format 3's rook-square castling planes and
    // raw rule-50 count; formats 4 and 132 divide that count by 100, so plane 109 would differ in
    // value. A history of one position with kFillNo also keeps format 3's step cuts out of the
    // comparison.
    const EncodedPlanes plain = EncodeInputPlanes(2, history, kFillNo);
    const EncodedPlanes transformed = EncodeInputPlanes(3, history, kFillNo, &transform);
    // Guards the test itself: with a transform of 0 the comparison below would hold without
    // showing that anything had been moved.
    EXPECT_NE(transform, 0) << fen;
    for (int i = 0; i < kInputPlanes; ++i) {
      if (i == 108) continue;  // format 2: side to move; format 3: en-passant markers
      const uint64_t mask = plain[i].mask;
      // Planes from 109 on are compared unmoved whatever they hold. For an empty or full mask the
      // exception changes nothing, since every transform maps those onto themselves.
      const bool keep = i >= 109 || mask == 0 || mask == kFull;
      EXPECT_EQ(transformed[i].mask, keep ? mask : TransformBitboard(mask, transform))
          << fen << " plane " << i;
      EXPECT_EQ(transformed[i].value, plain[i].value) << fen << " plane " << i;
    }
  }
}

}  // namespace
}  // namespace vantal
