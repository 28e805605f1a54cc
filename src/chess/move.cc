/*
 * Converts moves to and from UCI text. Reading checks the length and every character before a move
 * is built, so unreadable text ends in an exception. Writing uses the move's own view and does not
 * mirror the ranks back.
 */
#include "chess/move.h"

#include "utils/exception.h"

namespace vantal {

std::string Move::ToUciText() const {
  const int promotion = static_cast<int>(this->promotion());
  // Tested before the letter lookup, which has letters just for 1 to 4.
  if (promotion > 4) return "Error!";
  std::string text = from().ToText() + to().ToText();
  if (promotion != 0) text += "qrbn"[promotion - 1];
  return text;
}

Move Move::FromText(std::string_view text, bool black_to_move) {
  const auto bad = [&text]() { return Exception("Bad move: " + std::string(text)); };
  if (text.size() != 4 && text.size() != 5) throw bad();
  const auto square = [&](char file_char, char rank_char) {
    if (file_char < 'a' || file_char > 'h' || rank_char < '1' || rank_char > '8') throw bad();
    // For black '7' gives '8' - '7' = 1 and '5' gives 3, so e7e5 is stored as e2e4.
    const int rank = black_to_move ? '8' - rank_char : rank_char - '1';
    return Square::FromFileRank(file_char - 'a', rank);
  };
  const Square from = square(text[0], text[1]);
  const Square to = square(text[2], text[3]);
  Promotion promotion = Promotion::kNone;
  if (text.size() == 5) {
    switch (text[4]) {
      case 'q':
      case 'Q':
        promotion = Promotion::kQueen;
        break;
      case 'r':
      case 'R':
        promotion = Promotion::kRook;
        break;
      case 'b':
      case 'B':
        promotion = Promotion::kBishop;
        break;
      case 'n':
      case 'N':
        promotion = Promotion::kKnight;
        break;
      default:
        throw bad();
    }
  }
  return Move(from, to, promotion);
}

}  // namespace vantal
