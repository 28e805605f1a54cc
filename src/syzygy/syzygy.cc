/*
 * Answers win/draw/loss and distance-to-zeroing questions by combining table reads with a small
 * move search, and ranks root moves from the answers. A game position becomes a ProbePosition, and
 * the recursive probes play moves on copies of it. Values are for the side to move, so they are
 * negated on the way up. Failure travels in the code argument, which must be tested before a
 * returned 0 is taken for a draw. Until LoadPaths succeeds the public probes fail at once.
 */
#include "syzygy/syzygy.h"

#include <algorithm>
#include <optional>

#include "chess/attacks.h"
#include "syzygy/table_set.h"

namespace vantal {

const OptionSpec kSyzygyTablebaseId{
    "syzygy-paths", "SyzygyPath",
    "List of Syzygy tablebase directories, list entries separated by system separator (\";\" for "
    "Windows, \":\" for Linux).",
    's'};
namespace {

// Both arrays are indexed by wdl + 2. The distances are those of a best move that zeroes the count
// at once, with 100 added for cursed results. RankOfRootMove likewise gives 899 for distance 101
// at a rule-50 count of 0.
constexpr int kWdlToDtz[5] = {-1, -101, 0, 101, 1};
constexpr int kWdlToRank[5] = {-1000, -899, 0, 899, 1000};

// ---- The few facts of the chess rules the probes use. ----

}  // namespace

// The board is seen from the mover's side, so for Black the byte swap turns the ranks back.
// Knights are what remains once pawns, sliders and king are taken out.
TableProbePosition TablePositionOf(const Board& board) {
  const uint64_t rq = board.rooks_and_queens();
  const uint64_t bq = board.bishops_and_queens();
  const uint64_t pawns = board.pawns();
  TableProbePosition pos;
  pos.black_to_move = board.flipped();
  auto fill = [&](uint64_t side, int king, uint64_t out[7]) {
    const uint64_t king_set = uint64_t{1} << king;
    out[kTablePawn] = side & pawns;
    out[kTableQueen] = side & rq & bq;
    out[kTableRook] = side & rq & ~bq;
    out[kTableBishop] = side & bq & ~rq;
    out[kTableKing] = king_set;
    out[kTableKnight] = side & ~pawns & ~rq & ~bq & ~king_set;
    if (board.flipped()) {
      for (int k = kTablePawn; k <= kTableKing; ++k) out[k] = __builtin_bswap64(out[k]);
    }
  };
  const int us = board.flipped() ? 1 : 0;
  fill(board.ours(), board.our_king(), pos.pieces[us]);
  fill(board.theirs(), board.their_king(), pos.pieces[1 - us]);
  return pos;
}

namespace {

bool IsPawnMove(const Board& board, Move m) { return Contains(board.pawns(), m.from()); }

// A capture: the target holds one of their pieces, or a pawn changes file
// (en passant).
bool IsCapture(const Board& board, Move m) {
  if (Contains(board.theirs(), m.to())) return true;
  return IsPawnMove(board, m) && m.from().file() != m.to().file();
}

bool InCheck(const Board& board) { return board.IsInCheck(); }

// A position as the probes see it: the board and its rule-50 count.
struct ProbePosition {
  Board board;
  int rule50 = 0;

  // Swapping sides makes the next mover `ours` again. The count is 0 only after a zeroing move,
  // and callers rely on that to recognise one.
  ProbePosition After(Move m) const {
    ProbePosition next{board, 0};
    const bool zeroing = next.board.PlayMove(m);
    next.board.SwapSides();
    next.rule50 = zeroing ? 0 : rule50 + 1;
    return next;
  }
};

ProbePosition FromGamePosition(const GamePosition& pos) {
  return ProbePosition{pos.board(), pos.rule50_ply()};
}

int Sign(int v) { return (v > 0) - (v < 0); }

// The recursive probes, on one table set.
class Prober {
 public:
  explicit Prober(SyzygyTableSet* tables) : tables_(tables) {}

  // The capture search (zeroing = false) or the zeroing-move search.
  int SearchWdl(const ProbePosition& pos, ProbeResultCode* code, bool zeroing) {
    const MoveList moves = pos.board.LegalMoves();
    int best = kTablebaseLoss;
    size_t searched = 0;
    for (Move m : moves) {
      if (!IsCapture(pos.board, m) && !(zeroing && IsPawnMove(pos.board, m))) continue;
      ++searched;
      // Below the first level only captures are searched, even with `zeroing` set; each removes a
      // piece, so the recursion ends.
      const int v = -SearchWdl(pos.After(m), code, false);
      if (*code == kProbeFailed) return 0;
      if (v > best) {
        best = v;
        if (v == kTablebaseWin) {
          *code = kProbeZeroingBest;
          return kTablebaseWin;
        }
      }
    }
    // Every legal move was searched, so the table is not needed; its input carries no en passant
    // square, so it could miss such a capture. Without legal moves `searched` is 0 and the table
    // decides.
    if (searched > 0 && searched == moves.size()) {
      *code = kProbeZeroingBest;
      return best;
    }
    ProbeResultCode table_code = kProbeOk;
    const int v = tables_->ProbeTable(TablePositionOf(pos.board), 0, &table_code, TableKind::kWdl);
    *code = table_code;
    if (table_code == kProbeFailed) return 0;
    if (v > best) {
      *code = kProbeOk;
      return v;
    }
    *code = best > 0 ? kProbeZeroingBest : kProbeOk;
    return best;
  }

  int Dtz(const ProbePosition& pos, ProbeResultCode* code) {
    *code = kProbeOk;
    const int wdl = SearchWdl(pos, code, true);
    if (*code == kProbeFailed || wdl == 0) return 0;
    if (*code == kProbeZeroingBest) return kWdlToDtz[wdl + 2];

    ProbeResultCode table_code = kProbeOk;
    int d = tables_->ProbeTable(TablePositionOf(pos.board), wdl, &table_code, TableKind::kDtz);
    *code = table_code;
    if (table_code == kProbeFailed) return 0;
    if (table_code != kProbeOtherSide) {
      // The stored distance starts at 0 and omits the 100 plies of a cursed result: 5 becomes 6
      // for a win, 106 for a cursed win and -106 for a blessed loss.
      d += (wdl == 1 || wdl == -1) ? 101 : 1;
      return wdl > 0 ? d : -d;
    }

    // The table holds the other side to move: one ply of search.
    int best = 0xffff;
    // A quiet move keeps material and pawns and passes the turn to the side the table holds, so
    // the nested Dtz does not need this loop again.
    for (Move m : pos.board.LegalMoves()) {
      const ProbePosition after = pos.After(m);
      const bool zeroing = after.rule50 == 0;
      int v = zeroing ? -kWdlToDtz[SearchWdl(after, code, false) + 2] : -Dtz(after, code);
      if (*code == kProbeFailed) return 0;
      // When a quiet move mates, v is still 1 here; setting best now keeps the ply added below
      // from making it 2.
      if (v == 1 && InCheck(after.board) && after.board.LegalMoves().empty()) best = 1;
      if (!zeroing) v += Sign(v);
      // The smallest v is the quickest win or, when losing, the longest defence: -9 beats -5.
      // Moves with another sign are passed over.
      if (v < best && Sign(v) == Sign(wdl)) best = v;
    }
    return best == 0xffff ? -1 : best;
  }

 private:
  SyzygyTableSet* tables_;
};

}  // namespace

// With rule50 = 30, v = 20 stays under the limit and gives 1000, while v = 80 sums to 110 and
// gives 890. With rule50 = 70, v = -20 tests 70 + 40 and gives -910, so a longer defence ranks
// higher once the 50-move draw is in reach.
int RankOfRootMove(int v, int rule50, bool has_repeated) {
  if (v > 0) return (v + rule50 >= 100 || has_repeated) ? 1000 - (v + rule50) : 1000;
  if (v < 0) return (rule50 - 2 * v >= 100) ? -1000 + (rule50 - v) : -1000;
  return 0;
}

SyzygyTablebase::SyzygyTablebase() = default;
SyzygyTablebase::~SyzygyTablebase() = default;

bool SyzygyTablebase::LoadPaths(const std::string& paths) {
  InitAttackTables();  // the probes generate moves; idempotent
  paths_ = paths;
  tables_ = std::make_unique<SyzygyTableSet>(paths);
  max_cardinality_ = tables_->max_cardinality();
  if (max_cardinality_ <= 2) {
    tables_.reset();
    return false;
  }
  return true;
}

TablebaseWdl SyzygyTablebase::LookupWdl(const GamePosition& pos, ProbeResultCode* code) {
  if (!tables_) {
    *code = kProbeFailed;
    return kTablebaseDraw;
  }
  *code = kProbeOk;
  return static_cast<TablebaseWdl>(
      Prober(tables_.get()).SearchWdl(FromGamePosition(pos), code, false));
}

TablebaseWdl SyzygyTablebase::ZeroingMoveSearch(const GamePosition& pos, ProbeResultCode* code) {
  if (!tables_) {
    *code = kProbeFailed;
    return kTablebaseDraw;
  }
  *code = kProbeOk;
  return static_cast<TablebaseWdl>(
      Prober(tables_.get()).SearchWdl(FromGamePosition(pos), code, true));
}

int SyzygyTablebase::LookupDtz(const GamePosition& pos, ProbeResultCode* code) {
  if (!tables_) {
    *code = kProbeFailed;
    return 0;
  }
  return Prober(tables_.get()).Dtz(FromGamePosition(pos), code);
}

namespace {

// Appends the moves of `legal` with the highest rank (`rank_of`, nullopt when
// its probe fails); appends nothing and returns false when a probe fails.
template <typename RankOf>
bool AppendBestRanked(const MoveList& legal, RankOf rank_of, MoveVector* moves) {
  // Ranks are collected first because a late move's probe may fail, and `moves` must then be
  // untouched. An empty `legal` returns true.
  std::vector<int> ranks;
  ranks.reserve(legal.size());
  int best = -1000;
  for (Move m : legal) {
    const std::optional<int> rank = rank_of(m);
    if (!rank) return false;
    ranks.push_back(*rank);
    best = std::max(best, *rank);
  }
  for (size_t i = 0; i < legal.size(); ++i) {
    if (ranks[i] == best) moves->push_back(legal[i]);
  }
  return true;
}

}  // namespace

bool SyzygyTablebase::RankRootMovesByDtz(const GamePosition& game_pos, bool has_repeated,
                                         MoveVector* moves) {
  if (!tables_) return false;
  Prober prober(tables_.get());
  const ProbePosition pos = FromGamePosition(game_pos);
  return AppendBestRanked(
      pos.board.LegalMoves(),
      [&](Move m) -> std::optional<int> {
        const ProbePosition after = pos.After(m);
        ProbeResultCode code = kProbeOk;
        int v;
        if (after.rule50 != 0) {
          const int d = prober.Dtz(after, &code);
          // The opponent's distance is turned to the mover's view and lengthened by the move
          // played: -6 becomes 7, 5 becomes -6.
          v = d > 0 ? -(d + 1) : d < 0 ? 1 - d : 0;
        } else {
          v = kWdlToDtz[-prober.SearchWdl(after, &code, false) + 2];
        }
        if (code == kProbeFailed) return std::nullopt;
        // A quiet mate arrives as 2 because of the ply added above; it counts as 1.
        if (v == 2 && InCheck(after.board) && after.board.LegalMoves().empty()) v = 1;
        return RankOfRootMove(v, pos.rule50, has_repeated);
      },
      moves);
}

bool SyzygyTablebase::RankRootMovesByWdl(const GamePosition& game_pos, MoveVector* moves) {
  if (!tables_) return false;
  Prober prober(tables_.get());
  const ProbePosition pos = FromGamePosition(game_pos);
  return AppendBestRanked(
      pos.board.LegalMoves(),
      [&](Move m) -> std::optional<int> {
        ProbeResultCode code = kProbeOk;
        // The rule-50 count plays no part here, so quick and slow wins share one rank.
        const int w = -prober.SearchWdl(pos.After(m), &code, false);
        if (code == kProbeFailed) return std::nullopt;
        return kWdlToRank[w + 2];
      },
      moves);
}

}  // namespace vantal
