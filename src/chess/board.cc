#include "chess/board.h"

#include <algorithm>
#include <cctype>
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

// The fault is named when the parser's detail reaches the fault's level.
[[noreturn]] void FenError(const std::string& fen, FenErrorDetail detail, FenErrorDetail level,
                           const char* fault) {
  if (detail >= level) throw Exception(std::string("Bad fen string (") + fault + "): " + fen);
  throw Exception("Bad fen string: " + fen);
}

}  // namespace

void Board::ParseFen(std::string_view text, int* rule50_place, int* move_number_place,
                     FenErrorDetail detail) {
  *this = Board();
  castling_rook_files_ = 0;
  std::string fen(text);
  fen.erase(std::find_if(fen.rbegin(), fen.rend(), [](unsigned char c) { return !std::isspace(c); })
                .base(),
            fen.end());
  const auto fail = [&fen]() { return Exception("Bad fen string: " + fen); };
  using enum FenErrorDetail;

  std::istringstream stream(fen);
  std::string placement, side = "w", castling = "-", en_passant = "-";
  int rule50 = 0, move_number = 1;
  stream >> placement;
  if (!stream.eof()) stream >> side;
  if (!stream.eof()) stream >> castling;
  if (!stream.eof()) stream >> en_passant;
  if (!stream.eof()) stream >> rule50;
  if (!stream.eof()) stream >> move_number;
  if (stream.fail()) throw fail();

  // Placement, from white's view, rank 8 first.
  int row = 7, column = 0, our_kings = 0, their_kings = 0;
  for (const char c : placement) {
    if (c == '/') {
      if (--row < 0) FenError(fen, detail, kFull, "too many rows");
      column = 0;
      continue;
    }
    if (c >= '0' && c <= '9') {
      column = std::min(column + (c - '0'), 64);
      continue;
    }
    if (column > 7) FenError(fen, detail, kFull, "too many columns");
    const Square square = Square::FromFileRank(column, row);
    const SquareSet bit = SquareBit(square);
    const bool white = c >= 'A' && c <= 'Z';
    switch (c | 0x20) {  // lower case
      case 'k':
        if (white) {
          our_king_ = square;
          ++our_kings;
        } else {
          their_king_ = square;
          ++their_kings;
        }
        break;
      case 'r':
        rooks_queens_ |= bit;
        break;
      case 'b':
        bishops_queens_ |= bit;
        break;
      case 'q':
        rooks_queens_ |= bit;
        bishops_queens_ |= bit;
        break;
      case 'p':
        pawns_ |= bit;
        break;
      case 'n':
        break;
      default:
        throw fail();
    }
    (white ? ours_ : theirs_) |= bit;
    ++column;
  }
  if (our_kings != 1 || their_kings != 1) FenError(fen, detail, kFull, "missing or extra king");
  if (pawns_ & ~kRanks2To7) FenError(fen, detail, kFull, "pawn on first or last rank");
  // No more material than a game can reach: at most 8 pawns, and every
  // piece beyond the initial set stands for a promoted pawn. This also bounds
  // the length of every move list.
  for (const SquareSet pieces : {ours_, theirs_}) {
    const int pawn_count = PopCount(pieces & pawns_);
    const auto extra = [&](SquareSet set, int initial) {
      return std::max(0, PopCount(pieces & set) - initial);
    };
    const int promoted =
        extra(queens(), 1) + extra(rooks(), 2) + extra(bishops(), 2) + extra(knights(), 2);
    if (pawn_count > 8 || promoted > 8 - pawn_count)
      FenError(fen, detail, kFull, "too many pieces");
  }

  // Castling rights, from white's view.
  if (castling != "-") {
    int kingside_file = 7, queenside_file = 0;
    for (const char c : castling) {
      const bool white = c >= 'A' && c <= 'Z';
      const SquareSet side_rooks = (white ? ours_ : theirs_) & rooks_queens_ & ~bishops_queens_;
      const int rank_base = white ? 0 : 56;
      const int king_file = (white ? our_king_ : their_king_).file();
      const char lower = static_cast<char>(c | 0x20);
      if (lower == 'k') {
        int f = 7;
        while (f > king_file && !Contains(side_rooks, rank_base + f)) --f;
        if (f <= king_file) FenError(fen, detail, kCastling, "no kingside rook");
        kingside_file = f;
        castling_rights_ |= white ? kWeKingside : kTheyKingside;
      } else if (lower == 'q') {
        int f = 0;
        while (f < king_file && !Contains(side_rooks, rank_base + f)) ++f;
        if (f >= king_file) FenError(fen, detail, kCastling, "no queenside rook");
        queenside_file = f;
        castling_rights_ |= white ? kWeQueenside : kTheyQueenside;
      } else if (lower >= 'a' && lower <= 'h' && (c == lower || white)) {
        const int f = lower - 'a';
        if (f < king_file) {
          queenside_file = f;
          castling_rights_ |= white ? kWeQueenside : kTheyQueenside;
        } else {
          kingside_file = f;
          castling_rights_ |= white ? kWeKingside : kTheyKingside;
        }
      } else {
        FenError(fen, detail, kCastling, "unexpected casting symbol");
      }
    }
    castling_rook_files_ = static_cast<std::uint8_t>((kingside_file << 3) | queenside_file);
    // Every right needs its king on its first rank and a rook of its side on
    // the castling rook file beyond the king; otherwise castling would move
    // pieces that are not there.
    const auto check_right = [&](std::uint8_t right, bool white, int rook_file, bool kingside) {
      if (!(castling_rights_ & right)) return;
      const Square king = white ? our_king_ : their_king_;
      const int rank_base = white ? 0 : 56;
      const SquareSet side_rooks = (white ? ours_ : theirs_) & rooks_queens_ & ~bishops_queens_;
      const bool ok = king.rank() == rank_base / 8 && Contains(side_rooks, rank_base + rook_file) &&
                      (kingside ? rook_file > king.file() : rook_file < king.file());
      if (!ok) FenError(fen, detail, kFull, "castling right without its king and rook");
    };
    check_right(kWeKingside, true, kingside_file, true);
    check_right(kWeQueenside, true, queenside_file, false);
    check_right(kTheyKingside, false, kingside_file, true);
    check_right(kTheyQueenside, false, queenside_file, false);
  }

  // En passant: the square behind the pawn that just made a double step.
  int en_passant_file = -1;
  if (en_passant != "-") {
    if (en_passant.size() == 2 && en_passant[1] != '3' && en_passant[1] != '6' &&
        en_passant[0] >= 'a' && en_passant[0] <= 'h') {
      throw Exception("Bad fen string: " + fen + " wrong en passant rank");
    }
    if (en_passant.size() != 2 || en_passant[0] < 'a' || en_passant[0] > 'h') {
      if (detail >= kFull) {
        throw Exception("Bad fen string: " + fen + " wrong en passant square");
      }
      throw Exception("Bad fen string: " + fen + " wrong en passant rank");
    }
    en_passant_file = en_passant[0] - 'a';
    pawns_ |= SquareBit((en_passant[1] == '3' ? 0 : 56) + en_passant_file);
  }

  if (side == "b" || side == "B") {
    SwapSides();
  } else if (side != "w" && side != "W") {
    FenError(fen, detail, kFull, "side to move");
  }

  if (en_passant_file >= 0) {
    // The marker must belong to the side to move (rank 6 from its view) and
    // there must be the pawn that made the double step, with the two squares
    // it passed empty; anything else would let the en-passant capture remove
    // a piece that is not a pawn.
    if (pawns_ & kRank1) throw Exception("Bad fen string: " + fen + " wrong en passant rank");
    const bool consistent = Contains(theirs_ & pawns(), 32 + en_passant_file) &&
                            !Contains(occupied(), 40 + en_passant_file) &&
                            !Contains(occupied(), 48 + en_passant_file);
    if (!consistent) {
      if (detail >= kFull) {
        throw Exception("Bad fen string: " + fen + " wrong en passant square");
      }
      throw fail();
    }
  }

  // A move number must leave room for the game ply (two per move) and the
  // moves played after it in a 32-bit count.
  if (rule50 < 0 || move_number < 0 || move_number > kMaxFenMoveNumber) throw fail();

  // The side not to move may not stand in check: its king could be taken.
  InitAttackTables();
  Board other = *this;
  other.SwapSides();
  if (other.IsAttacked(other.our_king()))
    FenError(fen, detail, kFull, "side not to move is in check");

  if (rule50_place) *rule50_place = rule50;
  if (move_number_place) *move_number_place = move_number;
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
