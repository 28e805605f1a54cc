/*
 * Edits best moves and thinking infos in place before they are printed through the loop. Castling
 * moves are rewritten by replaying the line on a board, ponder output is turned to the other
 * side's view, and two filters blank optional fields.
 */
#include "chess/responders.h"

#include <cstdint>
#include <limits>

#include "chess/uciloop.h"

namespace vantal {
namespace {

constexpr Square kE1 = 4;
constexpr Square kA1 = 0;
constexpr Square kC1 = 2;
constexpr Square kG1 = 6;
constexpr Square kH1 = 7;

// -value without overflow: the lowest int32 becomes the highest.
int32_t Negated(int32_t value) {
  return value == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max()
                                                      : -value;
}

}  // namespace

// Both lambdas hold `loop` by reference, so it must outlive the responder.
std::unique_ptr<CallbackUciResponder> MakeUciPrintingResponder(UciLoop& loop) {
  return std::make_unique<CallbackUciResponder>(
      [&loop](const BestMoveInfo& info) { loop.WriteBestMove(info); },
      [&loop](const std::vector<ThinkingInfo>& infos) { loop.WriteInfo(infos); });
}

void Chess960Transformer::TransformLine(MoveVector& moves) const {
  Board board = board_;
  for (Move& stored : moves) {
    // An all-zero move ends the line: nothing after it can be followed.
    if (stored.is_null()) return;
    // Lines carry absolute squares while the board is seen from the side to move, so Black's moves
    // are mirrored here and mirrored back when stored.
    const Move move = board.flipped() ? stored.Mirrored() : stored;
    Move shown = move;
    // A king moving onto its own piece is castling: e1h1 is shown as e1g1, e1a1 as e1c1. A king
    // starting elsewhere keeps its king-takes-rook form.
    if (move.from() == board.our_king() && Contains(board.ours(), move.to()) &&
        move.from() == kE1) {
      if (move.to() == kH1) shown = Move(kE1, kG1);
      if (move.to() == kA1) shown = Move(kE1, kC1);
    }
    stored = board.flipped() ? shown.Mirrored() : shown;
    // The board plays the unconverted move; only the stored text changes.
    board.PlayMove(move);
    board.SwapSides();
  }
}

void Chess960Transformer::AdjustBestMove(BestMoveInfo& info) {
  // A null ponder move simply ends the line and stays null.
  MoveVector line = {info.bestmove, info.ponder};
  TransformLine(line);
  info.bestmove = line[0];
  info.ponder = line[1];
}

void Chess960Transformer::AdjustThinking(std::vector<ThinkingInfo>& infos) {
  for (auto& info : infos) TransformLine(info.pv);
}

void PonderResponseTransformer::AdjustThinking(std::vector<ThinkingInfo>& infos) {
  ThinkingInfo result;
  for (const auto& info : infos) {
    if (info.multipv <= 1) {
      result = info;
      // Values change sides with the ponder move: score 35 at depth 12 becomes -35 at depth 11.
      if (result.mate) result.mate = Negated(*result.mate);
      if (result.score) result.score = Negated(*result.score);
      if (result.depth > 1) --result.depth;
      if (result.seldepth > 1) --result.seldepth;
      result.pv.clear();
    }
    if (!info.pv.empty() && info.pv.front().ToUciText() == ponder_move_) {
      // Only a line starting with the ponder move supplies a continuation, without that move.
      result.pv.assign(info.pv.begin() + 1, info.pv.end());
    }
  }
  infos.assign(1, std::move(result));
}

void WDLResponseFilter::AdjustThinking(std::vector<ThinkingInfo>& infos) {
  for (auto& info : infos) info.wdl.reset();
}

void MovesLeftResponseFilter::AdjustThinking(std::vector<ThinkingInfo>& infos) {
  for (auto& info : infos) info.moves_left.reset();
}

}  // namespace vantal
