/*
 * Pins the exact text of the status and result lines that self-play prints, since spacing, field
 * order and number formats are all part of the expected strings. Both tests are tables: each case
 * pairs a filled-in struct with its expected output. The cases differ mainly in which fields are
 * set, to show when a part is left out.
 */
#include "selfplay/status_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.h"

namespace vantal {
namespace {

// results[won/drawn/lost][player 1 white/black].
TournamentInfo Score(int ww, int wb, int dw, int db, int lw, int lb) {
  // The first index is the result from player 1's side and the second is 0 when player 1 has
  // white, so a loss in the second column is a game that white won.
  TournamentInfo info;
  info.results[0][0] = ww;
  info.results[0][1] = wb;
  info.results[1][0] = dw;
  info.results[1][1] = db;
  info.results[2][0] = lw;
  info.results[2][1] = lb;
  return info;
}

TEST(TournamentStatusLine, FieldsOrderAndNumberFormats) {
  // Three wins in four games score 75%, which is 400 * log10(3) = 190.85 Elo, and 10 nodes over 3
  // moves give npm 3.333333.
  TournamentInfo three_one = Score(2, 1, 0, 0, 0, 1);
  three_one.moves = 3;
  three_one.nodes = 10;
  TournamentInfo none;
  none.final = true;
  TournamentInfo draws = Score(0, 0, 3, 2, 0, 0);
  draws.moves = 400;
  draws.nodes = 320000;
  TournamentInfo even = Score(1, 1, 1, 0, 1, 1);
  // One win in 20 games: 400 * log10(1 / 19) = -511.50 Elo.
  TournamentInfo wide = Score(1, 0, 0, 0, 18, 1);  // 5 per cent
  TournamentInfo many;
  many.moves = 2;
  // The largest 64-bit unsigned value; a signed conversion would print it as -1. As a double it
  // rounds to 2^64, so npm for two moves is exactly 2^63.
  many.nodes = 18446744073709551615u;

  // Elo has no finite value at a score of 0% or 100%, so the lines for one win and for only losses
  // go without it.
  const struct {
    const char* name;
    TournamentInfo info;
    const char* line;
  } cases[] = {
      {"three wins, one loss", three_one,
       "tournamentstatus P1: +3 -1 =0 Win: 75.00% Elo: 190.85 LOS: 84.13% P1-W: +2 -0 =0 "
       "P1-B: +1 -1 =0 npm 3.333333 nodes 10 moves 3"},
      // Nothing counted yet: no Win, Elo or LOS, and npm is not 0 / 0.
      {"no game", none,
       "tournamentstatus final P1: +0 -0 =0 P1-W: +0 -0 =0 P1-B: +0 -0 =0 npm 0.000000 nodes 0 "
       "moves 0"},
      {"one win", Score(0, 1, 0, 0, 0, 0),
       "tournamentstatus P1: +1 -0 =0 Win: 100.00% LOS: 84.13% P1-W: +0 -0 =0 P1-B: +1 -0 =0 "
       "npm 0.000000 nodes 0 moves 0"},
      // An even score is 0.00 Elo, not -0.00; no LOS without wins or losses.
      {"only draws", draws,
       "tournamentstatus P1: +0 -0 =5 Win: 50.00% Elo:  0.00 P1-W: +0 -0 =3 P1-B: +0 -0 =2 "
       "npm 800.000000 nodes 320000 moves 400"},
      {"as many wins as losses", even,
       "tournamentstatus P1: +2 -2 =1 Win: 50.00% Elo:  0.00 LOS: 50.00% P1-W: +1 -1 =1 "
       "P1-B: +1 -1 =0 npm 0.000000 nodes 0 moves 0"},
      {"only losses", Score(0, 0, 0, 0, 1, 1),
       "tournamentstatus P1: +0 -2 =0 LOS:  7.86% P1-W: +0 -1 =0 P1-B: +0 -1 =0 npm 0.000000 "
       "nodes 0 moves 0"},
      {"a narrow figure is padded to five places", wide,
       "tournamentstatus P1: +1 -19 =0 Win:  5.00% Elo: -511.50 LOS:  0.00% P1-W: +1 -18 =0 "
       "P1-B: +0 -1 =0 npm 0.000000 nodes 0 moves 0"},
      {"the node count is unsigned", many,
       "tournamentstatus P1: +0 -0 =0 P1-W: +0 -0 =0 P1-B: +0 -0 =0 npm 9223372036854775808.000000 "
       "nodes 18446744073709551615 moves 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TournamentStatusLine(c.info), c.line);
  }
}

TEST(GameReadyLines, PartsOnlyWhereTheyApply) {
  GameInfo full;
  full.result = GameOutcome::kWhiteWon;
  full.trainingfile = "data-abcdefghijkl/game_000007.gz";
  full.from_fen = "4k3/8/8/8/8/8/4P3/4K3 w - - 0 1";
  // Squares count from a1 = 0 along each rank, so 12 is e2 (rank index 1 * 8 + file index 4) and
  // 60 is e8.
  full.moves = {Move(12, 28), Move(60, 59)};  // e2e4, e8d8
  full.play_start_ply = 1;
  full.gameid = 7;
  full.player1_black = true;
  full.fp_threshold = 0.25f;

  GameInfo plain;
  plain.result = GameOutcome::kDraw;
  plain.from_fen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
  plain.moves = {Move(12, 28)};
  plain.player1_black = false;

  GameInfo other_counters = plain;  // the standard position, written with other counters
  // Only the last counter differs from the FEN in plain, yet this one is printed: the start
  // position is left out only when its counters are the standard ones too.
  other_counters.from_fen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 2";
  other_counters.result = GameOutcome::kBlackWon;
  other_counters.moves.clear();
  // An unset colour is a third state besides white and black, and drops the player1 part from the
  // line.
  other_counters.player1_black.reset();

  // With everything at its default, play_start_ply is still printed, as 0, while the undecided
  // result and the start position are not.
  GameInfo undecided;

  // Switches off the two fields that the older format lacks; a default GameReadyFields has both
  // on.
  const GameReadyFields older{.play_start_ply = false, .from_fen = false};

  const struct {
    const char* name;
    GameInfo info;
    bool older_programs;
    std::vector<std::string> lines;
  } cases[] = {
      {"every part",
       full,
       false,
       {"resign_report fp_threshold 0.250000",
        "gameready trainingfile data-abcdefghijkl/game_000007.gz gameid 7 play_start_ply 1 "
        "player1 black result whitewon moves e2e4 e8d8 from_fen 4k3/8/8/8/8/8/4P3/4K3 w - - 0 1"}},
      {"older programs",
       full,
       true,
       {"resign_report fp_threshold 0.250000",
        "gameready trainingfile data-abcdefghijkl/game_000007.gz gameid 7 player1 black result "
        "whitewon moves e2e4 e8d8"}},
      {"standard start",
       plain,
       false,
       {"gameready play_start_ply 0 player1 white result draw moves e2e4"}},
      {"other counters",
       other_counters,
       false,
       {"gameready play_start_ply 0 result blackwon from_fen "
        "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 2"}},
      {"nothing set", undecided, false, {"gameready play_start_ply 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The resign report is a line of its own ahead of gameready, and appears only for the cases
    // that set fp_threshold.
    EXPECT_EQ(GameReadyLines(c.info, c.older_programs ? older : GameReadyFields{}), c.lines);
  }
}

}  // namespace
}  // namespace vantal
