#pragma once

namespace vantal {

// Win/draw/loss of a tablebase probe, from the side to move's view.
enum TablebaseWdl : int {
  kTablebaseLoss = -2,
  kTablebaseBlessedLoss = -1,  // a loss the 50-move rule turns into a draw
  kTablebaseDraw = 0,
  kTablebaseCursedWin = 1,  // a win the 50-move rule turns into a draw
  kTablebaseWin = 2,
};

// The status every probe reports through its output argument.
enum ProbeResultCode : int {
  kProbeFailed = 0,       // no table, an unusable file or a failed sub-probe
  kProbeOk = 1,           // the table's value (or a capture's no better than it)
  kProbeZeroingBest = 2,  // the best move is a capture (or pawn move) found by the search
  kProbeOtherSide = -1,   // DTZ only: the table holds the other side to move
};

}  // namespace vantal
