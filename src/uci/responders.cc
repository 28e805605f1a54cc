/*
 * Builds the printing end of the responder chain and edits search output on its way there. The
 * base class calls an Adjust method and then hands the same object on, so later links see these
 * in-place edits. The castling rewrite replays moves on a local board, and the ponder view folds a
 * report into one line.
 */
#include "uci/responders.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "chess/castling.h"
#include "uci/uciloop.h"

namespace vantal {
namespace {

// -value without overflow: the lowest int32 becomes the highest.
int32_t Negated(int32_t value) {
  return value == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max()
                                                      : -value;
}

}  // namespace

std::unique_ptr<CallbackUciResponder> MakeUciPrintingResponder(UciLoop& loop) {
  return std::make_unique<CallbackUciResponder>(
      [&loop](const BestMoveInfo& info) { loop.WriteBestMove(info); },
      [&loop](const std::vector<ThinkingInfo>& infos) { loop.WriteInfo(infos); },
      [&loop](const std::string& message) { loop.WriteLine("error " + message); });
}

void Chess960Transformer::TransformLine(MoveVector& moves) const {
  Board board = board_;
  for (Move& stored : moves) {
    // An all-zero move ends the line: nothing after it can be followed.
    if (stored.is_null()) return;
    // Stored moves keep white's view, so they are mirrored while the board is flipped and mirrored
    // back after rewriting.
    const Move move = board.flipped() ? stored.Mirrored() : stored;
    const Move shown = CastlingAsKingTwoSquares(board, move);
    stored = board.flipped() ? shown.Mirrored() : shown;
    // Plays the engine's own form, not the rewritten one, which is for output only.
    board.PlayMove(move);
    board.SwapSides();
  }
}

void Chess960Transformer::AdjustBestMove(BestMoveInfo& info) {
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
      if (result.mate) result.mate = Negated(*result.mate);
      if (result.score) result.score = Negated(*result.score);
      if (result.wdl) std::swap(result.wdl->w, result.wdl->l);
      // Depth 12 becomes 11, while 1, 0 and the absent -1 stay, so no present depth turns absent.
      if (result.depth > 1) --result.depth;
      if (result.seldepth > 1) --result.seldepth;
      result.pv.clear();
    }
    if (!info.pv.empty() && info.pv.front().ToUciText() == ponder_move_) {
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
