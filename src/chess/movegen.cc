// Attack tests and move generation. The generator that the engine uses
// (LegalMoves, CountLegalMoves) computes pins and checks with the attack
// tables and produces only legal moves, in the order of the pseudo-legal
// generator followed by the legality filter (PseudoLegalMoves, LeavesKingSafe),
// which are kept as the reference the tests compare it with.

#include <algorithm>

#include "chess/attacks.h"
#include "chess/board.h"
#include "chess/castling.h"
#include "utils/cpu_features.h"
#include "utils/exception.h"

namespace vantal {
namespace {

constexpr SquareSet kFileH = kFileA << 7;
// A single push landing here came from rank 2, so this mask picks the pawns that may go on to a
// double step.
constexpr SquareSet kRank3 = kRank1 << 16;

constexpr Move::Promotion kPromotionOrder[4] = {Move::Promotion::kQueen, Move::Promotion::kRook,
                                                Move::Promotion::kBishop, Move::Promotion::kKnight};

// Squares from 56 up are rank 8 in the mover's view, for pushes and captures alike. A push from 52
// to 60 adds e7e8q, e7e8r, e7e8b and e7e8n; a push from 12 to 20 adds one move.
void AddPawnMove(MoveList& moves, Square from, Square to) {
  if (to >= 56) {
    for (const auto p : kPromotionOrder) moves.push_back(Move(from, to, p));
  } else {
    moves.push_back(Move(from, to));
  }
}

// The generator's pieces are inlined into the multiversioned entry points, so
// they are compiled for each processor level the entry points are.
#define ZQ4_INLINE inline __attribute__((always_inline))

}  // namespace

// Looks outward from the square: a rook placed there would hit exactly the rooks and queens that
// attack it, and so on for each kind of piece. Pawns work the same way because our pawn's capture
// squares are the places from which their pawns, moving down the board, attack this one. The
// occupancy is a parameter so that a caller can leave our king out of it.
template <SliderIndexing kIndexing>
ZQ4_INLINE bool Board::AttackedWith(Square square, SquareSet occupancy) const {
  // Their king's own square counts as attacked too, so a king step onto it is refused.
  if ((kKingAttacks[square] | SquareBit(square)) & SquareBit(their_king_)) return true;
  if (RookAttacksAs<kIndexing>(square, occupancy) & theirs_ & rooks_queens_) return true;
  if (BishopAttacksAs<kIndexing>(square, occupancy) & theirs_ & bishops_queens_) return true;
  if (kPawnAttacks[square] & theirs_ & pawns()) return true;
  // Knights have no set of their own: they are what remains after all other pieces are removed.
  // pawns() is needed here, not pawns_, because the en-passant marker on rank 8 could otherwise
  // hide a knight standing on that square.
  const SquareSet their_knights =
      theirs_ & ~(rooks_queens_ | bishops_queens_ | pawns() | SquareBit(their_king_));
  return kKnightAttacks[square] & their_knights;
}

template <SliderIndexing kIndexing>
ZQ4_INLINE bool Board::KingSafeAfter(Move move) const {
  // PlayMove does not turn the board, so in the copy our king and their pieces keep their roles.
  // The king's square is read from the copy because the move may have been the king's.
  Board copy = *this;
  copy.PlayMove(move);
  return !copy.AttackedWith<kIndexing>(copy.our_king_, copy.occupied());
}

// Walks outward from our king along each line and remembers the first own piece met. Their
// matching slider gives check if no own piece came before it and pins that piece if one did. With
// our king on e1 and their rook on e8, an own piece on e2 is pinned; on an open file the check
// mask becomes e2 to e8.
PinCheckInfo Board::ComputePinsAndChecks() const {
  PinCheckInfo info;
  int checkers = 0;
  const auto scan = [&](SquareSet rays, SquareSet sliders, const int(*directions)[2]) {
    // The rays ignore blockers, so without a slider on them there can be neither check nor pin and
    // the walk is skipped.
    if (!(rays & sliders)) return;
    for (int d = 0; d < 4; ++d) {
      SquareSet passed = 0;
      int ours_met = -1;
      int r = our_king_.rank() + directions[d][0];
      int f = our_king_.file() + directions[d][1];
      for (; r >= 0 && r < 8 && f >= 0 && f < 8; r += directions[d][0], f += directions[d][1]) {
        const int s = r * 8 + f;
        passed |= SquareBit(s);
        if (Contains(ours_, s)) {
          // Two own pieces on the ray shield the king, and neither of them is pinned.
          if (ours_met >= 0) break;
          ours_met = s;
          continue;
        }
        if (Contains(theirs_, s)) {
          // A piece of theirs that does not move along this line, such as a bishop on a file, just
          // blocks it.
          if (Contains(sliders, s)) {
            if (ours_met >= 0) {
              info.pinned |= SquareBit(ours_met);
            } else {
              // The slider's own square is already in passed, so capturing it counts as an answer
              // to the check.
              info.check_mask |= passed;
              ++checkers;
            }
          }
          break;
        }
      }
    }
  };
  scan(kRookRays[our_king_], theirs_ & rooks_queens_, kRookDirections);
  scan(kBishopRays[our_king_], theirs_ & bishops_queens_, kBishopDirections);
  const SquareSet pawn_checkers = kPawnAttacks[our_king_] & theirs_ & pawns();
  const SquareSet their_knights =
      theirs_ & ~(rooks_queens_ | bishops_queens_ | pawns() | SquareBit(their_king_));
  const SquareSet knight_checkers = kKnightAttacks[our_king_] & their_knights;
  // Nothing can be put in the way of a pawn or knight check, so just the checker's square is
  // added.
  info.check_mask |= pawn_checkers | knight_checkers;
  // Two checks or more: a text can set up more (a position no game reaches),
  // and then too only the king may move.
  info.double_check = checkers + PopCount(pawn_checkers) + PopCount(knight_checkers) >= 2;
  return info;
}

// Pins and checks on the king are ignored for the other pieces; LeavesKingSafe sorts those moves
// out. King steps are tested here, but with the king still in the occupancy: a king on e2 checked
// by a rook on e8 still hides e1, so that step is listed and refused later.
MoveList Board::PseudoLegalMoves() const {
  MoveList moves;
  const SquareSet occupancy = occupied();
  const Square k = our_king_;
  const int kf = k.file();
  // The first-rank squares of files a..b (inclusive).
  const auto rank1_span = [](int a, int b) {
    SquareSet set = 0;
    for (int f = std::min(a, b); f <= std::max(a, b); ++f) set |= SquareBit(f);
    return set;
  };
  const auto none_attacked = [&](SquareSet set) {
    while (set) {
      if (IsAttacked(PopLowestSquare(set))) return false;
    }
    return true;
  };
  ForEachSquare(ours_, [&](Square s) {
    const SquareSet bit = SquareBit(s);
    if (s == k) {
      for (const auto& step : kKingSteps) {
        const int r = k.rank() + step[0];
        const int f = kf + step[1];
        if (r < 0 || r > 7 || f < 0 || f > 7) continue;
        const Square t = Square::FromFileRank(f, r);
        if (!Contains(ours_, t) && !IsAttacked(t)) moves.push_back(Move(k, t));
      }
      if (k.rank() != 0) return;
      if (we_can_castle_queenside()) {
        const int q = queenside_rook_file();
        // With the king on e1 and the rook on a1 this is b1, c1 and d1: b1 must be empty for the
        // rook although the king never crosses it.
        const SquareSet must_be_empty =
            rank1_span(std::min(q, 2), std::max(kf, 3)) & ~(SquareBit(k) | SquareBit(q));
        // Covers the king's square and those it crosses, e1 and d1 for a king on e1. The landing
        // square c1 is left to LeavesKingSafe, which plays castling out.
        const SquareSet must_be_safe = kf != 2 ? rank1_span(kf, kf > 2 ? 3 : 1) : SquareBit(k);
        if (!(occupancy & must_be_empty) && none_attacked(must_be_safe)) {
          moves.push_back(Move(k, Square(q)));
        }
      }
      if (we_can_castle_kingside()) {
        const int h = kingside_rook_file();
        const SquareSet must_be_empty =
            rank1_span(std::min(kf, 5), std::max(h, 6)) & ~(SquareBit(k) | SquareBit(h));
        const SquareSet must_be_safe = kf != 6 ? rank1_span(kf, kf < 6 ? 5 : 7) : SquareBit(k);
        if (!(occupancy & must_be_empty) && none_attacked(must_be_safe)) {
          moves.push_back(Move(k, Square(h)));
        }
      }
      return;
    }
    if (rooks_queens_ & bit) {
      ForEachSquare(RookAttacks(s, occupancy) & ~ours_,
                    [&](Square t) { moves.push_back(Move(s, t)); });
    }
    if (bishops_queens_ & bit) {
      ForEachSquare(BishopAttacks(s, occupancy) & ~ours_,
                    [&](Square t) { moves.push_back(Move(s, t)); });
    }
    // A queen has passed through both blocks above and is finished here.
    if ((rooks_queens_ | bishops_queens_) & bit) return;
    if (pawns() & bit) {
      const Square ahead = s + 8;
      if (!Contains(occupancy, ahead)) {
        AddPawnMove(moves, s, ahead);
        if (s.rank() == 1 && !Contains(occupancy, s + 16)) moves.push_back(Move(s, Square(s + 16)));
      }
      for (const int df : {-1, 1}) {
        const int f = s.file() + df;
        if (f < 0 || f > 7) continue;
        const Square t = s + 8 + df;
        if (Contains(theirs_, t)) {
          AddPawnMove(moves, s, t);
        } else if (t.rank() == 5 && Contains(pawns_, 56 + f)) {
          moves.push_back(Move(s, t));
        }
      }
      return;
    }
    ForEachSquare(kKnightAttacks[s] & ~ours_, [&](Square t) { moves.push_back(Move(s, t)); });
  });
  return moves;
}

// Settles most moves from the scan alone and plays out those it cannot judge: en passant,
// castling, and king moves while in check. The info must come from this same board, and the move
// from PseudoLegalMoves, whose attack tests on king steps are relied on below.
bool Board::LeavesKingSafe(Move move, const PinCheckInfo& info) const {
  const auto safe_after = [this](Move m) {
    return g_slider_indexing == SliderIndexing::kPext ? KingSafeAfter<SliderIndexing::kPext>(m)
                                                      : KingSafeAfter<SliderIndexing::kMagic>(m);
  };
  const Square from = move.from();
  const Square to = move.to();
  const Square k = our_king_;
  // En passant takes two pawns off one rank at once, which the pin scan cannot see. With our king
  // on a5, pawns on d5 (theirs) and e5 (ours) and their rook on h5, no pin is recorded, yet e5d6
  // opens the rank.
  if (from.rank() == 4 && (pawns() & SquareBit(from)) && from.file() != to.file() &&
      Contains(pawns_, 56 + to.file())) {
    return safe_after(move);
  }
  if (info.check_mask == 0) {
    if (from != k) {
      if (!Contains(info.pinned, from)) return true;
      if (from.file() == k.file()) return to.file() == k.file();
      if (to.file() == k.file()) return false;
      // Equal products mean that king, from-square and to-square lie on one line. With the king on
      // e1 and a pinned bishop on g3, h4 gives 3 * 2 = 2 * 3 and is allowed; h2 gives 1 * 2
      // against 2 * 3 and is not.
      return (to.rank() - k.rank()) * (from.file() - k.file()) ==
             (from.rank() - k.rank()) * (to.file() - k.file());
    }
    // A step to another rank cannot be castling, and its target was already tested. Outside check
    // the king hides no square from a slider, so that test holds.
    if (from.rank() != 0 || to.rank() != 0) return true;
    const int distance = from.file() - to.file();
    // One file sideways is a plain step unless an own piece stands there; then it is castling with
    // a neighbouring rook, as with king f1 and rook g1.
    if ((distance == 1 || distance == -1) && !Contains(ours_, to)) return true;
    return safe_after(move);
  }
  if (from == k) return safe_after(move);
  // A pinned piece cannot answer a check from another line without leaving its own. Double check
  // needs its own test because the mask then mixes the squares of both checkers.
  if (Contains(info.pinned, from) || info.double_check) return false;
  return Contains(info.check_mask, to);
}

// Finds checkers by looking outward from the king, then pins by taking each enemy slider aimed at
// the king on an empty board and counting what stands between. The results are shared by the list
// and the count, which keeps the two in agreement.
template <SliderIndexing kIndexing>
ZQ4_INLINE Board::LegalMasks Board::ComputeLegalMasks() const {
  const SquareSet occupancy = occupied();
  const Square k = our_king_;
  const SquareSet their_rq = theirs_ & rooks_queens_;
  const SquareSet their_bq = theirs_ & bishops_queens_;
  const SquareSet their_knights =
      theirs_ & ~(rooks_queens_ | bishops_queens_ | pawns() | SquareBit(their_king_));
  LegalMasks masks;
  masks.checkers = (RookAttacksAs<kIndexing>(k, occupancy) & their_rq) |
                   (BishopAttacksAs<kIndexing>(k, occupancy) & their_bq) |
                   (kPawnAttacks[k] & theirs_ & pawns()) | (kKnightAttacks[k] & their_knights);
  masks.pinned = 0;
  SquareSet snipers = (kRookRays[k] & their_rq) | (kBishopRays[k] & their_bq);
  while (snipers) {
    const SquareSet between = kBetween[k][PopLowestSquare(snipers)] & occupancy;
    // Clearing the lowest bit leaves zero when exactly one piece stands between. It is pinned if
    // it is ours; an empty span means the slider gives check, and a lone piece of theirs is no
    // pin.
    if (between && !(between & (between - 1)) && (between & ours_)) masks.pinned |= between;
  }
  // Without check every square not held by an own piece is allowed. A rook on e8 checking a king
  // on e1 narrows this to e2 to e8.
  masks.allowed = ~ours_;
  if (masks.checkers) {
    // Under double check nothing but the king moves.
    masks.allowed &= (masks.checkers & (masks.checkers - 1))
                         ? 0
                         : masks.checkers | kBetween[k][LowestSquare(masks.checkers)];
  }
  return masks;
}

template <SliderIndexing kIndexing>
ZQ4_INLINE bool Board::CastlingIsLegal(bool kingside) const {
  const Square k = our_king_;
  const int kf = k.file();
  const int rook = kingside ? kingside_rook_file() : queenside_rook_file();
  const int goal = kingside ? 6 : 2;       // the king's file after castling
  const int rook_goal = kingside ? 5 : 3;  // the rook's
  // Every square both pieces cross or land on, other than their own, is empty.
  const int lo = std::min({kf, rook, goal, rook_goal});
  const int hi = std::max({kf, rook, goal, rook_goal});
  // Sets the bits lo to hi. For king e1 and rook h1 that is 4 to 7: 255 minus the low 15 gives
  // 240, and without the two pieces f1 and g1 must be empty.
  const SquareSet span = ((SquareSet{2} << hi) - 1) & ~((SquareSet{1} << lo) - 1);
  if (occupied() & span & ~(SquareBit(k) | SquareBit(rook))) return false;
  // The squares the king crosses are not attacked (its own square is known
  // safe: no check); the square it lands on is tested by playing the move.
  for (int f = kf; f != goal; f += kf < goal ? 1 : -1) {
    if (AttackedWith<kIndexing>(f, occupied())) return false;
  }
  // Playing the move also catches a line the rook was closing. With king c1, rook b1 and their
  // rook on a1, the king does not move and the loop above tests nothing, but the rook's leaving
  // for d1 exposes the king.
  return KingSafeAfter<kIndexing>(Move(k, Square(rook)));
}

template <SliderIndexing kIndexing>
ZQ4_INLINE MoveList Board::LegalMovesAs() const {
  MoveList moves;
  const SquareSet occupancy = occupied();
  const Square k = our_king_;
  const auto [checkers, pinned, allowed] = ComputeLegalMasks<kIndexing>();
  const SquareSet pieces_to_move = (checkers & (checkers - 1)) ? SquareBit(k) : ours_;
  // The king must not shield the squares behind it: stepping from e2 to e1 does not escape a rook
  // on e8.
  const SquareSet without_king = occupancy & ~SquareBit(k);

  SquareSet pieces = pieces_to_move;
  while (pieces) {
    const Square s = PopLowestSquare(pieces);
    const SquareSet bit = SquareBit(s);
    if (s == k) {
      ForEachSquare(kKingAttacks[k] & ~ours_, [&](Square t) {
        if (!AttackedWith<kIndexing>(t, without_king)) moves.push_back(Move(k, t));
      });
      // Castling is neither allowed out of check nor possible off rank 1.
      if (checkers || k >= 8) continue;
      if (we_can_castle_queenside() && CastlingIsLegal<kIndexing>(false)) {
        moves.push_back(Move(k, Square(queenside_rook_file())));
      }
      if (we_can_castle_kingside() && CastlingIsLegal<kIndexing>(true)) {
        moves.push_back(Move(k, Square(kingside_rook_file())));
      }
      continue;
    }
    // A pinned piece may move along the line through king and pinner, capture of the pinner
    // included.
    const SquareSet mask = (pinned & bit) ? allowed & kLine[k][s] : allowed;
    if ((rooks_queens_ | bishops_queens_) & bit) {
      if (rooks_queens_ & bit) {
        ForEachSquare(RookAttacksAs<kIndexing>(s, occupancy) & mask,
                      [&](Square t) { moves.push_back(Move(s, t)); });
      }
      if (bishops_queens_ & bit) {
        ForEachSquare(BishopAttacksAs<kIndexing>(s, occupancy) & mask,
                      [&](Square t) { moves.push_back(Move(s, t)); });
      }
    } else if (pawns() & bit) {
      const Square ahead = s + 8;
      if (!Contains(occupancy, ahead)) {
        // The mask is tested for each push separately, since a double push may block a check that
        // the single push does not. With king a4 and their rook on h4, e2e4 is legal and e2e3 is
        // not.
        if (Contains(mask, ahead)) AddPawnMove(moves, s, ahead);
        if (s.rank() == 1 && !Contains(occupancy, s + 16) && Contains(mask, s + 16)) {
          moves.push_back(Move(s, Square(s + 16)));
        }
      }
      for (const int df : {-1, 1}) {
        const int f = s.file() + df;
        if (f < 0 || f > 7) continue;
        const Square t = s + 8 + df;
        if (Contains(theirs_, t)) {
          if (Contains(mask, t)) AddPawnMove(moves, s, t);
        } else if (t.rank() == 5 && Contains(pawns_, 56 + f)) {
          const Move m(s, t);
          // The mask cannot judge en passant, because the captured pawn does not stand on the
          // target square. If the pawn on d5 gives check, capturing it lands on d6, outside the
          // allowed targets.
          if (KingSafeAfter<kIndexing>(m)) moves.push_back(m);
        }
      }
    } else if (!(pinned & bit)) {
      // A knight's jump always leaves the line it stood on, so pinned knights are skipped
      // altogether.
      ForEachSquare(kKnightAttacks[s] & mask, [&](Square t) { moves.push_back(Move(s, t)); });
    }
  }
  return moves;
}

// Must give the size of the list LegalMovesAs builds. Order does not matter here, so target sets
// are counted whole; en passant and castling are still played out one by one.
template <SliderIndexing kIndexing>
ZQ4_INLINE int Board::CountLegalMovesAs() const {
  const SquareSet occupancy = occupied();
  const Square k = our_king_;
  const SquareSet all_pawns = pawns();
  const SquareSet without_king = occupancy & ~SquareBit(k);
  const auto [checkers, pinned, allowed] = ComputeLegalMasks<kIndexing>();
  int count = 0;
  SquareSet king_targets = kKingAttacks[k] & ~ours_;
  while (king_targets) {
    count += !AttackedWith<kIndexing>(PopLowestSquare(king_targets), without_king);
  }
  // Under double check the king's steps, counted above, are all there is.
  if (checkers & (checkers - 1)) return count;

  // Sliders.
  SquareSet sliders = ours_ & (rooks_queens_ | bishops_queens_);
  while (sliders) {
    const Square s = PopLowestSquare(sliders);
    SquareSet targets = 0;
    if (Contains(rooks_queens_, s)) targets |= RookAttacksAs<kIndexing>(s, occupancy);
    if (Contains(bishops_queens_, s)) targets |= BishopAttacksAs<kIndexing>(s, occupancy);
    targets &= Contains(pinned, s) ? allowed & kLine[k][s] : allowed;
    count += PopCount(targets);
  }
  // Knights (a pinned knight never moves).
  SquareSet knights =
      ours_ & ~(rooks_queens_ | bishops_queens_ | all_pawns) & ~SquareBit(k) & ~pinned;
  while (knights) count += PopCount(kKnightAttacks[PopLowestSquare(knights)] & allowed);
  // Pawns, unpinned ones in bulk.
  const SquareSet our_pawns = ours_ & all_pawns;
  // Moves the whole pawn set at once. Each direction is counted separately, so two pawns capturing
  // on one square count twice. A target on rank 8 counts 1 + 3 = 4, one for each promotion piece.
  const auto count_pawn_targets = [&](SquareSet pawns, SquareSet mask) {
    const SquareSet single = (pawns << 8) & ~occupancy;
    // Built from the unmasked single pushes: the square passed over must be empty, but need not be
    // an allowed target.
    const SquareSet dbl = ((single & kRank3) << 8) & ~occupancy & mask;
    const SquareSet pushes = single & mask;
    // Without the file mask a pawn on a2 (8) would wrap round to h2 (15).
    const SquareSet captures_left = ((pawns & ~kFileA) << 7) & theirs_ & mask;
    const SquareSet captures_right = ((pawns & ~kFileH) << 9) & theirs_ & mask;
    return PopCount(pushes) + 3 * PopCount(pushes & kRank8) + PopCount(dbl) +
           PopCount(captures_left) + 3 * PopCount(captures_left & kRank8) +
           PopCount(captures_right) + 3 * PopCount(captures_right & kRank8);
  };
  count += count_pawn_targets(our_pawns & ~pinned, allowed);
  SquareSet pinned_pawns = our_pawns & pinned;
  // Each pinned pawn has its own pin line, so these are counted one at a time.
  while (pinned_pawns) {
    const Square s = PopLowestSquare(pinned_pawns);
    count += count_pawn_targets(SquareBit(s), allowed & kLine[k][s]);
  }
  // En passant: played out.
  const SquareSet marker = pawns_ & kRank8;
  if (marker) {
    const int f = LowestSquare(marker).file();
    const Square target = 40 + f;
    // A piece of theirs on the target makes it an ordinary capture, already counted above.
    // Otherwise, for a marker on file 3, the target is 43 (d6) and the capturers stand on 34 (c5)
    // or 36 (e5).
    if (!Contains(theirs_, target)) {
      SquareSet capturers = 0;
      if (f > 0) capturers |= our_pawns & SquareBit(32 + f - 1);
      if (f < 7) capturers |= our_pawns & SquareBit(32 + f + 1);
      while (capturers) {
        count += KingSafeAfter<kIndexing>(Move(PopLowestSquare(capturers), target));
      }
    }
  }
  // Castling.
  if (!checkers && k < 8) {
    count += we_can_castle_queenside() && CastlingIsLegal<kIndexing>(false);
    count += we_can_castle_kingside() && CastlingIsLegal<kIndexing>(true);
  }
  return count;
}

ZQ4_CLONES_V3 bool Board::IsAttacked(Square square) const {
  return g_slider_indexing == SliderIndexing::kPext
             ? AttackedWith<SliderIndexing::kPext>(square, occupied())
             : AttackedWith<SliderIndexing::kMagic>(square, occupied());
}

// The engine's generator: pins and checks from the attack tables, legal moves
// only, in the reference generator's order. Built for AVX2 processors too
// (TZCNT, POPCNT and the VEX forms serve its inner loops).
ZQ4_CLONES_V3 MoveList Board::LegalMoves() const {
  return g_slider_indexing == SliderIndexing::kPext ? LegalMovesAs<SliderIndexing::kPext>()
                                                    : LegalMovesAs<SliderIndexing::kMagic>();
}

// Bulk counting is mostly population counts: POPCNT where there is one.
ZQ4_CLONES_V3 int Board::CountLegalMoves() const {
  return g_slider_indexing == SliderIndexing::kPext ? CountLegalMovesAs<SliderIndexing::kPext>()
                                                    : CountLegalMovesAs<SliderIndexing::kMagic>();
}

// Black's "e8g8" is mirrored to e1g1, becomes e1h1 when the king stands on e1 and no own piece is
// on g1, and is then looked up. The comparison includes the promotion, so "e7e8" for a pawn
// without a piece letter matches nothing and is reported as illegal.
Move Board::ParseLegalMove(std::string_view text) const {
  const Move move = CastlingAsKingTakesRook(*this, Move::FromText(text, flipped_));
  for (const Move m : LegalMoves()) {
    if (m == move) return m;
  }
  throw Exception("Illegal move: " + std::string(text));
}

}  // namespace vantal
