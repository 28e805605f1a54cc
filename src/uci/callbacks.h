#pragma once

// What a search reports and what a "go" asks for: the records that pass between
// the search, the responder chain and the UCI loop, and the responder
// interface. Only data and contracts here; the UCI loop does the printing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chess/types.h"

namespace vantal {

// The one best-move reply of a search. The search sets the two moves and leaves
// the self-play fields absent.
struct BestMoveInfo {
  BestMoveInfo() = default;
  explicit BestMoveInfo(Move best, Move ponder_move = Move())
      : bestmove(best), ponder(ponder_move) {}

  Move bestmove;                 // the all-zero move: none
  Move ponder;                   // the all-zero move: none
  int32_t player = -1;           // self-play player number; -1: absent
  int32_t game_id = -1;          // self-play game number; -1: absent
  std::optional<bool> is_black;  // self-play: the reporting player has black
};

// Win, draw and loss, in permille.
struct WdlPermille {
  int32_t w = 0;
  int32_t d = 0;
  int32_t l = 0;
  bool operator==(const WdlPermille&) const = default;
};

// One "info" line. A default one has every field absent; one with only a comment
// is a free-text line ("info string ..."). Copied field by field.
struct ThinkingInfo {
  int32_t depth = -1;                 // below 0: absent (0 is shown as 1)
  int32_t seldepth = -1;              // below 0: absent
  int64_t time = -1;                  // ms since the move's start; below 0: absent
  int64_t nodes = -1;                 // below 0: absent
  int32_t nps = -1;                   // nodes per second; below 0: absent
  int32_t hashfull = -1;              // cache fill, permille; below 0: absent
  std::optional<int32_t> mate;        // moves to mate, negative when being mated
  std::optional<int32_t> score;       // in the unit the score type chooses (centipawns)
  std::optional<WdlPermille> wdl;     // win, draw, loss
  int32_t tbhits = -1;                // tablebase hits; below 0: absent
  MoveVector pv;                      // as the GUI sees them, castling as king takes rook
  int32_t multipv = -1;               // index of the line; below 0: absent
  std::string comment;                // free text; empty: absent
  int32_t player = -1;                // self-play player number; -1: absent
  int32_t game_id = -1;               // self-play game number; -1: absent
  std::optional<bool> is_black;       // self-play: the reporting player has black
  std::optional<int32_t> moves_left;  // estimated moves left
};

// The parameters of one "go". An absent value differs from 0: "go nodes 0"
// carries nodes = 0. The side to move's clock is wtime/winc for white, btime/binc
// for black.
struct GoArguments {
  std::optional<int64_t> wtime;          // white's remaining time, ms
  std::optional<int64_t> btime;          // black's remaining time, ms
  std::optional<int64_t> winc;           // white's increment, ms
  std::optional<int64_t> binc;           // black's increment, ms
  std::optional<int32_t> movestogo;      // moves to the next time control
  std::optional<int32_t> depth;          // depth limit
  std::optional<int32_t> nodes;          // node limit
  std::optional<int64_t> movetime;       // time for this move, ms
  bool infinite = false;                 // search until "stop"
  std::vector<std::string> searchmoves;  // move texts the search is restricted to
  bool ponder = false;                   // search in ponder mode
};

// A receiver of search output. Links of the responder chain may change the data
// in place before passing it on (castling form, WDL and moves-left filters,
// ponder view); the last link prints. Called from search worker and watchdog
// threads: an implementation must be safe for that, and one call's lines are
// one batch that no other output may interleave.
class UciResponder {
 public:
  virtual ~UciResponder() = default;
  // The best-move reply, once at the end of a search.
  virtual void EmitBestMove(BestMoveInfo& info) = 0;
  // All lines of one report in one call.
  virtual void EmitThinking(std::vector<ThinkingInfo>& infos) = 0;
  // The error that ended the search (one of its threads failed), once and
  // before its reply, which then names no move. By default a report of one
  // line whose comment is "Unhandled exception in worker thread: " and the
  // message; the engine's printer writes the UCI line "error <message>".
  virtual void EmitError(const std::string& message) {
    std::vector<ThinkingInfo> infos(1);
    infos[0].comment = "Unhandled exception in worker thread: " + message;
    EmitThinking(infos);
  }
};

}  // namespace vantal
