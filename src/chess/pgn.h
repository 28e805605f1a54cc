#pragma once

// Opening books in PGN: the FEN tag and the moves of every game of a file,
// gzip-compressed or plain.
//
// The subset read: tag lines begin with '['; of the tags only FEN is used (its
// name in any case). Every other non-empty line is move text, from which
// comments in braces (across lines too) and after ';' are removed; move
// numbers ("12." or "12.Nf3"), result words and words of one character are
// skipped; every other word is a move in standard algebraic notation (piece
// letter, from-file and from-rank hints, 'x', destination, "=Q" promotion,
// "O-O" and "O-O-O"; check and annotation marks end the word). An empty line
// or a tag line ends the game when move text was seen since the last one.
//
// Every move is checked against the legal moves of the position it is
// played in, so a book never hands an illegal move to a game.

#include <string>
#include <vector>

#include "chess/board.h"
#include "chess/move.h"

namespace vantal {

// A start for a game: a position and moves to play from it.
struct Opening {
  std::string start_fen = std::string(kStartposFen);
  MoveVector moves;  // every move from white's view, castling as the king taking its rook
};

// The legal move that a SAN word names on the board, in the board's view
// (castling as the king taking its own rook). Throws Exception "Opening book
// move seems illegal." when no legal move fits the word and "Opening book move
// seems ambiguous." when several do (the first also writes "No Match!!", the
// second "Ambiguous!!", to standard error and the log).
Move SanToMove(const std::string& word, const Board& board);

class PgnOpeningReader {
 public:
  // Reads the whole file and appends its games' openings. Throws Exception
  // "Opening book file not found." (no such file), "Error opening opening book
  // file." (any other failure to open), "Error reading opening book file."
  // (a read failed), "Opening book file is damaged or truncated." (a gzip
  // stream that is not whole), the errors of SanToMove, and the FEN errors of
  // a FEN tag. After an error the reader holds nothing of the file.
  void AddFile(const std::string& path);
  // The openings read so far, in file order.
  std::vector<Opening> ReleaseOpenings() { return std::move(openings_); }
  const std::vector<Opening>& openings() const { return openings_; }

 private:
  // One line of the file (without its line end).
  void AddLine(std::string line);
  void AddMoveText(std::string line);
  // Stores the current game when move text was seen, then starts over from
  // the standard position.
  void EndGame();
  void ResetGame();

  Board board_ = kStartposBoard;
  MoveVector moves_;
  std::string start_fen_ = std::string(kStartposFen);
  std::vector<Opening> openings_;
  bool game_started_ = false;
  bool in_comment_ = false;
  bool in_tags_ = false;  // the previous line was a tag line
};

}  // namespace vantal
