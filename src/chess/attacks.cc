/*
 * Builds the lookup tables for rook and bishop attacks. One walk visits each square and each
 * subset of its relevant mask, computes the attack set by stepping along the rays, and hands it to
 * a callback that picks the slot, by magic multiplication or by subset index. The segments of the
 * 64 squares lie end to end in one shared array per piece. The indexing form is published only
 * after the fill, under a once flag.
 */
#include "chess/attacks.h"

#include <algorithm>
#include <mutex>

#include "chess/magics.h"
#include "utils/cpu_features.h"
#include "utils/exception.h"

namespace vantal {

MagicAttackTables g_magic_tables;
SliderIndexing g_slider_indexing = SliderIndexing::kMagic;

namespace {

// Calls fn(entry, index, occupancy, attacks) for every subset of each square's mask,
// index counting the subsets so that the occupancy holds the j-th lowest
// square of mask exactly when bit j of index is set (the carry-rippler walk
// visits them in that order), after setting up the square's entry.
template <std::size_t N, typename Fn>
void ForEachSegmentSlot(std::array<MagicEntry, 64>& entries, std::array<SquareSet, N>& table,
                        const int (*deltas)[2], Fn&& fn) {
  std::size_t offset = 0;
  for (int s = 0; s < 64; ++s) {
    MagicEntry& e = entries[s];
    e.mask = RelevantMask(s, deltas);
    const int bits = PopCount(e.mask);
    const std::size_t size = std::size_t{1} << bits;
    // Tested before the segment is cleared, so a table too small for its masks throws instead of
    // being written past its end.
    if (offset + size > N) throw Exception("Invalid magic number!");
    e.attacks = table.data() + offset;
    // A rook on a1 has 12 mask squares, so 4096 slots and shift 52: the top 12 bits of the product
    // give 0 to 4095.
    e.shift = static_cast<std::uint8_t>(64 - bits);
    std::fill(e.attacks, e.attacks + size, SquareSet{0});
    SquareSet occupancy = 0;
    for (std::size_t i = 0; i < size; ++i) {
      fn(e, i, occupancy, attacks_detail::SlidingTargets(s, occupancy, deltas));
      // Steps to the next subset and wraps to empty after the last: mask 1010 gives 0000, 0010,
      // 1000, 1010.
      occupancy = (occupancy - e.mask) & e.mask;
    }
    offset += size;
  }
}

template <std::size_t N>
void FillMagic(std::array<MagicEntry, 64>& entries, std::array<SquareSet, N>& table,
               const std::uint64_t* magics, const int (*deltas)[2]) {
  // The factors go in first because the callback below already multiplies by them.
  for (int s = 0; s < 64; ++s) entries[s].magic = magics[s];
  ForEachSegmentSlot(entries, table, deltas,
                     [](MagicEntry& e, std::size_t, SquareSet occupancy, SquareSet attack) {
                       SquareSet& slot = e.attacks[(occupancy * e.magic) >> e.shift];
                       // Zero marks a free slot, since a slider attacks at least one square from
                       // anywhere. Two occupancies may share a slot when their attack sets are
                       // equal.
                       if (slot != 0 && slot != attack) throw Exception("Invalid magic number!");
                       slot = attack;
                     });
}

template <std::size_t N>
void FillPext(std::array<MagicEntry, 64>& entries, std::array<SquareSet, N>& table,
              const int (*deltas)[2]) {
  ForEachSegmentSlot(entries, table, deltas,
                     [](MagicEntry& e, std::size_t index, SquareSet, SquareSet attack) {
                       e.magic = 0;
                       e.attacks[index] = attack;
                     });
  // Cleared after the walk, which sets a shift for each square.
  for (MagicEntry& e : entries) e.shift = 0;
}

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
    // Looks one step ahead, so the edge square is left out: a blocker there cannot shorten the
    // ray. Rook on a1: b1 to g1 and a2 to a7.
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
  FillMagic(tables.rook, tables.rook_attacks, rook_magics, kRookDirections);
  FillMagic(tables.bishop, tables.bishop_attacks, bishop_magics, kBishopDirections);
}

void FillPextAttackTables(MagicAttackTables& tables) {
  FillPext(tables.rook, tables.rook_attacks, kRookDirections);
  FillPext(tables.bishop, tables.bishop_attacks, kBishopDirections);
}

SliderIndexing PreferredSliderIndexing() {
  return HasFastPext(ProcessorFeatures()) ? SliderIndexing::kPext : SliderIndexing::kMagic;
}

void InitAttackTables() {
  // If the fill throws, the flag stays unset and a later call tries again.
  std::call_once(g_init_once, [] {
    const SliderIndexing indexing = PreferredSliderIndexing();
    if (indexing == SliderIndexing::kPext) {
      FillPextAttackTables(g_magic_tables);
    } else {
      FillMagicAttackTables(g_magic_tables, kRookMagics.data(), kBishopMagics.data());
    }
    g_slider_indexing = indexing;
  });
}

}  // namespace vantal
