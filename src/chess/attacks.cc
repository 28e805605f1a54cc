#include "chess/attacks.h"

#include <mutex>

#include "chess/magics.h"
#include "utils/exception.h"

namespace vantal {

MagicAttackTables g_magic_tables;
#if ZQ4_USE_PEXT
PextAttackTables g_pext_tables;
#endif

namespace {

// The occupancy that holds the j-th lowest square of mask exactly when bit j
// of `index` is set.
SquareSet SubsetOfMask(SquareSet mask, std::uint64_t index) {
  SquareSet occupancy = 0;
  for (int j = 0; mask; ++j) {
    const Square s = PopLowestSquare(mask);
    if ((index >> j) & 1) occupancy |= SquareBit(s);
  }
  return occupancy;
}

template <std::size_t N>
void FillOne(std::array<MagicEntry, 64>& entries, std::array<SquareSet, N>& table,
             const std::uint64_t* magics, const int (*deltas)[2]) {
  std::size_t offset = 0;
  for (int s = 0; s < 64; ++s) {
    MagicEntry& e = entries[s];
    e.magic = magics[s];
    e.mask = RelevantMask(s, deltas);
    const int bits = PopCount(e.mask);
    e.shift = static_cast<std::uint8_t>(64 - bits);
    const std::size_t size = std::size_t{1} << bits;
    if (offset + size > N) throw Exception("Invalid magic number!");
    e.attacks = table.data() + offset;
    for (std::size_t i = 0; i < size; ++i) e.attacks[i] = 0;
    for (std::uint64_t i = 0; i < size; ++i) {
      const SquareSet occupancy = SubsetOfMask(e.mask, i);
      const SquareSet attack = attacks_detail::SlidingTargets(s, occupancy, deltas);
      SquareSet& slot = e.attacks[(occupancy * e.magic) >> e.shift];
      if (slot != 0 && slot != attack) throw Exception("Invalid magic number!");
      slot = attack;
    }
    offset += size;
  }
}

#if ZQ4_USE_PEXT
template <std::size_t N>
void FillPext(std::array<PextEntry, 64>& entries, std::array<SquareSet, N>& table,
              const std::array<MagicEntry, 64>& magic, const int (*deltas)[2]) {
  std::size_t offset = 0;
  for (int s = 0; s < 64; ++s) {
    PextEntry& e = entries[s];
    e.mask = magic[s].mask;
    SquareSet* segment = table.data() + offset;
    e.attacks = segment;
    const std::size_t size = std::size_t{1} << PopCount(e.mask);
    for (std::uint64_t i = 0; i < size; ++i) {
      segment[i] = attacks_detail::SlidingTargets(s, SubsetOfMask(e.mask, i), deltas);
    }
    offset += size;
  }
}
#endif

std::once_flag g_init_once;

// The tables are ready before main: users outside the program's entry (tests,
// tools, other libraries' static objects) need not remember the call.
[[maybe_unused]] const bool g_initialised_at_startup = (InitAttackTables(), true);

}  // namespace

SquareSet RelevantMask(int square, const int (*deltas)[2]) {
  SquareSet mask = 0;
  for (int d = 0; d < 4; ++d) {
    int r = square / 8 + deltas[d][0];
    int f = square % 8 + deltas[d][1];
    while (attacks_detail::OnBoard(r + deltas[d][0], f + deltas[d][1])) {
      mask |= SquareBit(r * 8 + f);
      r += deltas[d][0];
      f += deltas[d][1];
    }
  }
  return mask;
}

void FillMagicAttackTables(MagicAttackTables& tables, const std::uint64_t* rook_magics,
                           const std::uint64_t* bishop_magics) {
  FillOne(tables.rook, tables.rook_attacks, rook_magics, kRookDirections);
  FillOne(tables.bishop, tables.bishop_attacks, bishop_magics, kBishopDirections);
}

void InitAttackTables() {
  std::call_once(g_init_once, [] {
    FillMagicAttackTables(g_magic_tables, kRookMagics.data(), kBishopMagics.data());
#if ZQ4_USE_PEXT
    FillPext(g_pext_tables.rook, g_pext_tables.rook_attacks, g_magic_tables.rook, kRookDirections);
    FillPext(g_pext_tables.bishop, g_pext_tables.bishop_attacks, g_magic_tables.bishop,
             kBishopDirections);
#endif
  });
}

}  // namespace vantal
