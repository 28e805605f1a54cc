/*
 * Turns a finished game or a running score into the text lines that self-play reports. Both public
 * functions are pure formatting: they read the passed struct, keep no state and leave the writing
 * to the caller. The optional parts are appended in a fixed order, each behind its own test, so a
 * reader of the output has to go by the keywords and not by position.
 */
#include "selfplay/status_lines.h"

#include <cmath>

#include "chess/board.h"
#include "utils/text.h"

namespace vantal {
namespace {

// Gives null for an undecided game, and the caller then leaves the whole "result" part out.
const char* ResultWord(GameOutcome outcome) {
  switch (outcome) {
    case GameOutcome::kDraw:
      return "draw";
    case GameOutcome::kWhiteWon:
      return "whitewon";
    case GameOutcome::kBlackWon:
      return "blackwon";
    default:
      return nullptr;
  }
}

}  // namespace

std::vector<std::string> GameReadyLines(const GameInfo& info, const GameReadyFields& fields) {
  std::vector<std::string> lines;
  if (info.fp_threshold) {
    lines.push_back("resign_report fp_threshold " + FormatNumber("%f", *info.fp_threshold));
  }
  std::string line = "gameready";
  if (!info.trainingfile.empty()) line += " trainingfile " + info.trainingfile;
  if (info.gameid != -1) line += " gameid " + std::to_string(info.gameid);
  if (fields.play_start_ply) {
    line += " play_start_ply " + std::to_string(info.play_start_ply);
  }
  if (info.player1_black)
    line += std::string(" player1 ") + (*info.player1_black ? "black" : "white");
  if (const char* word = ResultWord(info.result)) line += std::string(" result ") + word;
  if (!info.moves.empty()) {
    line += " moves";
    for (const Move move : info.moves) {
      line += ' ';
      line += move.ToUciText();
    }
  }
  if (fields.from_fen && !info.from_fen.empty() && info.from_fen != kStartposFen) {
    line += " from_fen " + info.from_fen;
  }
  lines.push_back(std::move(line));
  return lines;
}

std::string TournamentStatusLine(const TournamentInfo& info) {
  const auto& r = info.results;
  const int wins = r[0][0] + r[0][1];
  const int draws = r[1][0] + r[1][1];
  const int losses = r[2][0] + r[2][1];
  const int games = wins + draws + losses;

  std::string line = "tournamentstatus";
  if (info.final) line += " final";
  line += " P1: +" + std::to_string(wins) + " -" + std::to_string(losses) + " =" +
          std::to_string(draws);
  if (games > 0) {
    // A draw counts half: +3 -1 =2 gives (3 + 1) / 6 = 0.667, so Win is 66.67% and Elo is 400 *
    // log10(2) = 120.41.
    const float score =
        (static_cast<float>(wins) + static_cast<float>(draws) * 0.5f) / static_cast<float>(games);
    if (score > 0.0f) line += " Win: " + FormatNumber("%5.2f", score * 100.0f) + "%";
    // At a score of 0 or 1 the logarithm below would be infinite, so a one-sided result shows no
    // Elo.
    if (score > 0.0f && score < 1.0f) {
      const float log_odds = std::log(1.0f / score - 1.0f);
      float elo = static_cast<float>(-400.0f * log_odds / std::log(10.0));
      // An even score gives -400 * 0; shown as 0.00, like any difference
      // that rounds to zero.
      if (std::fabs(elo) < 0.005f) elo = 0.0f;
      line += " Elo: " + FormatNumber("%5.2f", elo);
    }
  }
  // Draws do not enter this figure, and without a decided game the quotient would be 0 / 0. With
  // +3 -1 it is 0.5 + 0.5 * erf(2 / sqrt(8)), shown as 84.13%.
  if (wins + losses > 0) {
    const double los = 0.5 + 0.5 * std::erf((wins - losses) / std::sqrt(2.0 * (wins + losses)));
    line += " LOS: " + FormatNumber("%5.2f", static_cast<float>(los) * 100.0f) + "%";
  }
  line += " P1-W: +" + std::to_string(r[0][0]) + " -" + std::to_string(r[2][0]) + " =" +
          std::to_string(r[1][0]);
  line += " P1-B: +" + std::to_string(r[0][1]) + " -" + std::to_string(r[2][1]) + " =" +
          std::to_string(r[1][1]);
  // Before any move the quotient is 0 / 0: shown as no nodes per move.
  const double npm =
      info.moves > 0 ? static_cast<double>(info.nodes) / static_cast<double>(info.moves) : 0.0;
  line += " npm " + FormatNumber("%f", npm);
  line += " nodes " + std::to_string(info.nodes);
  line += " moves " + std::to_string(info.moves);
  return line;
}

}  // namespace vantal
