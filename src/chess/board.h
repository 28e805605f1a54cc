#pragma once

// The engine's position: pieces as square sets seen from the side to move
// (who always plays up the board), castling rights, the files of the castling
// rooks (which makes Chess960 work with the same code) and whether the board
// is shown from black's side. A small value, copied freely; owned by its user.
//
// Boards only come from the default constructor, from ParseFen (which refuses
// every text that would give a board the move generator cannot handle) and
// from playing moves of the board's own legal move list on them. Move
// generation and PlayMove trust their board.

#include <cstdint>
#include <string>
#include <string_view>

#include "chess/bitboard.h"
#include "chess/move.h"

namespace vantal {

// The form of the sliding-piece tables (chess/attacks.h).
enum class SliderIndexing : std::uint8_t;

// How much the error text of a refused FEN says; the programs differ (kFull is
// the default). kFull names every fault: "Bad fen string (too many rows): ...",
// "... wrong en passant square". kCastling names only the three castling
// faults. kGeneric names none: "Bad fen string: <fen>", and for a bad en-passant
// field "Bad fen string: <fen> wrong en passant rank".
enum class FenErrorDetail { kGeneric, kCastling, kFull };

// What the check and pin scan finds for the side to move.
struct PinCheckInfo {
  bool double_check = false;  // two (or, in a set-up position, more) pieces give check
  SquareSet pinned = 0;       // our pieces pinned to our king by an enemy slider
  // Empty when not in check; otherwise the checking pieces and the squares
  // between a checking slider and our king.
  SquareSet check_mask = 0;
};

class Board {
 public:
  // Castling rights bits.
  static constexpr std::uint8_t kWeKingside = 1;
  static constexpr std::uint8_t kWeQueenside = 2;
  static constexpr std::uint8_t kTheyKingside = 4;
  static constexpr std::uint8_t kTheyQueenside = 8;

  // Empty board, both kings on a1, castling rooks on the a- and h-files, no
  // rights, white to move.
  constexpr Board() = default;
  constexpr Board(SquareSet ours, SquareSet theirs, SquareSet rooks_and_queens,
                  SquareSet bishops_and_queens, SquareSet pawns_and_marker, Square our_king,
                  Square their_king, std::uint8_t castling_rook_files, std::uint8_t castling_rights,
                  bool flipped)
      : ours_(ours),
        theirs_(theirs),
        rooks_queens_(rooks_and_queens),
        bishops_queens_(bishops_and_queens),
        pawns_(pawns_and_marker),
        our_king_(our_king),
        their_king_(their_king),
        castling_rook_files_(castling_rook_files),
        castling_rights_(castling_rights),
        flipped_(flipped) {}

  // ---- The stored fields.
  SquareSet ours() const { return ours_; }
  SquareSet theirs() const { return theirs_; }
  SquareSet rooks_and_queens() const { return rooks_queens_; }
  SquareSet bishops_and_queens() const { return bishops_queens_; }
  // The pawn set as stored: pawns of both sides plus the en-passant marker.
  SquareSet pawns_and_marker() const { return pawns_; }
  Square our_king() const { return our_king_; }
  Square their_king() const { return their_king_; }
  // Bits 0-2 the queen-side rook file, bits 3-5 the king-side one.
  std::uint8_t castling_rook_files() const { return castling_rook_files_; }
  std::uint8_t castling_rights() const { return castling_rights_; }
  // Black is to move (the board is shown mirrored).
  bool flipped() const { return flipped_; }

  // ---- Derived sets.
  SquareSet occupied() const { return ours_ | theirs_; }
  SquareSet pawns() const { return pawns_ & kRanks2To7; }
  // The en-passant marker: a bit on rank 1 (after our double step) or rank 8
  // (their double step, which we may capture) at the pawn's file.
  SquareSet en_passant() const { return pawns_ & ~kRanks2To7; }
  SquareSet queens() const { return rooks_queens_ & bishops_queens_; }
  SquareSet rooks() const { return rooks_queens_ & ~bishops_queens_; }
  SquareSet bishops() const { return bishops_queens_ & ~rooks_queens_; }
  SquareSet kings() const { return SquareBit(our_king_) | SquareBit(their_king_); }
  SquareSet knights() const {
    return (ours_ | theirs_) & ~(rooks_queens_ | bishops_queens_ | pawns() | kings());
  }
  int queenside_rook_file() const { return castling_rook_files_ & 7; }
  int kingside_rook_file() const { return (castling_rook_files_ >> 3) & 7; }
  bool we_can_castle_kingside() const { return castling_rights_ & kWeKingside; }
  bool we_can_castle_queenside() const { return castling_rights_ & kWeQueenside; }
  bool they_can_castle_kingside() const { return castling_rights_ & kTheyKingside; }
  bool they_can_castle_queenside() const { return castling_rights_ & kTheyQueenside; }

  // All fields but the castling rook files.
  bool operator==(const Board& other) const {
    return ours_ == other.ours_ && theirs_ == other.theirs_ &&
           rooks_queens_ == other.rooks_queens_ && bishops_queens_ == other.bishops_queens_ &&
           pawns_ == other.pawns_ && our_king_ == other.our_king_ &&
           their_king_ == other.their_king_ && castling_rights_ == other.castling_rights_ &&
           flipped_ == other.flipped_;
  }

  // ---- Changing the board.
  // Turns the board to the other side's view and toggles flipped.
  void SwapSides();
  // Plays a pseudo-legal move of the side to move, or castling written as the
  // king's two-square move from e1 (e1g1, e1c1), without turning the board.
  // Returns true when the move resets the rule-50 count (capture or pawn move).
  bool PlayMove(Move move);
  // Reads FEN text. The board is turned to black's view when black is to
  // move; the rule-50 count and move number are written where places are
  // given. Throws Exception with a text beginning "Bad fen string" on bad
  // text (a move number above kMaxFenMoveNumber included), saying as much as
  // `detail` allows; the board is then unusable.
  static constexpr int kMaxFenMoveNumber = 1000000000;
  void ParseFen(std::string_view fen, int* rule50 = nullptr, int* move_number = nullptr,
                FenErrorDetail detail = FenErrorDetail::kFull);
  // FEN text of the board (castling as KQkq when the rooks stand on the a-
  // and h-files with the king between them, file letters otherwise).
  std::string Fen(int rule50 = 0, int move_number = 1) const;

  // False when neither side can ever mate.
  bool HasMaterialToMate() const;

  // ---- Attacks and moves (attacks.cc, movegen.cc).
  // True when their pieces attack the square (our king stays in the occupancy).
  bool IsAttacked(Square square) const;
  bool IsInCheck() const { return IsAttacked(our_king_); }
  PinCheckInfo ComputePinsAndChecks() const;
  MoveList PseudoLegalMoves() const;
  // Whether a move from PseudoLegalMoves of this board is legal, given this
  // board's ComputePinsAndChecks.
  bool LeavesKingSafe(Move move, const PinCheckInfo& info) const;
  // The legal moves, in generation order: pieces by increasing square; a
  // king's steps by target square, then queen-side and king-side castling; a
  // rook's or queen's rank and file moves, then a bishop's or queen's
  // diagonal moves, each by target square; a pawn's push (four promotions on
  // rank 8 in the order queen, rook, bishop, knight), its double push, then its
  // captures towards the a-file side and the h-file side; a knight's targets
  // by square.
  MoveList LegalMoves() const;
  // The number of legal moves, without building the list.
  int CountLegalMoves() const;
  // Reads a move text of the side to move (mirrored for black) and returns
  // the legal move it names, castling read by CastlingAsKingTakesRook
  // (chess/castling.h). Throws Exception
  // "Bad move: <text>" for unreadable text and "Illegal move: <text>" for a
  // move that is not legal here.
  Move ParseLegalMove(std::string_view text) const;

 private:
  // What the engine's generator needs to know of checks and pins.
  struct LegalMasks {
    SquareSet checkers;  // their pieces that give check
    SquareSet pinned;    // our pieces pinned to our king
    SquareSet allowed;   // targets that do not leave a single check standing
  };
  // The generator's pieces, for one form of the sliding tables: LegalMoves,
  // CountLegalMoves and IsAttacked choose the form once per call, so the
  // lookups in their loops do not test it again.
  template <SliderIndexing kIndexing>
  MoveList LegalMovesAs() const;
  template <SliderIndexing kIndexing>
  int CountLegalMovesAs() const;
  template <SliderIndexing kIndexing>
  LegalMasks ComputeLegalMasks() const;
  // Castling on that side is legal; the caller has checked the right, that
  // the king is on rank 1 and that it is not in check.
  template <SliderIndexing kIndexing>
  bool CastlingIsLegal(bool kingside) const;
  // Plays the move on a copy: is our king then unattacked?
  template <SliderIndexing kIndexing>
  bool KingSafeAfter(Move move) const;
  template <SliderIndexing kIndexing>
  bool AttackedWith(Square square, SquareSet occupancy) const;

  SquareSet ours_ = 0;
  SquareSet theirs_ = 0;
  SquareSet rooks_queens_ = 0;
  SquareSet bishops_queens_ = 0;
  SquareSet pawns_ = 0;
  Square our_king_ = 0;
  Square their_king_ = 0;
  std::uint8_t castling_rook_files_ = 0x38;
  std::uint8_t castling_rights_ = 0;
  bool flipped_ = false;
};

inline constexpr std::string_view kStartposFen =
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// The standard start position (equal to ParseFen(kStartposFen)); constant.
inline constexpr Board kStartposBoard(0x000000000000FFFFULL, 0xFFFF000000000000ULL,
                                      0x8900000000000089ULL, 0x2C0000000000002CULL,
                                      0x00FF00000000FF00ULL, 4, 60, 0x38, 0x0F, false);

}  // namespace vantal
