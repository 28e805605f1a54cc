#pragma once

// Perft: the number of move sequences of a given length from a board, the
// standard check of a move generator.

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "chess/board.h"

namespace vantal {

// Leaves at `depth` plies (1 at depth 0); the last ply is counted in bulk.
std::uint64_t Perft(const Board& board, int depth);

// The counts of every depth 1..max_depth in one walk: result[d - 1] is the
// perft of depth d.
std::vector<std::uint64_t> PerftAllDepths(const Board& board, int max_depth);

// One position of a perft file: "id NAME", "epd FEN" and "perft DEPTH COUNT"
// lines; '#' starts a comment.
struct PerftCase {
  std::string id;
  std::string fen;
  std::map<int, std::uint64_t> expected;  // depth -> count
};
std::vector<PerftCase> ReadPerftCases(std::istream& in);

}  // namespace vantal
