#pragma once

// Attack patterns: the constant tables of knights, kings and pawns, and the
// sliding-piece tables. InitAttackTables fills the sliding tables; it runs
// from a static initialiser of this library and may be called again at any
// time (later calls do nothing), so every user finds them ready. After that
// everything here is read-only and safe to read from any thread.
//
// The sliding tables come in one of two forms, chosen once for the processor
// and the only one built: magic bitboards (a multiplication and a shift give
// the slot) or, where PEXT runs in hardware, the same segments indexed by
// pext(occupancy, mask).

#include <array>
#include <cstdint>

#include "chess/bitboard.h"

namespace vantal {

namespace attacks_detail {

constexpr bool OnBoard(int rank, int file) {
  return rank >= 0 && rank < 8 && file >= 0 && file < 8;
}

constexpr SquareSet StepTargets(int square, const int (*deltas)[2], int n) {
  SquareSet set = 0;
  for (int i = 0; i < n; ++i) {
    const int r = square / 8 + deltas[i][0];
    const int f = square % 8 + deltas[i][1];
    if (OnBoard(r, f)) set |= SquareBit(r * 8 + f);
  }
  return set;
}

constexpr int kKnightDeltas[8][2] = {{-2, -1}, {-2, 1}, {-1, -2}, {-1, 2},
                                     {1, -2},  {1, 2},  {2, -1},  {2, 1}};
constexpr int kPawnDeltas[2][2] = {{1, -1}, {1, 1}};

// Squares along `deltas` from `square` up to and including the first square
// of `occupancy` (or the edge).
constexpr SquareSet SlidingTargets(int square, SquareSet occupancy, const int (*deltas)[2]) {
  SquareSet set = 0;
  for (int d = 0; d < 4; ++d) {
    int r = square / 8 + deltas[d][0];
    int f = square % 8 + deltas[d][1];
    while (OnBoard(r, f)) {
      set |= SquareBit(r * 8 + f);
      if (Contains(occupancy, r * 8 + f)) break;
      r += deltas[d][0];
      f += deltas[d][1];
    }
  }
  return set;
}

template <typename Fn>
constexpr std::array<SquareSet, 64> Table(Fn fn) {
  std::array<SquareSet, 64> table{};
  for (int s = 0; s < 64; ++s) table[s] = fn(s);
  return table;
}

}  // namespace attacks_detail

// The eight king steps, in increasing order of the target square.
inline constexpr int kKingSteps[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1},
                                         {0, 1},   {1, -1}, {1, 0},  {1, 1}};
inline constexpr int kRookDirections[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
inline constexpr int kBishopDirections[4][2] = {{1, 1}, {-1, 1}, {1, -1}, {-1, -1}};

inline constexpr std::array<SquareSet, 64> kKnightAttacks = attacks_detail::Table(
    [](int s) { return attacks_detail::StepTargets(s, attacks_detail::kKnightDeltas, 8); });
inline constexpr std::array<SquareSet, 64> kKingAttacks =
    attacks_detail::Table([](int s) { return attacks_detail::StepTargets(s, kKingSteps, 8); });
// Squares one rank up and one file aside, for squares on ranks 1 to 6; empty
// on ranks 7 and 8, so nothing on rank 8 (where the en-passant marker lives)
// is ever taken for an attacking pawn.
inline constexpr std::array<SquareSet, 64> kPawnAttacks = attacks_detail::Table([](int s) {
  return s >= 48 ? SquareSet{0} : attacks_detail::StepTargets(s, attacks_detail::kPawnDeltas, 2);
});
inline constexpr std::array<SquareSet, 64> kRookRays = attacks_detail::Table(
    [](int s) { return attacks_detail::SlidingTargets(s, 0, kRookDirections); });
inline constexpr std::array<SquareSet, 64> kBishopRays = attacks_detail::Table(
    [](int s) { return attacks_detail::SlidingTargets(s, 0, kBishopDirections); });

// The sliding-piece tables. Each square has an entry whose segment of the
// shared attack table holds 2^bits attack sets, bits = popcount(mask).
struct MagicEntry {
  SquareSet mask;       // relevant occupancy: the rays without their last square
  SquareSet* attacks;   // this square's segment of the shared table
  std::uint64_t magic;  // multiplier
  std::uint8_t shift;   // 64 - bits
};

struct MagicAttackTables {
  std::array<MagicEntry, 64> rook;
  std::array<MagicEntry, 64> bishop;
  std::array<SquareSet, 102400> rook_attacks;
  std::array<SquareSet, 5248> bishop_attacks;
};

// How the slot of an occupancy is found in a square's segment.
enum class SliderIndexing : std::uint8_t { kMagic, kPext };

// The tables the engine's lookups read, filled once by InitAttackTables
// (zero before) in the form g_slider_indexing names.
extern MagicAttackTables g_magic_tables;
extern SliderIndexing g_slider_indexing;

// The form InitAttackTables builds on this processor: kPext where PEXT runs
// in hardware (HasFastPext), kMagic otherwise.
SliderIndexing PreferredSliderIndexing();

// Fills the sliding tables from the built-in magic factors, in the form this
// processor prefers. Throws Exception "Invalid magic number!" when a factor
// maps two different attack sets to one slot. Thread-safe and idempotent.
void InitAttackTables();

// The relevant occupancy of a sliding piece on `square` moving along the
// four `deltas`: the rays without their last square (MagicEntry::mask; also
// used by the factor generator).
SquareSet RelevantMask(int square, const int (*deltas)[2]);

// Fills `tables` with the given factors (the work of InitAttackTables; also
// used by the factor generator and its tests).
void FillMagicAttackTables(MagicAttackTables& tables, const std::uint64_t* rook_magics,
                           const std::uint64_t* bishop_magics);

// Fills `tables` for PEXT indexing: masks and segments as in the magic form,
// each slot at pext(occupancy, mask); magic and shift are left 0.
void FillPextAttackTables(MagicAttackTables& tables);

// PEXT by inline assembly, so no function needs a BMI2 target to use it;
// only ever executed where the processor has BMI2 (g_slider_indexing).
[[gnu::always_inline]] inline std::uint64_t Pext(std::uint64_t value, std::uint64_t mask) {
#if defined(__x86_64__)
  std::uint64_t result;
  __asm__("pextq %2, %1, %0" : "=r"(result) : "r"(value), "rm"(mask));
  return result;
#else
  std::uint64_t result = 0;
  for (std::uint64_t bit = 1; mask; mask &= mask - 1, bit <<= 1) {
    if (value & mask & -mask) result |= bit;
  }
  return result;
#endif
}

[[gnu::always_inline]] inline SquareSet MagicLookup(const MagicEntry& e, SquareSet occupancy) {
  return e.attacks[((occupancy & e.mask) * e.magic) >> e.shift];
}

[[gnu::always_inline]] inline SquareSet PextLookup(const MagicEntry& e, SquareSet occupancy) {
  return e.attacks[Pext(occupancy, e.mask)];
}

// The lookup in the engine's tables when the caller knows their form ...
template <SliderIndexing kIndexing>
[[gnu::always_inline]] inline SquareSet SliderLookupAs(const MagicEntry& e, SquareSet occupancy) {
  if constexpr (kIndexing == SliderIndexing::kPext) {
    return PextLookup(e, occupancy);
  } else {
    return MagicLookup(e, occupancy);
  }
}

template <SliderIndexing kIndexing>
[[gnu::always_inline]] inline SquareSet RookAttacksAs(int square, SquareSet occupancy) {
  return SliderLookupAs<kIndexing>(g_magic_tables.rook[square], occupancy);
}

template <SliderIndexing kIndexing>
[[gnu::always_inline]] inline SquareSet BishopAttacksAs(int square, SquareSet occupancy) {
  return SliderLookupAs<kIndexing>(g_magic_tables.bishop[square], occupancy);
}

// ... and when it does not (a branch that goes the same way for the whole
// run; the move generator chooses once per call instead).
inline SquareSet SliderLookup(const MagicEntry& e, SquareSet occupancy) {
  return g_slider_indexing == SliderIndexing::kPext ? PextLookup(e, occupancy)
                                                    : MagicLookup(e, occupancy);
}

inline SquareSet RookAttacks(int square, SquareSet occupancy) {
  return SliderLookup(g_magic_tables.rook[square], occupancy);
}

inline SquareSet BishopAttacks(int square, SquareSet occupancy) {
  return SliderLookup(g_magic_tables.bishop[square], occupancy);
}

inline SquareSet QueenAttacks(int square, SquareSet occupancy) {
  return RookAttacks(square, occupancy) | BishopAttacks(square, occupancy);
}

namespace attacks_detail {
constexpr std::array<std::array<SquareSet, 64>, 64> BuildBetween(bool whole_line) {
  std::array<std::array<SquareSet, 64>, 64> table{};
  constexpr int kDirs[8][2] = {{1, 0}, {-1, 0}, {0, 1},  {0, -1},
                               {1, 1}, {-1, 1}, {1, -1}, {-1, -1}};
  for (int a = 0; a < 64; ++a) {
    for (const auto& d : kDirs) {
      SquareSet passed = 0;
      int r = a / 8 + d[0];
      int f = a % 8 + d[1];
      while (OnBoard(r, f)) {
        const int b = r * 8 + f;
        if (whole_line) {
          // Every square of the line through a and b, both directions.
          SquareSet line = SquareBit(a);
          for (int k = 1; k < 8; ++k) {
            if (OnBoard(a / 8 + k * d[0], a % 8 + k * d[1]))
              line |= SquareBit((a / 8 + k * d[0]) * 8 + a % 8 + k * d[1]);
            if (OnBoard(a / 8 - k * d[0], a % 8 - k * d[1]))
              line |= SquareBit((a / 8 - k * d[0]) * 8 + a % 8 - k * d[1]);
          }
          table[a][b] = line;
        } else {
          table[a][b] = passed;
        }
        passed |= SquareBit(b);
        r += d[0];
        f += d[1];
      }
    }
  }
  return table;
}
}  // namespace attacks_detail

// Squares strictly between two squares on one line; empty otherwise.
inline constexpr auto kBetween = attacks_detail::BuildBetween(false);
// The whole line (edge to edge) through two squares on one line; empty otherwise.
inline constexpr auto kLine = attacks_detail::BuildBetween(true);

}  // namespace vantal
