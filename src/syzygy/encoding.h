#pragma once

// Position indexing of the Syzygy tables: the fixed square tables, the shared
// binomial and pawn tables, the material key and EncodeTableIndex.
//
// Squares are absolute (0 = a1 ... 63 = h8). Piece codes are colour * 8 +
// kind with colour 0 = the table's white, 1 = its black.

#include <cstdint>
#include <memory>

namespace vantal {

class TableDecoder;

inline constexpr int kMaxTablePieces = 7;

enum TablePieceKind : int {
  kTablePawn = 1,
  kTableKnight = 2,
  kTableBishop = 3,
  kTableRook = 4,
  kTableQueen = 5,
  kTableKing = 6,
};

// How the positions of a material are numbered.
enum class TableEncoding {
  kPiece,  // pawnless: kings/pieces folded into the a1-d1-d4 triangle
  kFile,   // with pawns: the leading pawn's file a-d selects the sub-table
};

// The material facts EncodeTableIndex needs.
struct MaterialShape {
  uint8_t num_pieces = 0;  // kings included, 3 to 7
  bool has_pawns = false;
  bool two_kings = false;     // pawnless: only the kings occur singly
  uint8_t leading_pawns = 0;  // pawns: pawn count of the leading colour
  uint8_t other_pawns = 0;    // pawns: pawn count of the other colour
};

// One sub-table: its decoder, its piece list and the index factors.
struct EncodingInfo {
  EncodingInfo();
  ~EncodingInfo();
  EncodingInfo(EncodingInfo&&) noexcept;
  EncodingInfo& operator=(EncodingInfo&&) noexcept;

  std::unique_ptr<TableDecoder> decoder;       // none for an unused side-1 slot
  uint8_t pieces[kMaxTablePieces] = {};        // piece code per list position
  uint8_t group_length[kMaxTablePieces] = {};  // like pieces from here; 0 inside a group
  uint64_t factor[kMaxTablePieces] = {};       // multiplier of the group starting here
  uint64_t positions = 0;                      // number of positions of the sub-table
};

// Builds the shared tables (binomials, pawn tables, material-key numbers)
// once per process; safe to call from any thread, any number of times.
void InitSyzygyTables();

// The number Z[code][count] of the material key (InitSyzygyTables first).
uint64_t MaterialKeyNumber(int code, int count);
// The material key of per-code piece counts (16 codes, colour * 8 + kind).
uint64_t MaterialKeyOfCounts(const int counts[16]);
// The same counts with the colours exchanged.
uint64_t SwappedMaterialKeyOfCounts(const int counts[16]);

// C(n, k) for k 0..6, n 0..63 (0 when k > n).
uint64_t Binomial(int k, int n);
// Placements of k + 1 leading pawns whose first pawn is on file `file` (a-d).
uint64_t PawnFactor(int k, int file);

// flap value of a square (pawn encoding: ranks 2-7 numbered file-major, a-d
// folded) and file-to-file (min(f, 7 - f)).
int TableFlap(int square);
int TableFileToFile(int square);

// Sets up `info` from the piece codes of one sub-table (list order) and the
// order numbers of its leading group and of the other colour's pawn group (15
// when absent); `file` is the group's leading-pawn file (file encoding). Checks
// that the list fits the material (`counts`): false on a list no position of
// this material can fill, which marks the file corrupt.
bool SetUpEncoding(EncodingInfo* info, const uint8_t codes[], int order, int order2,
                   const MaterialShape& shape, const int counts[16], TableEncoding encoding,
                   int file);

// The index of a position in a sub-table. `squares` holds the squares in list
// order (leading pawns first, the one with the smallest flap at position 0 for
// the file encoding) and is reordered in place.
uint64_t EncodeTableIndex(int* squares, const EncodingInfo& info, const MaterialShape& shape,
                          TableEncoding encoding);

}  // namespace vantal
