#pragma once

// Syzygy endgame tablebases: loading the tables of the tablebase directories,
// win/draw/loss and distance-to-zeroing probes, and the ranking of root moves.

#include <memory>
#include <string>

#include "chess/position.h"
#include "syzygy/probe_result.h"
#include "utils/optionspec.h"

namespace vantal {

// "SyzygyPath": the tablebase directories (declared by the UCI engine and by
// self-play).
extern const OptionSpec kSyzygyTablebaseId;

class SyzygyTableSet;

// Thread rules: LoadPaths runs while nobody probes. The probes may then run on
// any number of threads at once; a table is mapped and prepared at its first
// use under the set's lock and read lock-free afterwards. A probe never
// throws: an unusable file makes it fail (code kProbeFailed), reported once.
// All values are from the view of the side to move of the position asked.
class SyzygyTablebase {
 public:
  SyzygyTablebase();
  virtual ~SyzygyTablebase();
  SyzygyTablebase(const SyzygyTablebase&) = delete;
  SyzygyTablebase& operator=(const SyzygyTablebase&) = delete;

  // Loads the tables of the directories in `paths` (separated by ':' here;
  // "" and "<empty>" load nothing). False, keeping no tables, when no table
  // of more than two pieces was found.
  bool LoadPaths(const std::string& paths);

  const std::string& paths() const { return paths_; }
  // Most pieces (kings included) of any WDL table found; 0 before loading.
  int max_cardinality() const { return max_cardinality_; }

  // Win/draw/loss, searching captures first (a capture that is at least as
  // good as the table's value decides, code kProbeZeroingBest).
  TablebaseWdl LookupWdl(const GamePosition& pos, ProbeResultCode* code);
  // Like LookupWdl, but searching pawn moves as well as captures.
  TablebaseWdl ZeroingMoveSearch(const GamePosition& pos, ProbeResultCode* code);
  // Signed plies to the next zeroing move with best play: positive winning,
  // negative losing, 0 for a draw or a failure; beyond +-100 a cursed win or
  // blessed loss.
  int LookupDtz(const GamePosition& pos, ProbeResultCode* code);

  // Appends the legal moves that keep the best result, ranked by DTZ and the
  // position's rule-50 count (`has_repeated`: rank every win by its distance,
  // not only those the 50-move rule threatens). False, appending nothing,
  // when a probe fails.
  bool RankRootMovesByDtz(const GamePosition& pos, bool has_repeated, MoveVector* moves);
  // The same from WDL values alone: every move of the best WDL class.
  bool RankRootMovesByWdl(const GamePosition& pos, MoveVector* moves);

  // The table store (tests and tools); none before a successful LoadPaths.
  SyzygyTableSet* table_set() { return tables_.get(); }

 private:
  std::string paths_;
  int max_cardinality_ = 0;
  std::unique_ptr<SyzygyTableSet> tables_;
};

// The rank of a root move from its DTZ-like distance `v` (positive when the
// move wins: plies to the next zeroing move, counting the move itself),
// the root's rule-50 count and the has-repeated flag: 1000 for a safe win,
// less when the 50-move rule comes close (or always with has-repeated).
int RankOfRootMove(int v, int rule50, bool has_repeated);

struct TableProbePosition;
// The board's pieces in absolute terms, as the table layer reads them.
TableProbePosition TablePositionOf(const Board& board);

}  // namespace vantal
