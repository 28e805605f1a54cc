/*
 * Feeds hand-made thinking reports and best moves through responder links and compares what comes
 * out with the expected UCI text. A link owns the next one and passes a report on after changing
 * it: the castling rewrite needs the searched position, the ponder view needs the ponder move as
 * text, and the filters drop one field. In the tests of single links a Sink stands at the end and
 * keeps what arrives, while the chain test prints through a loop. Order matters when links are
 * combined, because the ponder view compares text that the castling rewrite may have changed.
 */
#include "uci/responders.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/board_util.h"
#include "uci/uciloop.h"

namespace vantal {
namespace {

Move M(const std::string& text) { return Move::FromText(text, false); }

MoveVector Moves(const std::vector<std::string>& texts) {
  MoveVector moves;
  for (const auto& t : texts) moves.push_back(M(t));
  return moves;
}

// Tests compare moves as UCI text, so a mismatch prints readable moves.
std::vector<std::string> Texts(const MoveVector& moves) {
  std::vector<std::string> texts;
  for (const Move m : moves) texts.push_back(m.ToUciText());
  return texts;
}

// Keeps what reaches the end of a chain.
struct Sink {
  // The callbacks hold a pointer to this Sink, so it must outlive the responder and must not be
  // moved. The tests declare the Sink before the link, which means it is destroyed after it.
  std::unique_ptr<UciResponder> Responder() {
    return std::make_unique<CallbackUciResponder>(
        [this](const BestMoveInfo& info) { bestmoves.push_back(info); },
        [this](const std::vector<ThinkingInfo>& infos) { batches.push_back(infos); });
  }
  std::vector<BestMoveInfo> bestmoves;
  std::vector<std::vector<ThinkingInfo>> batches;
};

// ---------------------------------------------------------------------------
// Castling rewrite.

constexpr const char* kCastlingWhite = "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1";
// The same board as above with black to move, so that the first move of a line is black's.
constexpr const char* kCastlingBlack = "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R b KQkq - 0 1";

// The line is given in king-takes-rook form, and shown is what must reach the sink.
struct LineCase {
  const char* name;
  const char* fen;
  std::vector<std::string> line;
  std::vector<std::string> shown;
};

class Chess960TransformerTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(Chess960TransformerTest, RewritesStandardCastlingInThePv) {
  Sink sink;
  Chess960Transformer transformer(sink.Responder(), BoardFromFen(GetParam().fen));
  ThinkingInfo info;
  info.pv = Moves(GetParam().line);
  std::vector<ThinkingInfo> batch = {info, info};
  transformer.EmitThinking(batch);
  // Fatal checks, since the lines below index into the batch and would read past its end if one
  // were missing.
  ASSERT_EQ(sink.batches.size(), 1u);
  ASSERT_EQ(sink.batches[0].size(), 2u);
  // Each line starts again from the searched position.
  EXPECT_EQ(Texts(sink.batches[0][0].pv), GetParam().shown);
  EXPECT_EQ(Texts(sink.batches[0][1].pv), GetParam().shown);
}

// Whether a move is castling depends on the board at that point of the line, so moves have to be
// played out one after another. In BothSides e1h1 is white's and e8a8 black's reply, and both
// change. In KingStep f1 and d8 are empty, so nothing does.
INSTANTIATE_TEST_SUITE_P(
    Lines, Chess960TransformerTest,
    ::testing::Values(LineCase{"WhiteKingSide", kCastlingWhite, {"e1h1"}, {"e1g1"}},
                      LineCase{"WhiteQueenSide", kCastlingWhite, {"e1a1"}, {"e1c1"}},
                      LineCase{"BothSides", kCastlingWhite, {"e1h1", "e8a8"}, {"e1g1", "e8c8"}},
                      LineCase{"BlackToMove", kCastlingBlack, {"e8h8", "e1a1"}, {"e8g8", "e1c1"}},
                      LineCase{"CastlesInTheThirdMove",
                               kCastlingWhite,
                               {"a2a3", "h7h6", "e1h1", "e8h8"},
                               {"a2a3", "h7h6", "e1g1", "e8g8"}},
                      // After castling the king stands on g1: its step to h1 is no castling.
                      LineCase{"KingAfterCastling",
                               kCastlingWhite,
                               {"e1h1", "a7a6", "g1h1"},
                               {"e1g1", "a7a6", "g1h1"}},
                      LineCase{"KingStep", kCastlingWhite, {"e1f1", "e8d8"}, {"e1f1", "e8d8"}},
                      // Castling from other squares (Chess960) keeps the king-takes-rook form.
                      LineCase{"Chess960KingOnB1",
                               "1r4kr/pppppppp/8/8/8/8/PPPPPPPP/1R4KR w KQkq - 0 1",
                               {"g1h1", "g8h8"},
                               {"g1h1", "g8h8"}},
                      LineCase{"Chess960RookOnB1",
                               "1r2k2r/pppppppp/8/8/8/8/PPPPPPPP/1R2K2R w KQkq - 0 1",
                               {"e1b1", "e8b8"},
                               {"e1b1", "e8b8"}},
                      LineCase{"EmptyPv", kCastlingWhite, {}, {}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Chess960Transformer, RewritesBestAndPonderMove) {
  struct Case {
    const char* fen;
    const char* best;
    const char* ponder;  // nullptr: none
    std::string line;
  };
  // The ponder move is judged on the board after the best move: with white to move, e8a8 is
  // black's castling reply. In the last row the best move is plain, yet the ponder move must still
  // turn into e8g8.
  const Case cases[] = {
      {kCastlingWhite, "e1h1", "e8a8", "bestmove e1g1 ponder e8c8"},
      {kCastlingWhite, "e1a1", nullptr, "bestmove e1c1"},
      {kCastlingBlack, "e8h8", nullptr, "bestmove e8g8"},
      {kCastlingBlack, "e8a8", "e1h1", "bestmove e8c8 ponder e1g1"},
      {kCastlingWhite, "a2a3", "e8h8", "bestmove a2a3 ponder e8g8"},
  };
  for (const auto& c : cases) {
    Sink sink;
    Chess960Transformer transformer(sink.Responder(), BoardFromFen(c.fen));
    // A default Move is null and stands for "no ponder move"; the text line then ends after the
    // best move.
    BestMoveInfo info(M(c.best), c.ponder ? M(c.ponder) : Move());
    transformer.EmitBestMove(info);
    ASSERT_EQ(sink.bestmoves.size(), 1u);
    // The position and best move are added to a failure so that the row can be told apart.
    EXPECT_EQ(UciBestMoveLine(sink.bestmoves[0]), c.line) << c.fen << " " << c.best;
  }
}

TEST(Chess960Transformer, LeavesANullBestMoveAlone) {
  // A search without legal moves reports the all-zero move: nothing is played.
  Sink sink;
  Chess960Transformer transformer(sink.Responder(), BoardFromFen(kCastlingBlack));
  // A default BestMoveInfo holds two null moves, and the transformer must hand both on as they
  // are.
  BestMoveInfo info;
  transformer.EmitBestMove(info);
  ASSERT_EQ(sink.bestmoves.size(), 1u);
  EXPECT_TRUE(sink.bestmoves[0].bestmove.is_null());
  EXPECT_TRUE(sink.bestmoves[0].ponder.is_null());
}

// ---------------------------------------------------------------------------
// Ponder view.

ThinkingInfo Line(int multipv, std::vector<std::string> pv, int score) {
  ThinkingInfo info;
  info.multipv = multipv;
  info.pv = Moves(pv);
  info.score = score;
  // Fixed depths, so the expected texts of the tests using this helper show 9 and 19 after the
  // ponder view takes one ply off.
  info.depth = 10;
  info.seldepth = 20;
  return info;
}

std::vector<ThinkingInfo> Ponder(const std::string& ponder_move, std::vector<ThinkingInfo> batch) {
  Sink sink;
  PonderResponseTransformer transformer(sink.Responder(), ponder_move);
  transformer.EmitThinking(batch);
  // A fatal check cannot be used in a function that returns a value. This one only records the
  // failure, and the fallback below then returns an empty batch instead of indexing a missing one.
  EXPECT_EQ(sink.batches.size(), 1u);
  return sink.batches.empty() ? std::vector<ThinkingInfo>{} : sink.batches[0];
}

TEST(PonderResponseTransformer, ShowsTheLineAfterThePonderMove) {
  // The matching first move is cut off and the rest becomes the pv. Score 35 turns into -35 and
  // wdl 500 300 200 into 200 300 500, while time, nodes and the other counters stay. A multipv of
  // -1 is left out of the text.
  ThinkingInfo info = Line(-1, {"e7e5", "g1f3", "b8c6"}, 35);
  info.wdl = WdlPermille{500, 300, 200};
  info.moves_left = 40;
  info.time = 1234;
  info.nodes = 5678;
  info.nps = 90;
  info.hashfull = 11;
  info.tbhits = 3;
  info.comment = "c";
  const auto out = Ponder("e7e5", {info});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(UciInfoLine(out[0]),
            "info depth 9 seldepth 19 time 1234 nodes 5678 score cp -35 wdl 200 300 500 "
            "movesleft 40 hashfull 11 nps 90 tbhits 3 pv g1f3 b8c6 string c");
}

TEST(PonderResponseTransformer, OtherFirstMoveLeavesAnEmptyPv) {
  // The figures are turned even though no line matches: 10 still becomes -10. The empty pv leaves
  // no "pv" word in the output.
  const auto out = Ponder("e7e5", {Line(1, {"d7d5", "e4d5"}, 10)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(UciInfoLine(out[0]), "info depth 9 seldepth 19 score cp -10 multipv 1");
}

TEST(PonderResponseTransformer, MatchesTheTextExactly) {
  // Upper case or a missing promotion letter is another text.
  EXPECT_TRUE(Ponder("E7E5", {Line(1, {"e7e5", "g1f3"}, 0)})[0].pv.empty());
  // The promotion letter is part of the compared text, so the full "a7a8q" matches and leaves
  // g1f3.
  EXPECT_EQ(Texts(Ponder("a7a8q", {Line(1, {"a7a8q", "g1f3"}, 0)})[0].pv),
            (std::vector<std::string>{"g1f3"}));
  EXPECT_TRUE(Ponder("a7a8", {Line(1, {"a7a8q", "g1f3"}, 0)})[0].pv.empty());
}

TEST(PonderResponseTransformer, CollapsesMultipvLinesIntoTheFirst) {
  // Three lines go in and one comes out, with the multipv number and score of the first (20
  // becomes -20). The scores 5 and -40 are dropped.
  const auto out = Ponder("e7e5", {Line(1, {"e7e5", "g1f3"}, 20), Line(2, {"c7c5", "g1f3"}, 5),
                                   Line(3, {"e7e6", "d2d4"}, -40)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(UciInfoLine(out[0]), "info depth 9 seldepth 19 score cp -20 multipv 1 pv g1f3");
}

TEST(PonderResponseTransformer, ALaterLineWithThePonderMoveGivesThePv) {
  // The rule takes the pv of any line that begins with the ponder move, and
  // the figures of the first line.
  const auto out = Ponder("e7e5", {Line(1, {"c7c5", "g1f3"}, 20), Line(2, {"e7e5", "b1c3"}, 5)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(UciInfoLine(out[0]), "info depth 9 seldepth 19 score cp -20 multipv 1 pv b1c3");
}

// The figures turn to the side to move after the ponder move: mate and score
// negated, win and loss exchanged, depths one ply less.
TEST(PonderResponseTransformer, AdjustsDepthsScoresAndWdl) {
  struct Case {
    int depth, seldepth;
    std::optional<int32_t> mate, score;
    std::optional<WdlPermille> wdl;
    std::string line;
  };
  // Depths of 1 or below are not lowered: seldepth 1 stays 1, 0 stays 0, and -1 stays absent.
  // Depth 0 prints as 1 because the writer shows it so. Mate and score can both be present, and
  // each is negated separately: mate -4 with score 0 gives mate 4 and cp 0.
  const Case cases[] = {
      {1, 1, std::nullopt, std::nullopt, std::nullopt, "info depth 1 seldepth 1"},
      {0, 0, std::nullopt, std::nullopt, std::nullopt, "info depth 1 seldepth 0"},
      {2, -1, 3, std::nullopt, WdlPermille{1000, 0, 0}, "info depth 1 score mate -3 wdl 0 0 1000"},
      {-1, 5, -4, 0, WdlPermille{0, 0, 1000},
       "info seldepth 4 score mate 4 score cp 0 wdl 1000 0 0"},
      {3, 7, std::nullopt, -12780, WdlPermille{0, 1, 999},
       "info depth 2 seldepth 6 score cp 12780 wdl 999 1 0"},
      {3, 7, std::nullopt, 25, WdlPermille{412, 350, 238},
       "info depth 2 seldepth 6 score cp -25 wdl 238 350 412"},
      // Negating the lowest number saturates instead of overflowing.
      {-1, -1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
       std::nullopt, "info score mate 2147483647 score cp -2147483647"},
  };
  for (const auto& c : cases) {
    ThinkingInfo info;
    info.depth = c.depth;
    info.seldepth = c.seldepth;
    info.mate = c.mate;
    info.score = c.score;
    info.wdl = c.wdl;
    // The reports here have an empty pv, which never matches the ponder move, so the rows test the
    // figures alone.
    const auto out = Ponder("e7e5", {info});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(UciInfoLine(out[0]), c.line);
  }
}

TEST(PonderResponseTransformer, PassesTheBestMoveUnchanged) {
  Sink sink;
  PonderResponseTransformer transformer(sink.Responder(), "e7e5");
  // The best move equals the ponder move on purpose: unlike the first move of a pv, it must not be
  // cut off.
  BestMoveInfo info(M("e7e5"), M("g1f3"));
  transformer.EmitBestMove(info);
  ASSERT_EQ(sink.bestmoves.size(), 1u);
  EXPECT_EQ(UciBestMoveLine(sink.bestmoves[0]), "bestmove e7e5 ponder g1f3");
}

// ---------------------------------------------------------------------------
// Filters.

TEST(ResponseFilters, RemoveTheirFieldFromEveryLine) {
  // Both optional fields are set, so each block below shows that its filter removes one and leaves
  // the other along with the depth.
  ThinkingInfo info;
  info.wdl = WdlPermille{1, 2, 997};
  info.moves_left = 12;
  info.depth = 4;
  {
    Sink sink;
    WDLResponseFilter filter(sink.Responder());
    std::vector<ThinkingInfo> batch = {info, info};
    filter.EmitThinking(batch);
    // Using at() makes a missing batch throw, which fails the test instead of reading an absent
    // element.
    ASSERT_EQ(sink.batches.at(0).size(), 2u);
    for (const auto& i : sink.batches[0]) EXPECT_EQ(UciInfoLine(i), "info depth 4 movesleft 12");
  }
  {
    Sink sink;
    MovesLeftResponseFilter filter(sink.Responder());
    std::vector<ThinkingInfo> batch = {info, info};
    filter.EmitThinking(batch);
    ASSERT_EQ(sink.batches.at(0).size(), 2u);
    for (const auto& i : sink.batches[0]) EXPECT_EQ(UciInfoLine(i), "info depth 4 wdl 1 2 997");
  }
}

// ---------------------------------------------------------------------------
// The engine's whole chain, printing through a loop.

TEST(ResponderChain, EngineChainPrintsTheTransformedReport) {
  // The loop is never run here; it only supplies the output that the printer writes to, so its
  // input can stay empty.
  std::istringstream in;
  std::ostringstream out;
  UciLoop loop(in, out);
  const auto printer = MakeUciPrintingResponder(loop);
  // Searching black's castling position, the ponder move being black's
  // king-side castling: castling is rewritten before the ponder comparison.
  std::unique_ptr<UciResponder> chain = std::make_unique<NonOwningUciRespondForwarder>(*printer);
  // The chain is built from its end to its front, each link taking over the one made before. A
  // report therefore meets the filters first, then the castling rewrite, the ponder view and the
  // printer. With the two transformers swapped, "e8g8" would be compared with the raw e8h8 and the
  // pv would be lost.
  chain = std::make_unique<PonderResponseTransformer>(std::move(chain), "e8g8");
  chain = std::make_unique<Chess960Transformer>(std::move(chain), BoardFromFen(kCastlingBlack));
  chain = std::make_unique<WDLResponseFilter>(std::move(chain));
  chain = std::make_unique<MovesLeftResponseFilter>(std::move(chain));

  // On the way e8h8 becomes e8g8 and is cut off as the ponder move, e1a1 becomes e1c1, and score
  // 15 becomes -15. The wdl and moves-left values set below must not show up in the print.
  ThinkingInfo info = Line(-1, {"e8h8", "e1a1", "a7a6"}, 15);
  info.wdl = WdlPermille{1, 2, 3};
  info.moves_left = 33;
  std::vector<ThinkingInfo> batch = {info};
  chain->EmitThinking(batch);
  // Both moves are rewritten, to e8g8 and e1g1, but the ponder view leaves the pair whole.
  BestMoveInfo best(M("e8h8"), M("e1h1"));
  chain->EmitBestMove(best);
  // A failed search: its error passes every link unchanged and prints as a
  // UCI error line; its reply names no move.
  chain->EmitError("backend lost");
  BestMoveInfo none;
  chain->EmitBestMove(none);
  chain.reset();  // the printer outlives the chain

  EXPECT_EQ(out.str(),
            "info depth 9 seldepth 19 score cp -15 pv e1c1 a7a6\n"
            "bestmove e8g8 ponder e1g1\n"
            "error backend lost\n"
            "bestmove 0000\n");
}

// Without an error callable an error becomes one comment line for the info
// callable (the benchmark's and self-play's collectors see it there).
TEST(ResponderChain, ErrorsWithoutAnErrorCallableBecomeAComment) {
  // The Sink passes two callables and none for errors, so the message has to arrive as a batch
  // holding one line.
  Sink sink;
  std::unique_ptr<UciResponder> chain = std::make_unique<WDLResponseFilter>(sink.Responder());
  chain->EmitError("backend lost");
  ASSERT_EQ(sink.batches.size(), 1u);
  ASSERT_EQ(sink.batches[0].size(), 1u);
  // Only the comment may be set in that line; a depth or score would also appear in this text.
  EXPECT_EQ(UciInfoLine(sink.batches[0][0]),
            "info string Unhandled exception in worker thread: backend lost");
}

}  // namespace
}  // namespace vantal
