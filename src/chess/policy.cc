/*
 * Builds the list of policy moves at compile time, then inverts it into a lookup from move key to
 * list index. The order in which the loops emit moves defines the indices, so reordering them
 * renumbers the policy.
 */
#include "chess/policy.h"

namespace vantal {
namespace {

constexpr int Abs(int x) { return x < 0 ? -x : x; }

constexpr std::array<Move, kPolicySize> BuildPolicyMoveTable() {
  std::array<Move, kPolicySize> table{};
  int n = 0;
  for (int from = 0; from < 64; ++from) {
    for (int to = 0; to < 64; ++to) {
      if (to == from) continue;
      const int dr = Abs((to >> 3) - (from >> 3));
      const int df = Abs((to & 7) - (from & 7));
      const bool queen_line = dr == 0 || df == 0 || dr == df;
      const bool knight = (dr == 1 && df == 2) || (dr == 2 && df == 1);
      if (queen_line || knight) table[n++] = Move(from, to);
    }
  }
  // Files at the edge have two targets and the others three, so 22 file pairs times 3 pieces give
  // the last 66 entries.
  for (int from_file = 0; from_file < 8; ++from_file) {
    for (int to_file = from_file - 1; to_file <= from_file + 1; ++to_file) {
      if (to_file < 0 || to_file > 7) continue;
      for (const auto piece :
           {Move::Promotion::kQueen, Move::Promotion::kRook, Move::Promotion::kBishop}) {
        table[n++] =
            Move(Square::FromFileRank(from_file, 6), Square::FromFileRank(to_file, 7), piece);
      }
    }
  }
  return table;
}

// A constexpr copy, because BuildPolicyIndexMap reads it during constant evaluation, which the
// exported const array would not allow.
constexpr std::array<Move, kPolicySize> kTable = BuildPolicyMoveTable();

constexpr PolicyIndexMapType BuildPolicyIndexMap() {
  PolicyIndexMapType map{};
  for (int i = 0; i < kPolicySize; ++i) {
    const Move m = kTable[i];
    int promotion = static_cast<int>(m.promotion());
    if (promotion == static_cast<int>(Move::Promotion::kKnight)) promotion = 0;
    // The key must be formed exactly as in MoveToPolicyIndex. A promotion value of 3 reaches at
    // most (3 * 64 + 63) * 64 + 63 = 16383, the last slot.
    map[(promotion * 64 + m.from()) * 64 + m.to()] = static_cast<std::uint16_t>(i);
  }
  return map;
}

}  // namespace

std::unique_ptr<PolicyIndexMapType> AllocatePolicyIndexMap() {
  return std::make_unique<PolicyIndexMapType>();  // value-initialised: all zero
}

constinit const std::array<Move, kPolicySize> PolicyMoveTable = kTable;
constinit const PolicyIndexMapType PolicyIndexMap = BuildPolicyIndexMap();

}  // namespace vantal
