/*
 * Turns the squares of an endgame position into its index in a sub-table. SetUpEncoding splits the
 * piece list into groups and gives each a factor, the product of the sizes of the groups ordered
 * before it. EncodeTableIndex folds the board by symmetry, numbers the placement of each group and
 * sums number times factor, so both must agree on group sizes and free squares. The binomials,
 * pawn tables and key numbers are shared and stay zero until InitSyzygyTables has run, which must
 * therefore come first.
 */
#include "syzygy/encoding.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <random>
#include <utility>

#include "syzygy/table_decoder.h"

namespace vantal {
namespace {

constexpr int File(int sq) { return sq & 7; }
constexpr int Rank(int sq) { return sq >> 3; }

constexpr int FlipDiagonal(int sq) { return (sq >> 3) | ((sq & 7) << 3); }

// The sign tells the side of the a1-h8 diagonal: 1 above it (a2), 0 on it, -1 below it (b1).
constexpr int OffDiagonal(int sq) {
  const int d = Rank(sq) - File(sq);
  return (d > 0) - (d < 0);
}

// Folds into a1-d1-d4 and numbers: b1 0, c1 1, d1 2, c2 3, d2 4, d3 5, a1 6,
// b2 7, c3 8, d4 9.
constexpr int Triangle(int sq) {
  int f = File(sq), r = Rank(sq);
  if (f > 3) f = 7 - f;
  if (r > 3) r = 7 - r;
  if (r > f) std::swap(r, f);
  // After the swap r is at most f, so the -1 entries are never read.
  constexpr int kNumber[4][4] = {{6, 0, 1, 2}, {-1, 7, 3, 4}, {-1, -1, 8, 5}, {-1, -1, -1, 9}};
  return kNumber[r][f];
}

constexpr int Diagonal(int sq) {
  if (File(sq) == Rank(sq)) return Rank(sq);
  if (File(sq) + Rank(sq) == 7) return 8 + Rank(sq);
  return 0;
}

// Numbers the 28 squares below the a1-h8 diagonal 0 to 27 in square order (b1 0, h1 6, c2 7) and
// those on it 28 to 35. A square above shares the number of its mirror image, which the first loop
// has already set.
constexpr std::array<int, 64> MakeLower() {
  std::array<int, 64> lower{};
  int next = 0;
  for (int sq = 0; sq < 64; ++sq) {
    if (File(sq) > Rank(sq)) lower[sq] = next++;
  }
  for (int sq = 0; sq < 64; ++sq) {
    if (File(sq) == Rank(sq)) lower[sq] = 28 + Rank(sq);
    if (File(sq) < Rank(sq)) lower[sq] = lower[FlipDiagonal(sq)];
  }
  return lower;
}
constexpr std::array<int, 64> kLower = MakeLower();

// The inverse of Triangle: entry n is the square that Triangle numbers n.
constexpr int kTriangleRepresentative[10] = {1, 2, 3, 10, 11, 19, 0, 9, 18, 27};

constexpr bool Adjacent(int a, int b) {
  const int df = File(a) - File(b), dr = Rank(a) - Rank(b);
  return df >= -1 && df <= 1 && dr >= -1 && dr <= 1;
}

using TwoKingTable = std::array<std::array<int16_t, 64>, 10>;
// Numbers the placements of two kings that do not touch, the first one folded into the triangle.
// Rows 0 to 5 take 339 indices, rows 6 to 9 with the second king below the diagonal 102, and both
// kings on the diagonal the last 21: 462 in all, the leading factor in SetUpEncoding. Pairs that
// touch, or that folding rules out, stay -1.
constexpr TwoKingTable MakeTwoKingIndex() {
  TwoKingTable table{};
  for (auto& row : table) row.fill(-1);
  int next = 0;
  for (int row = 0; row < 10; ++row) {
    const int s1 = kTriangleRepresentative[row];
    for (int s2 = 0; s2 < 64; ++s2) {
      if (Adjacent(s1, s2)) continue;                  // also s1 itself
      if (row >= 6 && OffDiagonal(s2) >= 0) continue;  // above: -1; on: later
      table[row][s2] = static_cast<int16_t>(next++);
    }
  }
  for (int row = 6; row < 10; ++row) {
    const int s1 = kTriangleRepresentative[row];
    for (int s2 = 0; s2 < 64; ++s2) {
      if (!Adjacent(s1, s2) && OffDiagonal(s2) == 0) table[row][s2] = static_cast<int16_t>(next++);
    }
  }
  return table;
}
constexpr TwoKingTable kTwoKingIndex = MakeTwoKingIndex();

constexpr int Flap(int sq) {
  const int f = File(sq), r = Rank(sq);
  if (r < 1 || r > 6) return 0;
  return 6 * std::min(f, 7 - f) + (r - 1);
}

// Numbers the 48 pawn squares from the centre files outwards and from rank 7 down: e7 0, d7 1, h2
// 46, a2 47. On files a to d this is 47 - 2 * Flap, so the leading pawn with the smallest flap has
// the highest twist of its group.
constexpr int PawnTwist(int sq) {
  const int f = File(sq), r = Rank(sq);
  if (r < 1 || r > 6) return 0;
  return f <= 3 ? 12 * (3 - f) + 2 * (6 - r) + 1 : 12 * (f - 4) + 2 * (6 - r);
}

// Insertion sort: the runs sorted here hold at most a few squares.
template <typename Less>
void SortSquares(int* begin, int* end, Less less) {
  for (int* i = begin + 1; i < end; ++i) {
    const int v = *i;
    int* j = i;
    for (; j > begin && less(v, j[-1]); --j) *j = j[-1];
    *j = v;
  }
}
inline void SortSquares(int* begin, int* end) {
  SortSquares(begin, end, [](int a, int b) { return a < b; });
}

struct SharedTables {
  uint64_t binomial[7][64];
  uint64_t pawn_index[6][24];
  uint64_t pawn_factor[6][4];
  uint64_t key_number[16][64];
};

SharedTables g_tables;
std::once_flag g_tables_once;

void BuildTables() {
  SharedTables& t = g_tables;
  for (int k = 0; k < 7; ++k) {
    for (int n = 0; n < 64; ++n) {
      uint64_t c = 0;
      if (k <= n) {
        c = 1;
        // The division is exact at each step, because c is then C(n, i + 1).
        for (int i = 0; i < k; ++i) c = c * (n - i) / (i + 1);
      }
      t.binomial[k][n] = c;
    }
  }
  for (int k = 0; k < 6; ++k) {
    uint64_t s = 0;
    for (int j = 0; j < 24; ++j) {
      t.pawn_index[k][j] = s;
      // The square on files a to d whose Flap is j. Since k further pawns must all have a lower
      // twist than the first, there are C(twist, k) placements. With k = 1, a2 contributes 47, so
      // a3 starts at 47, and file a totals 47 + 45 + 43 + 41 + 39 + 37 = 252.
      const int sq = (1 + j % 6) * 8 + j / 6;
      s += t.binomial[k][PawnTwist(sq)];
      if ((j + 1) % 6 == 0) {
        t.pawn_factor[k][j / 6] = s;
        s = 0;
      }
    }
  }
  // The fixed seed, the loop order and drawing high before low determine each number. Skipping
  // unused codes would change the numbers of all later ones. A count of 0 draws nothing and adds
  // nothing to a key.
  std::mt19937 random(123523465);
  for (int code = 0; code < 16; ++code) {
    t.key_number[code][0] = 0;
    for (int count = 1; count < 64; ++count) {
      const uint64_t high = random();
      const uint64_t low = random();
      t.key_number[code][count] = (high << 32) | low;
    }
  }
}

}  // namespace

EncodingInfo::EncodingInfo() = default;
EncodingInfo::~EncodingInfo() = default;
EncodingInfo::EncodingInfo(EncodingInfo&&) noexcept = default;
EncodingInfo& EncodingInfo::operator=(EncodingInfo&&) noexcept = default;

void InitSyzygyTables() { std::call_once(g_tables_once, BuildTables); }

uint64_t MaterialKeyNumber(int code, int count) { return g_tables.key_number[code][count]; }

uint64_t MaterialKeyOfCounts(const int counts[16]) {
  uint64_t key = 0;
  for (int kind = kTablePawn; kind <= kTableKing; ++kind) {
    key +=
        g_tables.key_number[kind][counts[kind]] + g_tables.key_number[8 + kind][counts[8 + kind]];
  }
  return key;
}

uint64_t SwappedMaterialKeyOfCounts(const int counts[16]) {
  int swapped[16];
  // Bit 3 of a code is the colour, so i ^ 8 is the same kind in the other colour.
  for (int i = 0; i < 16; ++i) swapped[i] = counts[i ^ 8];
  return MaterialKeyOfCounts(swapped);
}

uint64_t Binomial(int k, int n) { return g_tables.binomial[k][n]; }
uint64_t PawnFactor(int k, int file) { return g_tables.pawn_factor[k][file]; }
int TableFlap(int square) { return Flap(square); }
int TableFileToFile(int square) { return std::min(File(square), 7 - File(square)); }

bool SetUpEncoding(EncodingInfo* info, const uint8_t codes[], int order, int order2,
                   const MaterialShape& shape, const int counts[16], TableEncoding encoding,
                   int file) {
  const int n = shape.num_pieces;
  bool seen[16] = {};
  for (int i = 0; i < n; ++i) {
    const int kind = codes[i] & 7;
    if (kind < kTablePawn || kind > kTableKing) return false;
    info->pieces[i] = codes[i];
    info->group_length[i] = 0;
    info->factor[i] = 0;
  }
  // Every piece code must form one run as long as its count: filling a list
  // position takes all pieces of that code.
  for (int i = 0; i < n;) {
    const int code = codes[i];
    int j = i;
    while (j < n && codes[j] == code) ++j;
    if (seen[code] || j - i != counts[code]) return false;
    seen[code] = true;
    i = j;
  }

  const int lead =
      encoding == TableEncoding::kFile ? shape.leading_pawns : (shape.two_kings ? 2 : 3);
  const bool both_pawns = encoding == TableEncoding::kFile && shape.other_pawns > 0;
  if (lead > n) return false;
  if (encoding == TableEncoding::kFile) {
    if ((codes[0] & 7) != kTablePawn || counts[codes[0]] != lead) return false;
    if (both_pawns &&
        ((codes[lead] & 7) != kTablePawn || counts[codes[lead]] != shape.other_pawns)) {
      return false;
    }
  } else {
    // The leading pieces are numbered one by one, not as a set, so each must be the only one of
    // its code.
    for (int i = 0; i < lead; ++i) {
      if (counts[codes[i]] != 1) return false;
    }
  }
  info->group_length[0] = static_cast<uint8_t>(lead);
  int k = lead;
  if (both_pawns) {
    info->group_length[lead] = shape.other_pawns;
    k += shape.other_pawns;
  }
  for (int i = k; i < n;) {
    int j = i;
    while (j < n && codes[j] == codes[i]) ++j;
    info->group_length[i] = static_cast<uint8_t>(j - i);
    i = j;
  }

  uint64_t f = 1;
  // Counted after the leading group and all pawns, whatever the order numbers say, since
  // EncodeTableIndex places those first.
  int free_squares = 64 - k;
  bool lead_done = false, other_done = !both_pawns;
  // Step i gives the next factor to the leading group, to the other pawns or to the next group in
  // the list. For two kings and a pair of rooks with order 0, the kings get factor 1 and the rooks
  // 462, which makes 462 * C(62, 2) = 873642 positions; with order 1 the rooks get 1 and the kings
  // 1891.
  for (int i = 0; (k < n || i == order || i == order2) && i < 16; ++i) {
    if (i == order) {
      info->factor[0] = f;
      f *= encoding == TableEncoding::kFile ? PawnFactor(lead - 1, file)
                                            : (shape.two_kings ? 462 : 31332);
      lead_done = true;
    } else if (i == order2) {
      if (!both_pawns) return false;
      info->factor[lead] = f;
      f *= Binomial(shape.other_pawns, 48 - lead);
      other_done = true;
    } else {
      const int length = info->group_length[k];
      info->factor[k] = f;
      f *= Binomial(length, free_squares);
      free_squares -= length;
      k += length;
    }
  }
  // An order number beyond the last step, or one number used for both pawn groups, leaves a group
  // without a factor.
  if (!lead_done || !other_done || k != n) return false;
  info->positions = f;
  return true;
}

uint64_t EncodeTableIndex(int* p, const EncodingInfo& info, const MaterialShape& shape,
                          TableEncoding encoding) {
  const int n = shape.num_pieces;
  if (p[0] & 4) {
    for (int i = 0; i < n; ++i) p[i] ^= 7;
  }
  uint64_t idx;
  int k;
  if (encoding == TableEncoding::kPiece) {
    if (p[0] & 32) {
      for (int i = 0; i < n; ++i) p[i] ^= 56;
    }
    const int lead = shape.two_kings ? 2 : 3;
    // The first piece off the diagonal decides whether to mirror across it, but only if it is a
    // leading one. If the leading pieces are all on the diagonal, nothing is mirrored.
    for (int i = 0; i < n; ++i) {
      const int d = OffDiagonal(p[i]);
      if (d == 0) continue;
      if (d > 0 && i < lead) {
        for (int j = 0; j < n; ++j) p[j] = FlipDiagonal(p[j]);
      }
      break;
    }
    if (shape.two_kings) {
      idx = static_cast<uint64_t>(kTwoKingIndex[Triangle(p[0])][p[1]]);
      k = 2;
    } else {
      // Squares already taken below a piece are subtracted, so p[1] - s1 runs over 63 values and
      // p[2] - s2 over 62. With b1, a1 and h8 the index is 0 + 0 + (63 - 2) = 61.
      const int s1 = p[1] > p[0];
      const int s2 = (p[2] > p[0]) + (p[2] > p[1]);
      if (OffDiagonal(p[0]) != 0) {
        // The four cases fill adjoining ranges: 6 * 63 * 62 = 23436, then 4 * 28 * 62 up to 30380,
        // 4 * 7 * 28 up to 31164 and 4 * 7 * 6 up to 31332.
        idx = Triangle(p[0]) * 63 * 62 + (p[1] - s1) * 62 + (p[2] - s2);
      } else if (OffDiagonal(p[1]) != 0) {
        idx = 23436 + Diagonal(p[0]) * 28 * 62 + kLower[p[1]] * 62 + p[2] - s2;
      } else if (OffDiagonal(p[2]) != 0) {
        idx = 30380 + Diagonal(p[0]) * 7 * 28 + (Diagonal(p[1]) - s1) * 28 + kLower[p[2]];
      } else {
        idx = 31164 + Diagonal(p[0]) * 7 * 6 + (Diagonal(p[1]) - s1) * 6 + (Diagonal(p[2]) - s2);
      }
      k = 3;
    }
    idx *= info.factor[0];
  } else {
    k = shape.leading_pawns;
    // Falling twists make the sum of binomials below unique to a set of pawns. Pawns on a3 and d7
    // give 47 + C(1, 1) = 48.
    SortSquares(p + 1, p + k, [](int a, int b) { return PawnTwist(a) > PawnTwist(b); });
    idx = g_tables.pawn_index[k - 1][Flap(p[0])];
    for (int i = 1; i < k; ++i) idx += Binomial(k - i, PawnTwist(p[i]));
    idx *= info.factor[0];
    if (shape.other_pawns > 0) {
      const int m = shape.other_pawns;
      SortSquares(p + k, p + k + m);
      uint64_t s = 0;
      for (int i = k; i < k + m; ++i) {
        int lower = 0;
        for (int j = 0; j < k; ++j) lower += p[j] < p[i];
        // Pawns never stand on rank 1, hence the 8: with a leading pawn on a2, a pawn on b2
        // becomes 9 - 1 - 8 = 0.
        s += Binomial(i - k + 1, p[i] - lower - 8);
      }
      idx += s * info.factor[k];
      k += m;
    }
  }
  while (k < n) {
    const int length = info.group_length[k];
    SortSquares(p + k, p + k + length);
    uint64_t s = 0;
    for (int i = k; i < k + length; ++i) {
      // Only pieces of earlier groups are counted, which closes the gaps they leave. Two like
      // pieces on closed-up squares 3 and 5 give C(3, 1) + C(5, 2) = 13.
      int lower = 0;
      for (int j = 0; j < k; ++j) lower += p[j] < p[i];
      s += Binomial(i - k + 1, p[i] - lower);
    }
    idx += s * info.factor[k];
    k += length;
  }
  return idx;
}

}  // namespace vantal
