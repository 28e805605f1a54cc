#pragma once

// What self-play reports on standard output: one finished game (the
// "gameready" line, after a "resign_report" line for games played without
// resignation) and a tournament's running score (the "tournamentstatus"
// line).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chess/move.h"
#include "chess/position.h"

namespace vantal {

// One finished self-play game.
struct GameInfo {
  GameOutcome result = GameOutcome::kUndecided;
  std::string trainingfile;    // path of the game's training file; empty: none written
  std::string from_fen;        // the position the game started from
  MoveVector moves;            // every move from from_fen on (opening moves too), white's view
  int32_t play_start_ply = 0;  // opening moves played before the engines took over
  int32_t gameid = -1;         // the game's number in the tournament; -1: absent
  std::optional<bool> player1_black;  // player 1 had black
  std::optional<float>
      fp_threshold;  // the resignation threshold that would not have resigned wrongly
};

// A tournament's running score, from player 1's side.
struct TournamentInfo {
  bool final = false;  // the tournament ended normally (set once)
  // Player 1's games: [0 won, 1 drawn, 2 lost][player 1's colour: 0 white, 1 black].
  int32_t results[3][2] = {};
  int32_t moves = 0;   // searches, summed over the reported games
  uint64_t nodes = 0;  // playouts of those searches
};

// The parts of the gameready line that some programs leave out; the defaults
// are the newer programs'.
struct GameReadyFields {
  bool play_start_ply = true;  // zq4-blas: no play_start_ply
  bool from_fen = true;        // zq4-blas, zq4-opencl: no from_fen
};

// One or two lines: "resign_report fp_threshold <%f>" when fp_threshold is
// set, then "gameready" with trainingfile, gameid, play_start_ply, player1,
// result, moves and from_fen, each only where it applies (play_start_ply and
// from_fen only where `fields` has them; from_fen is never shown for the
// standard start position).
std::vector<std::string> GameReadyLines(const GameInfo& info, const GameReadyFields& fields = {});

// "tournamentstatus [final] P1: +W -L =D [Win: ...%] [Elo: ...] [LOS: ...%]
// P1-W: +w -l =d P1-B: +w -l =d npm <nodes/moves> nodes <n> moves <m>".
// Win, Elo and LOS have two decimals in a field of at least 5 characters.
// Before any move is counted npm reads 0.000000, and an Elo difference of
// zero (an even score) reads 0.00, never -0.00.
std::string TournamentStatusLine(const TournamentInfo& info);

}  // namespace vantal
