#include "chess/pgn.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace vantal {
namespace {

[[noreturn]] void ThrowIllegal() {
  CERR << "No Match!!";
  throw Exception("Opening book move seems illegal.");
}

bool IsLegal(const MoveList& legal, Move move) {
  return std::find(legal.begin(), legal.end(), move) != legal.end();
}

// The mover's pieces of the kind a SAN word's first letter names; any other
// letter (or none) is a pawn move whose scan starts at the first character.
SquareSet PiecesNamed(char letter, const Board& board, size_t* scan_start) {
  *scan_start = 1;
  const SquareSet ours = board.ours();
  switch (letter) {
    case 'K':
      return SquareBit(board.our_king());
    case 'Q':
      return ours & board.queens();
    case 'B':
      return ours & board.bishops();
    case 'N':
      return ours & board.knights();
    case 'R':
      return ours & board.rooks();
    default:
      *scan_start = 0;
      return ours & board.pawns();
  }
}

Move::Promotion PromotionNamed(char letter) {
  switch (letter) {
    case 'Q':
      return Move::Promotion::kQueen;
    case 'R':
      return Move::Promotion::kRook;
    case 'B':
      return Move::Promotion::kBishop;
    case 'N':
      return Move::Promotion::kKnight;
    default:
      return Move::Promotion::kNone;
  }
}

// One line of at most any length, read through a 2000-byte buffer (longer
// lines are joined from several reads). False at the end of the file when
// nothing was read; a last line without a line end is returned as it is.
bool ReadBookLine(gzFile file, std::string* line) {
  line->clear();
  char buffer[2000];
  while (true) {
    if (gzgets(file, buffer, sizeof(buffer)) == nullptr) return !line->empty();
    line->append(buffer);
    if (!line->empty() && line->back() == '\n') {
      line->pop_back();
      return true;
    }
  }
}

struct GzFileCloser {
  void operator()(gzFile_s* file) const { gzclose(file); }
};

}  // namespace

Move SanToMove(const std::string& word, const Board& board) {
  const MoveList legal = board.LegalMoves();
  if (word.size() > 2 && word[0] == 'O' && word[1] == '-' && word[2] == 'O') {
    const bool queen_side = word.size() > 4 && word[3] == '-' && word[4] == 'O';
    const int rook_file = queen_side ? board.queenside_rook_file() : board.kingside_rook_file();
    const Move move(Square::FromFileRank(board.our_king().file(), 0),
                    Square::FromFileRank(rook_file, 0));
    // Without rights or with the way blocked the move is not among the legal
    // ones: a book must not castle where the rules do not allow it.
    if (!IsLegal(legal, move)) ThrowIllegal();
    return move;
  }

  size_t i = 0;
  const SquareSet candidates = word.empty() ? 0 : PiecesNamed(word[0], board, &i);
  int from_file = -1, to_file = -1, from_rank = -1, to_rank = -1;
  bool promotion_follows = false;
  Move::Promotion promotion = Move::Promotion::kNone;
  for (; i < word.size(); ++i) {
    const char c = word[i];
    if (c == 'x') continue;
    if (c == '=') {
      promotion_follows = true;
      continue;
    }
    if (c >= '1' && c <= '8') {
      from_rank = to_rank;
      to_rank = c - '1';
      continue;
    }
    if (c >= 'a' && c <= 'h') {
      from_file = to_file;
      to_file = c - 'a';
      continue;
    }
    if (promotion_follows) promotion = PromotionNamed(c);
    break;
  }
  if (to_file < 0 || to_rank < 0) ThrowIllegal();
  if (board.flipped()) {
    to_rank = 7 - to_rank;
    if (from_rank >= 0) from_rank = 7 - from_rank;
  }
  const Square to = Square::FromFileRank(to_file, to_rank);

  // Every candidate that agrees with the hints (a full from-square too) is
  // looked up among the legal moves, so the named piece must stand there
  // and the move must be legal.
  Move found;
  int matches = 0;
  for (SquareSet set = candidates; set != 0;) {
    const Square from = PopLowestSquare(set);
    if (from_file >= 0 && from.file() != from_file) continue;
    if (from_rank >= 0 && from.rank() != from_rank) continue;
    const Move move(from, to, promotion);
    if (!IsLegal(legal, move)) continue;
    if (++matches > 1) {
      CERR << "Ambiguous!!";
      throw Exception("Opening book move seems ambiguous.");
    }
    found = move;
  }
  if (matches == 0) ThrowIllegal();
  return found;
}

void PgnOpeningReader::AddFile(const std::string& path) {
  errno = 0;
  std::unique_ptr<gzFile_s, GzFileCloser> file(gzopen(path.c_str(), "r"));
  if (!file) {
    if (errno == ENOENT) throw Exception("Opening book file not found.");
    throw Exception("Error opening opening book file.");
  }
  const size_t kept = openings_.size();
  try {
    std::string line;
    while (ReadBookLine(file.get(), &line)) AddLine(std::move(line));
    // The end of the lines is the end of the file only when the stream says
    // so: a damaged or cut gzip stream must not pass for a shorter book.
    int status = Z_OK;
    gzerror(file.get(), &status);
    if (status == Z_ERRNO) throw Exception("Error reading opening book file.");
    if (status != Z_OK) throw Exception("Opening book file is damaged or truncated.");
    EndGame();
    if (gzclose(file.release()) != Z_OK) {
      throw Exception("Opening book file is damaged or truncated.");
    }
  } catch (...) {
    openings_.resize(kept);
    ResetGame();
    game_started_ = in_comment_ = in_tags_ = false;
    throw;
  }
  in_comment_ = in_tags_ = false;
}

void PgnOpeningReader::AddLine(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const bool is_tag = !line.empty() && line[0] == '[';
  if (!line.empty() && !is_tag) {
    in_tags_ = false;
    AddMoveText(std::move(line));
    return;
  }
  EndGame();
  if (is_tag) {
    // A tag line cannot lie inside a comment; a brace left open by the game
    // before must not swallow this game's moves. The first tag of a game
    // forgets the FEN of a game before it that had no move text.
    in_comment_ = false;
    if (!in_tags_) ResetGame();
    std::string upper = line;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.starts_with("[FEN \"")) {
      const size_t end = line.find('"', 6);
      start_fen_ = line.substr(6, end == std::string::npos ? std::string::npos : end - 6);
      board_.ParseFen(start_fen_);
    }
  }
  in_tags_ = is_tag;
}

void PgnOpeningReader::AddMoveText(std::string line) {
  game_started_ = true;
  // Brace comments, also across lines; a brace inside one means nothing.
  size_t h = 0;
  while (true) {
    if (in_comment_) {
      const size_t close = line.find('}', h);
      if (close == std::string::npos) {
        line.resize(h);
        break;
      }
      line.erase(h, close + 1 - h);
      in_comment_ = false;
    } else {
      const size_t open = line.find('{', h);
      if (open == std::string::npos) break;
      h = open;
      in_comment_ = true;
    }
  }
  if (const size_t semicolon = line.find(';'); semicolon != std::string::npos) {
    line.resize(semicolon);
  }

  for (std::string word : SplitWords(line)) {
    if (word.size() < 2) continue;
    if (const size_t dot = word.find('.'); dot != std::string::npos) {
      const bool number = std::all_of(word.begin(), word.begin() + static_cast<long>(dot),
                                      [](char c) { return c >= '0' && c <= '9'; });
      if (number) word.erase(0, dot + 1);
    }
    if (word.size() < 2) continue;
    if (word == "1/2-1/2" || word == "1-0" || word == "0-1") continue;
    const Move move = SanToMove(word, board_);
    const bool black = board_.flipped();
    board_.PlayMove(move);
    moves_.push_back(black ? move.Mirrored() : move);
    board_.SwapSides();
  }
}

void PgnOpeningReader::EndGame() {
  if (game_started_) {
    openings_.push_back(Opening{start_fen_, moves_});
    ResetGame();
  }
  game_started_ = false;
}

void PgnOpeningReader::ResetGame() {
  moves_.clear();
  board_ = kStartposBoard;
  start_fen_ = std::string(kStartposFen);
}

}  // namespace vantal
