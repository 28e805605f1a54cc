/*
 * Walks the tree of legal moves on copied boards to count its nodes, and parses text files of
 * expected counts. Both walks stop one ply above the leaves, where the number of legal moves is
 * the answer. After each move SwapSides hands the copy to the other side, so the next level again
 * generates moves for the player to move.
 */
#include "chess/perft.h"

#include <algorithm>
#include <sstream>

#include "utils/text.h"

namespace vantal {
namespace {

// Needs depth >= 1: the recursion ends at exactly 1, so Perft answers smaller depths itself.
std::uint64_t PerftInner(const Board& board, int depth) {
  if (depth == 1) return static_cast<std::uint64_t>(board.CountLegalMoves());
  std::uint64_t total = 0;
  for (const Move m : board.LegalMoves()) {
    Board next = board;
    next.PlayMove(m);
    next.SwapSides();
    total += PerftInner(next, depth - 1);
  }
  return total;
}

// Adds the nodes of each ply below `board` to counts[ply..].
void PerftLevels(const Board& board, int ply, int max_depth, std::uint64_t* counts) {
  // With max_depth 3, ply 2 fills the last slot, counts[2], without playing its moves.
  if (ply + 1 == max_depth) {
    counts[ply] += static_cast<std::uint64_t>(board.CountLegalMoves());
    return;
  }
  const MoveList moves = board.LegalMoves();
  counts[ply] += moves.size();
  for (const Move m : moves) {
    Board next = board;
    next.PlayMove(m);
    next.SwapSides();
    PerftLevels(next, ply + 1, max_depth, counts);
  }
}

}  // namespace

std::uint64_t Perft(const Board& board, int depth) {
  if (depth <= 0) return 1;
  return PerftInner(board, depth);
}

std::vector<std::uint64_t> PerftAllDepths(const Board& board, int max_depth) {
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(std::max(max_depth, 0)), 0);
  if (max_depth > 0) PerftLevels(board, 0, max_depth, counts.data());
  return counts;
}

std::vector<PerftCase> ReadPerftCases(std::istream& in) {
  std::vector<PerftCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string key, rest;
    if (!(words >> key)) continue;
    std::getline(words, rest);
    rest = TrimWhitespace(rest);
    if (key == "id") {
      cases.push_back({rest, "", {}});
    } else if (key == "epd") {
      // An epd line completes the case an id line opened, or starts one if there is none or it
      // already has a FEN. One id followed by two epd lines gives the named case and then "#2".
      if (cases.empty() || !cases.back().fen.empty()) {
        std::string id = "#";  // an unnamed position: its number in the file
        id += std::to_string(cases.size() + 1);
        cases.push_back({id, "", {}});
      }
      cases.back().fen = rest;
    } else if (key == "perft" && !cases.empty()) {
      std::istringstream numbers(rest);
      int depth = 0;
      std::uint64_t count = 0;
      // Malformed numbers and depths below 1 are skipped; a repeated depth overwrites the earlier
      // count.
      if (numbers >> depth >> count && depth > 0) cases.back().expected[depth] = count;
    }
  }
  return cases;
}

}  // namespace vantal
