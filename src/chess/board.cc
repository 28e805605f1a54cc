#include "chess/board.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>

#include "chess/attacks.h"
#include "utils/cpu_features.h"
#include "utils/exception.h"

namespace vantal {

void Board::SwapSides() {
  ours_ = MirrorRanks(ours_);
  theirs_ = MirrorRanks(theirs_);
  std::swap(ours_, theirs_);
  rooks_queens_ = MirrorRanks(rooks_queens_);
  bishops_queens_ = MirrorRanks(bishops_queens_);
  pawns_ = MirrorRanks(pawns_);
  const Square our_king = our_king_.Mirrored();
  our_king_ = their_king_.Mirrored();
  their_king_ = our_king;
  castling_rights_ =
      static_cast<std::uint8_t>(((castling_rights_ & 3) << 2) | ((castling_rights_ >> 2) & 3));
  flipped_ = !flipped_;
}

ZQ4_CLONES_V3 bool Board::PlayMove(Move move) {
  const Square from = move.from();
  const Square to = move.to();
  const SquareSet from_bit = SquareBit(from);
  const SquareSet to_bit = SquareBit(to);

  if (from == our_king_) {
    castling_rights_ &= ~(kWeKingside | kWeQueenside);
    if (from < 8 && to < 8) {
      if (ours_ & rooks_queens_ & ~bishops_queens_ & to_bit) {
        // Castling as the king taking its own rook.
        pawns_ &= kRanks2To7;
        ours_ &= ~(from_bit | to_bit);
        rooks_queens_ &= ~to_bit;
        if (to.file() > from.file()) {
          our_king_ = 6;
          ours_ |= SquareBit(5) | SquareBit(6);
          rooks_queens_ |= SquareBit(5);
        } else {
          our_king_ = 2;
          ours_ |= SquareBit(2) | SquareBit(3);
          rooks_queens_ |= SquareBit(3);
        }
        return false;
      }
      if (from == 4 && to == 6) {
        pawns_ &= kRanks2To7;
        ours_ = (ours_ & ~(from_bit | SquareBit(7))) | SquareBit(5) | SquareBit(6);
        rooks_queens_ = (rooks_queens_ & ~SquareBit(7)) | SquareBit(5);
        our_king_ = 6;
        return false;
      }
      if (from == 4 && to == 2) {
        pawns_ &= kRanks2To7;
        ours_ = (ours_ & ~(from_bit | SquareBit(0))) | SquareBit(2) | SquareBit(3);
        rooks_queens_ = (rooks_queens_ & ~SquareBit(0)) | SquareBit(3);
        our_king_ = 2;
        return false;
      }
    }
  }

  const bool is_pawn = pawns() & from_bit;
  const bool reset_rule50 = (theirs_ & to_bit) || is_pawn;

  ours_ = (ours_ & ~from_bit) | to_bit;
  theirs_ &= ~to_bit;
  rooks_queens_ &= ~to_bit;
  bishops_queens_ &= ~to_bit;
  pawns_ &= ~to_bit;

  if (to.rank() == 7) {
    if (to.file() == kingside_rook_file()) castling_rights_ &= ~kTheyKingside;
    if (to.file() == queenside_rook_file()) castling_rights_ &= ~kTheyQueenside;
  }

  if (is_pawn && from.rank() == 4 && from.file() != to.file() &&
      (pawns_ & SquareBit(56 + to.file()))) {
    const SquareSet captured = SquareBit(32 + to.file());
    pawns_ &= ~captured;
    theirs_ &= ~captured;
  }

  pawns_ &= kRanks2To7;

  if (from == our_king_) {
    our_king_ = to;
    return reset_rule50;
  }

  if (move.promotion() != Move::Promotion::kNone) {
    switch (move.promotion()) {
      case Move::Promotion::kQueen:
        rooks_queens_ |= to_bit;
        bishops_queens_ |= to_bit;
        break;
      case Move::Promotion::kRook:
        rooks_queens_ |= to_bit;
        break;
      case Move::Promotion::kBishop:
        bishops_queens_ |= to_bit;
        break;
      default:
        break;
    }
    pawns_ &= ~from_bit;
    return true;
  }

  if (from < 8 && (rooks_queens_ & from_bit)) {
    if (from.file() == queenside_rook_file()) castling_rights_ &= ~kWeQueenside;
    if (from.file() == kingside_rook_file()) castling_rights_ &= ~kWeKingside;
  }

  if (rooks_queens_ & from_bit) rooks_queens_ = (rooks_queens_ & ~from_bit) | to_bit;
  if (bishops_queens_ & from_bit) bishops_queens_ = (bishops_queens_ & ~from_bit) | to_bit;
  if (pawns_ & from_bit) {
    pawns_ = (pawns_ & ~from_bit) | to_bit;
    if (to - from == 16) {
      const SquareSet beside = ((to_bit << 1) & ~kFileA) | ((to_bit >> 1) & ~(kFileA << 7));
      if (beside & theirs_ & pawns_) pawns_ |= SquareBit(to.file());
    }
  }
  return reset_rule50;
}

namespace {

using enum FenErrorDetail;

// The refusals of one FEN text (`fen` is the text less its trailing white
// space), each saying as much as `detail` allows. Each builds exactly one
// Exception, which logs itself.
struct FenRefusal {
  const std::string& fen;
  FenErrorDetail detail;

  [[noreturn]] void Generic() const { throw Exception("Bad fen string: " + fen); }
  // The fault is named when the detail reaches the fault's level.
  [[noreturn]] void Named(FenErrorDetail level, const char* fault) const {
    if (detail >= level) throw Exception(std::string("Bad fen string (") + fault + "): " + fen);
    Generic();
  }
  [[noreturn]] void WrongEnPassantRank() const {
    throw Exception("Bad fen string: " + fen + " wrong en passant rank");
  }
  [[noreturn]] void WrongEnPassantSquare() const {
    throw Exception("Bad fen string: " + fen + " wrong en passant square");
  }
};

std::string WithoutTrailingSpace(std::string_view text) {
  const auto end =
      std::find_if(text.rbegin(), text.rend(), [](unsigned char c) { return !std::isspace(c); });
  return std::string(text.begin(), end.base());
}

// The six fields, with the defaults of those the text leaves out.
struct FenFields {
  std::string placement;
  std::string side = "w";
  std::string castling = "-";
  std::string en_passant = "-";
  int rule50 = 0;
  int move_number = 1;
};

// Each field after the placement is read only while the text goes on, so a
// text may end after any field; a field that does not read refuses the text.
FenFields ReadFenFields(const std::string& fen, const FenRefusal& refuse) {
  FenFields fields;
  std::istringstream stream(fen);
  stream >> fields.placement;
  if (!stream.eof()) stream >> fields.side;
  if (!stream.eof()) stream >> fields.castling;
  if (!stream.eof()) stream >> fields.en_passant;
  if (!stream.eof()) stream >> fields.rule50;
  if (!stream.eof()) stream >> fields.move_number;
  if (stream.fail()) refuse.Generic();
  return fields;
}

// The pieces of the placement field, read from white's view (rank 8 first)
// with white as "ours"; faults are refused in the order of their characters,
// then the kings: exactly one of each colour. No castling rook files yet.
Board PlacePieces(std::string_view placement, const FenRefusal& refuse) {
  SquareSet ours = 0, theirs = 0, rooks_queens = 0, bishops_queens = 0, pawns = 0;
  Square our_king = 0, their_king = 0;
  int row = 7, column = 0, our_kings = 0, their_kings = 0;
  for (const char c : placement) {
    if (c == '/') {
      if (--row < 0) refuse.Named(kFull, "too many rows");
      column = 0;
      continue;
    }
    if (c >= '0' && c <= '9') {
      column = std::min(column + (c - '0'), 64);
      continue;
    }
    if (column > 7) refuse.Named(kFull, "too many columns");
    const Square square = Square::FromFileRank(column, row);
    const SquareSet bit = SquareBit(square);
    const bool white = c >= 'A' && c <= 'Z';
    switch (c | 0x20) {  // lower case
      case 'k':
        if (white) {
          our_king = square;
          ++our_kings;
        } else {
          their_king = square;
          ++their_kings;
        }
        break;
      case 'r':
        rooks_queens |= bit;
        break;
      case 'b':
        bishops_queens |= bit;
        break;
      case 'q':
        rooks_queens |= bit;
        bishops_queens |= bit;
        break;
      case 'p':
        pawns |= bit;
        break;
      case 'n':
        break;
      default:
        refuse.Generic();
    }
    (white ? ours : theirs) |= bit;
    ++column;
  }
  if (our_kings != 1 || their_kings != 1) refuse.Named(kFull, "missing or extra king");
  return Board(ours, theirs, rooks_queens, bishops_queens, pawns, our_king, their_king,
               /*castling_rook_files=*/0, /*castling_rights=*/0, /*flipped=*/false);
}

// No pawn on the first or last rank, and no more material than a game can
// reach: at most 8 pawns, and every piece beyond the initial set stands for a
// promoted pawn. This also bounds the length of every move list.
void CheckMaterial(const Board& board, const FenRefusal& refuse) {
  if (board.pawns_and_marker() & ~kRanks2To7) refuse.Named(kFull, "pawn on first or last rank");
  for (const SquareSet pieces : {board.ours(), board.theirs()}) {
    const int pawn_count = PopCount(pieces & board.pawns());
    const auto extra = [&](SquareSet set, int initial) {
      return std::max(0, PopCount(pieces & set) - initial);
    };
    const int promoted = extra(board.queens(), 1) + extra(board.rooks(), 2) +
                         extra(board.bishops(), 2) + extra(board.knights(), 2);
    if (pawn_count > 8 || promoted > 8 - pawn_count) refuse.Named(kFull, "too many pieces");
  }
}

// What a castling field grants, in the board's bits.
struct CastlingField {
  std::uint8_t rights = 0;
  std::uint8_t rook_files = 0;  // bits 0-2 the queen-side rook file, bits 3-5 the king-side one
};

// A castling field other than "-", from white's view and in the order of its
// characters: "K" and "Q" take the outermost rook of that side of the king, a
// file letter (Chess960) names the rook's file without looking for it. The
// rook files serve both colours: the letters read last decide them.
CastlingField ReadCastling(const Board& board, std::string_view field, const FenRefusal& refuse) {
  int kingside_file = 7, queenside_file = 0;
  std::uint8_t rights = 0;
  for (const char c : field) {
    const bool white = c >= 'A' && c <= 'Z';
    const SquareSet side_rooks = (white ? board.ours() : board.theirs()) & board.rooks();
    const int rank_base = white ? 0 : 56;
    const int king_file = (white ? board.our_king() : board.their_king()).file();
    const std::uint8_t kingside = white ? Board::kWeKingside : Board::kTheyKingside;
    const std::uint8_t queenside = white ? Board::kWeQueenside : Board::kTheyQueenside;
    const char lower = static_cast<char>(c | 0x20);
    if (lower == 'k') {
      int f = 7;
      while (f > king_file && !Contains(side_rooks, rank_base + f)) --f;
      if (f <= king_file) refuse.Named(kCastling, "no kingside rook");
      kingside_file = f;
      rights |= kingside;
    } else if (lower == 'q') {
      int f = 0;
      while (f < king_file && !Contains(side_rooks, rank_base + f)) ++f;
      if (f >= king_file) refuse.Named(kCastling, "no queenside rook");
      queenside_file = f;
      rights |= queenside;
    } else if (lower >= 'a' && lower <= 'h' && (c == lower || white)) {
      const int f = lower - 'a';
      if (f < king_file) {
        queenside_file = f;
        rights |= queenside;
      } else {
        kingside_file = f;
        rights |= kingside;
      }
    } else {
      refuse.Named(kCastling, "unexpected casting symbol");
    }
  }
  return {rights, static_cast<std::uint8_t>((kingside_file << 3) | queenside_file)};
}

// Every right needs its king on its first rank and a rook of its side on the
// castling rook file beyond the king; otherwise castling would move pieces
// that are not there.
void CheckCastlingRights(const Board& board, const FenRefusal& refuse) {
  const auto check = [&](std::uint8_t right, bool white, int rook_file, bool kingside) {
    if (!(board.castling_rights() & right)) return;
    const Square king = white ? board.our_king() : board.their_king();
    const int rank_base = white ? 0 : 56;
    const SquareSet side_rooks = (white ? board.ours() : board.theirs()) & board.rooks();
    const bool ok = king.rank() == rank_base / 8 && Contains(side_rooks, rank_base + rook_file) &&
                    (kingside ? rook_file > king.file() : rook_file < king.file());
    if (!ok) refuse.Named(kFull, "castling right without its king and rook");
  };
  check(Board::kWeKingside, true, board.kingside_rook_file(), true);
  check(Board::kWeQueenside, true, board.queenside_rook_file(), false);
  check(Board::kTheyKingside, false, board.kingside_rook_file(), true);
  check(Board::kTheyQueenside, false, board.queenside_rook_file(), false);
}

// The marker square of an en-passant field other than "-", from white's
// view: the field names the square the double step passed, on rank 3 (marker
// on rank 1) or rank 6 (marker on rank 8).
Square ReadEnPassantMarker(std::string_view field, const FenRefusal& refuse) {
  const bool file_ok = !field.empty() && field[0] >= 'a' && field[0] <= 'h';
  if (field.size() == 2 && file_ok && field[1] != '3' && field[1] != '6') {
    refuse.WrongEnPassantRank();
  }
  if (field.size() != 2 || !file_ok) {
    if (refuse.detail >= kFull) refuse.WrongEnPassantSquare();
    refuse.WrongEnPassantRank();
  }
  return Square::FromFileRank(field[0] - 'a', field[1] == '3' ? 0 : 7);
}

// "b" or "B" for black, "w" or "W" for white.
bool ReadBlackToMove(std::string_view side, const FenRefusal& refuse) {
  if (side == "b" || side == "B") return true;
  if (side != "w" && side != "W") refuse.Named(kFull, "side to move");
  return false;
}

// On the board turned to the side to move: the marker must belong to that
// side (rank 6 from its view) and there must be the pawn that made the double
// step, with the two squares it passed empty; anything else would let the
// en-passant capture remove a piece that is not a pawn.
void CheckEnPassantPawn(const Board& board, int file, const FenRefusal& refuse) {
  if (board.pawns_and_marker() & kRank1) refuse.WrongEnPassantRank();
  const bool consistent = Contains(board.theirs() & board.pawns(), 32 + file) &&
                          !Contains(board.occupied(), 40 + file) &&
                          !Contains(board.occupied(), 48 + file);
  if (consistent) return;
  if (refuse.detail >= kFull) refuse.WrongEnPassantSquare();
  refuse.Generic();
}

// A move number must leave room for the game ply (two per move) and the
// moves played after it in a 32-bit count.
void CheckCounts(const FenFields& fields, const FenRefusal& refuse) {
  if (fields.rule50 < 0 || fields.move_number < 0 ||
      fields.move_number > Board::kMaxFenMoveNumber) {
    refuse.Generic();
  }
}

// The side not to move may not stand in check: its king could be taken.
void CheckSideNotToMoveSafe(Board board, const FenRefusal& refuse) {
  InitAttackTables();
  board.SwapSides();
  if (board.IsAttacked(board.our_king())) refuse.Named(kFull, "side not to move is in check");
}

}  // namespace

// The checks run in the order of the text's fields, so that a text with
// several faults is refused for the first; those that need the side to move
// come after it.
void Board::ParseFen(std::string_view text, int* rule50_place, int* move_number_place,
                     FenErrorDetail detail) {
  const std::string fen = WithoutTrailingSpace(text);
  const FenRefusal refuse{fen, detail};
  const FenFields fields = ReadFenFields(fen, refuse);
  *this = PlacePieces(fields.placement, refuse);
  CheckMaterial(*this, refuse);
  if (fields.castling != "-") {
    const CastlingField castling = ReadCastling(*this, fields.castling, refuse);
    castling_rights_ = castling.rights;
    castling_rook_files_ = castling.rook_files;
    CheckCastlingRights(*this, refuse);
  }
  std::optional<Square> marker;
  if (fields.en_passant != "-") {
    marker = ReadEnPassantMarker(fields.en_passant, refuse);
    pawns_ |= SquareBit(*marker);
  }
  if (ReadBlackToMove(fields.side, refuse)) SwapSides();
  if (marker) CheckEnPassantPawn(*this, marker->file(), refuse);
  CheckCounts(fields, refuse);
  CheckSideNotToMoveSafe(*this, refuse);
  if (rule50_place) *rule50_place = fields.rule50;
  if (move_number_place) *move_number_place = fields.move_number;
}

std::string Board::Fen(int rule50, int move_number) const {
  Board white = *this;
  if (flipped_) white.SwapSides();
  std::string fen;
  for (int rank = 7; rank >= 0; --rank) {
    int empty = 0;
    for (int file = 0; file < 8; ++file) {
      const int s = rank * 8 + file;
      const SquareSet bit = SquareBit(s);
      char c = 0;
      if (!(white.occupied() & bit)) {
        ++empty;
        continue;
      }
      if (s == white.our_king_ || s == white.their_king_) {
        c = 'k';
      } else if (white.queens() & bit) {
        c = 'q';
      } else if (white.rooks() & bit) {
        c = 'r';
      } else if (white.bishops() & bit) {
        c = 'b';
      } else if (white.pawns() & bit) {
        c = 'p';
      } else {
        c = 'n';
      }
      if (white.ours_ & bit) c = static_cast<char>(c - 'a' + 'A');
      if (empty) fen += static_cast<char>('0' + empty);
      empty = 0;
      fen += c;
    }
    if (empty) fen += static_cast<char>('0' + empty);
    if (rank) fen += '/';
  }
  fen += flipped_ ? " b " : " w ";
  std::string castling;
  const auto add = [&](std::uint8_t right, bool upper, int file, char standard, int standard_file) {
    if (!(white.castling_rights_ & right)) return;
    char c = file == standard_file ? standard : static_cast<char>('a' + file);
    if (upper) c = static_cast<char>(c - 'a' + 'A');
    castling += c;
  };
  add(kWeKingside, true, white.kingside_rook_file(), 'k', 7);
  add(kWeQueenside, true, white.queenside_rook_file(), 'q', 0);
  add(kTheyKingside, false, white.kingside_rook_file(), 'k', 7);
  add(kTheyQueenside, false, white.queenside_rook_file(), 'q', 0);
  fen += castling.empty() ? "-" : castling;
  fen += ' ';
  // The marker on rank 8 of the mover's view: the square passed lies on rank 6
  // (white to move) or rank 3 (black to move).
  const SquareSet marker = pawns_ & kRank8;
  if (marker) {
    fen += static_cast<char>('a' + LowestSquare(marker).file());
    fen += flipped_ ? '3' : '6';
  } else {
    fen += '-';
  }
  fen += ' ' + std::to_string(rule50) + ' ' + std::to_string(move_number);
  return fen;
}

bool Board::HasMaterialToMate() const {
  if (rooks_queens_ || pawns_) return true;
  const SquareSet all = occupied();
  if (PopCount(all) < 4) return false;
  if (all & ~(bishops_queens_ | kings())) return true;
  return (bishops_queens_ & kLightSquares) && (bishops_queens_ & kDarkSquares);
}

}  // namespace vantal
