#pragma once

// The links of the responder chain between a search and the UCI output. A
// search reports to the first link; each transforming link changes the data
// in place and passes it on to the next link, which it owns; the last links
// forward to a responder that prints (or, in the benchmark and self-play, to
// callbacks that collect the output).
//
// The engine's chain, in the direction the data flows, each link present
// only under its condition: MovesLeftResponseFilter, WDLResponseFilter,
// Chess960Transformer, PonderResponseTransformer, NonOwningUciRespondForwarder,
// then the engine's CallbackUciResponder. So castling is rewritten before the
// ponder transformer compares moves with the ponder move's text.
//
// Thread rules: links are called from search worker and watchdog threads. No
// link changes its own state after construction, so a chain needs no lock;
// the printer at its end takes the output lock.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chess/board.h"
#include "uci/callbacks.h"

namespace vantal {

class UciLoop;

// Calls one callable per operation; the data reaches them read-only. Without
// an error callable an error goes to the info callable as UciResponder's
// default report.
class CallbackUciResponder : public UciResponder {
 public:
  using BestMoveCallback = std::function<void(const BestMoveInfo&)>;
  using ThinkingCallback = std::function<void(const std::vector<ThinkingInfo>&)>;
  using ErrorCallback = std::function<void(const std::string&)>;

  CallbackUciResponder(BestMoveCallback bestmove, ThinkingCallback info,
                       ErrorCallback error = nullptr)
      : bestmove_callback_(std::move(bestmove)),
        info_callback_(std::move(info)),
        error_callback_(std::move(error)) {}

  void EmitBestMove(BestMoveInfo& info) override { bestmove_callback_(info); }
  void EmitThinking(std::vector<ThinkingInfo>& infos) override { info_callback_(infos); }
  void EmitError(const std::string& message) override {
    if (error_callback_) {
      error_callback_(message);
    } else {
      UciResponder::EmitError(message);
    }
  }

 private:
  const BestMoveCallback bestmove_callback_;
  const ThinkingCallback info_callback_;
  const ErrorCallback error_callback_;
};

// The printer at the end of the engine's chain: a CallbackUciResponder bound
// to the loop's WriteBestMove and WriteInfo, with errors written as
// "error <message>". The loop must outlive it.
std::unique_ptr<CallbackUciResponder> MakeUciPrintingResponder(UciLoop& loop);

// Forwards unchanged to a responder it does not own, which must outlive it.
class NonOwningUciRespondForwarder : public UciResponder {
 public:
  explicit NonOwningUciRespondForwarder(UciResponder& target) : target_(target) {}

  void EmitBestMove(BestMoveInfo& info) override { target_.EmitBestMove(info); }
  void EmitThinking(std::vector<ThinkingInfo>& infos) override { target_.EmitThinking(infos); }
  void EmitError(const std::string& message) override { target_.EmitError(message); }

 private:
  UciResponder& target_;
};

// Adjusts the data, then passes the same data to the next responder, which it
// owns. The adjustments do nothing unless a subclass overrides them.
class TransformingUciResponder : public UciResponder {
 public:
  explicit TransformingUciResponder(std::unique_ptr<UciResponder> next) : next_(std::move(next)) {}

  void EmitBestMove(BestMoveInfo& info) final {
    AdjustBestMove(info);
    next_->EmitBestMove(info);
  }
  void EmitThinking(std::vector<ThinkingInfo>& infos) final {
    AdjustThinking(infos);
    next_->EmitThinking(infos);
  }
  // Errors pass unchanged.
  void EmitError(const std::string& message) final { next_->EmitError(message); }

 protected:
  virtual void AdjustBestMove(BestMoveInfo&) {}
  virtual void AdjustThinking(std::vector<ThinkingInfo>&) {}

 private:
  const std::unique_ptr<UciResponder> next_;
};

// For interfaces without Chess960 notation: castling from the standard king
// square, which the engine writes as the king taking its own rook (e1h1,
// e1a1), becomes the king's two-square move (e1g1, e1c1). Castling from other
// squares (Chess960 start positions) stays as it is. Lines are followed on a
// fresh copy of the searched position, so castling later in a pv is found.
class Chess960Transformer : public TransformingUciResponder {
 public:
  // board: the position the search runs on.
  Chess960Transformer(std::unique_ptr<UciResponder> next, const Board& board)
      : TransformingUciResponder(std::move(next)), board_(board) {}

 protected:
  // The line [best move, ponder move].
  void AdjustBestMove(BestMoveInfo& info) override;
  // The pv of every line.
  void AdjustThinking(std::vector<ThinkingInfo>& infos) override;

 private:
  // Rewrites a line of moves (white's view) from the stored position on. The
  // line is followed up to its first all-zero move, which stays as it is
  // together with the moves after it.
  void TransformLine(MoveVector& moves) const;

  const Board board_;
};

// A ponder search runs on the position before the ponder move, so its lines
// start with the opponent's move. This link turns a report into the view of
// the side to move after the ponder move: one line, taken from the line with
// multipv 1 (or the only line), with mate and score negated, win and loss
// of the wdl exchanged (so it agrees with the score), depth and seldepth one
// less, and the pv of a line that begins with the ponder move, without that
// move (empty when no line does). The other fields pass on as they are. The
// best move passes unchanged.
class PonderResponseTransformer : public TransformingUciResponder {
 public:
  PonderResponseTransformer(std::unique_ptr<UciResponder> next, std::string ponder_move)
      : TransformingUciResponder(std::move(next)), ponder_move_(std::move(ponder_move)) {}

 protected:
  void AdjustThinking(std::vector<ThinkingInfo>& infos) override;

 private:
  const std::string ponder_move_;  // the move text as it was received
};

// Removes the wdl of every line.
class WDLResponseFilter : public TransformingUciResponder {
 public:
  using TransformingUciResponder::TransformingUciResponder;

 protected:
  void AdjustThinking(std::vector<ThinkingInfo>& infos) override;
};

// Removes the moves-left estimate of every line.
class MovesLeftResponseFilter : public TransformingUciResponder {
 public:
  using TransformingUciResponder::TransformingUciResponder;

 protected:
  void AdjustThinking(std::vector<ThinkingInfo>& infos) override;
};

}  // namespace vantal
