#pragma once

// Attack patterns: the constant tables of knights, kings and pawns, and the
// sliding-piece tables (magic bitboards). InitAttackTables fills the sliding
// tables; it runs from a static initialiser of this library and may be called
// again at any time (later calls do nothing), so every user finds them ready.
// After that everything here is read-only and safe to read from any thread.

#include <array>
#include <cstdint>

#include "chess/bitboard.h"

#if defined(__BMI2__)
#include <immintrin.h>
#define ZQ4_USE_PEXT 1
#endif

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

// Filled once by InitAttackTables; zero before.
extern MagicAttackTables g_magic_tables;

#if ZQ4_USE_PEXT
// The same attack sets indexed by pext(occupancy, mask), for processors with
// BMI2; built alongside the magic tables.
struct PextEntry {
  SquareSet mask;
  const SquareSet* attacks;
};
struct PextAttackTables {
  std::array<PextEntry, 64> rook;
  std::array<PextEntry, 64> bishop;
  std::array<SquareSet, 102400> rook_attacks;
  std::array<SquareSet, 5248> bishop_attacks;
};
extern PextAttackTables g_pext_tables;
#endif

// Fills the sliding tables from the built-in magic factors. Throws Exception
// "Invalid magic number!" when a factor maps two different attack sets to one
// slot. Thread-safe and idempotent.
void InitAttackTables();

// The relevant occupancy of a sliding piece on `square` moving along the
// four `deltas`: the rays without their last square (MagicEntry::mask; also
// used by the factor generator).
SquareSet RelevantMask(int square, const int (*deltas)[2]);

// Fills `tables` with the given factors (the work of InitAttackTables; also
// used by the factor generator and its tests).
void FillMagicAttackTables(MagicAttackTables& tables, const std::uint64_t* rook_magics,
                           const std::uint64_t* bishop_magics);

inline SquareSet MagicLookup(const MagicEntry& e, SquareSet occupancy) {
  return e.attacks[((occupancy & e.mask) * e.magic) >> e.shift];
}

inline SquareSet RookAttacks(int square, SquareSet occupancy) {
#if ZQ4_USE_PEXT
  const PextEntry& e = g_pext_tables.rook[square];
  return e.attacks[_pext_u64(occupancy, e.mask)];
#else
  return MagicLookup(g_magic_tables.rook[square], occupancy);
#endif
}

inline SquareSet BishopAttacks(int square, SquareSet occupancy) {
#if ZQ4_USE_PEXT
  const PextEntry& e = g_pext_tables.bishop[square];
  return e.attacks[_pext_u64(occupancy, e.mask)];
#else
  return MagicLookup(g_magic_tables.bishop[square], occupancy);
#endif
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
