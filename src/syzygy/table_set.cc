#include "syzygy/table_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "syzygy/scan.h"
#include "syzygy/table_decoder.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace vantal {
namespace {

constexpr int kPieceEntries = 650;
constexpr int kPawnEntries = 861;
constexpr int kHashSlots = 4096;

constexpr uint32_t kMagic[3] = {0x5d23e871, 0x88ac504b, 0xa50c66d7};
const char* const kExtension[3] = {".rtbw", ".rtbm", ".rtbz"};

// WDL to DTZ map number, and the flag that marks unscaled distances.
constexpr int kWdlToMap[5] = {1, 3, 0, 2, 0};
constexpr uint8_t kDistanceFlag[5] = {8, 0, 0, 0, 4};

int CodeOfLetter(char c) {
  switch (c) {
    case 'P':
      return kTablePawn;
    case 'N':
      return kTableKnight;
    case 'B':
      return kTableBishop;
    case 'R':
      return kTableRook;
    case 'Q':
      return kTableQueen;
    case 'K':
      return kTableKing;
    default:
      return 0;
  }
}

// The directories of a path list; empty pieces ("a::b", a leading or a
// trailing separator) name none.
std::vector<std::string> SplitPaths(const std::string& paths) {
  std::vector<std::string> result;
  for (std::string& piece : SplitOn(paths, std::string_view(&kSyzygyPathSeparator, 1))) {
    if (!piece.empty()) result.push_back(std::move(piece));
  }
  return result;
}

}  // namespace

SyzygyTableSet::SyzygyTableSet(const std::string& paths)
    : piece_entries_(new SyzygyTableEntry[kPieceEntries]),
      pawn_entries_(new SyzygyTableEntry[kPawnEntries]),
      hash_(new HashSlot[kHashSlots]) {
  InitSyzygyTables();
  if (paths.empty() || paths == "<empty>") return;
  directories_ = SplitPaths(paths);
  Scan();
}

SyzygyTableSet::~SyzygyTableSet() = default;

void SyzygyTableSet::Scan() {
  for (const std::string& name : SyzygyScanNames()) AddTable(name);
  CERR << "Found " << wdl_count_ << " WDL, " << dtm_count_ << " DTM and " << dtz_count_
       << " DTZ tablebase files.";
}

std::string SyzygyTableSet::FindFile(const std::string& name, const std::string& extension) const {
  for (const std::string& dir : directories_) {
    std::string path = dir + "/" + name + extension;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
  }
  return "";
}

void SyzygyTableSet::AddTable(const std::string& name) {
  if (FindFile(name, ".rtbw").empty()) return;
  int counts[16] = {};
  int colour = 0;
  for (char c : name) {
    if (c == 'v') {
      colour = 8;
    } else if (const int kind = CodeOfLetter(c)) {
      ++counts[colour + kind];
    }
  }
  const bool has_pawns = counts[kTablePawn] + counts[8 + kTablePawn] > 0;
  SyzygyTableEntry* entry;
  if (has_pawns) {
    if (num_pawn_entries_ == kPawnEntries) return;
    entry = &pawn_entries_[num_pawn_entries_++];
  } else {
    if (num_piece_entries_ == kPieceEntries) return;
    entry = &piece_entries_[num_piece_entries_++];
  }
  const uint64_t key = MaterialKeyOfCounts(counts);
  const uint64_t swapped = SwappedMaterialKeyOfCounts(counts);
  entry->key = key;
  entry->name = name;
  entry->symmetric = key == swapped;
  std::copy(counts, counts + 16, entry->counts);
  int pieces = 0;
  for (int c : counts) pieces += c;
  entry->shape.num_pieces = static_cast<uint8_t>(pieces);
  entry->shape.has_pawns = has_pawns;
  ++wdl_count_;
  entry->has_dtm = !FindFile(name, ".rtbm").empty();
  if (entry->has_dtm) ++dtm_count_;
  entry->has_dtz = !FindFile(name, ".rtbz").empty();
  if (entry->has_dtz) ++dtz_count_;
  max_cardinality_ = std::max(max_cardinality_, pieces);
  for (auto& flag : entry->ready) flag.store(0, std::memory_order_relaxed);
  if (has_pawns) {
    const int white = counts[kTablePawn], black = counts[8 + kTablePawn];
    const bool white_leads = black == 0 || (white > 0 && white <= black);
    entry->shape.leading_pawns = static_cast<uint8_t>(white_leads ? white : black);
    entry->shape.other_pawns = static_cast<uint8_t>(white_leads ? black : white);
  } else {
    int singles = 0;
    for (int c : counts) singles += c == 1;
    entry->shape.two_kings = singles == 2;
  }
  Insert(key, entry);
  if (swapped != key) Insert(swapped, entry);
}

void SyzygyTableSet::Insert(uint64_t key, SyzygyTableEntry* entry) {
  int slot = static_cast<int>(key >> 52);
  while (hash_[slot].entry.load(std::memory_order_relaxed) != nullptr) {
    slot = (slot + 1) & (kHashSlots - 1);
  }
  hash_[slot].key = key;
  hash_[slot].entry.store(entry, std::memory_order_relaxed);
}

SyzygyTableSet::HashSlot* SyzygyTableSet::FindEntry(uint64_t key) {
  int slot = static_cast<int>(key >> 52);
  for (int steps = 0; steps < kHashSlots; ++steps) {
    if (hash_[slot].key == key) return &hash_[slot];
    if (hash_[slot].key == 0) return nullptr;
    slot = (slot + 1) & (kHashSlots - 1);
  }
  return nullptr;
}

bool SyzygyTableSet::InitTable(SyzygyTableEntry* entry, TableKind kind) {
  const int k = static_cast<int>(kind);
  const std::string path = FindFile(entry->name, kExtension[k]);
  if (path.empty()) return false;
  MappedFile file;
  switch (file.Open(path)) {
    case MappedFile::Status::kOk:
      break;
    case MappedFile::Status::kCannotOpen:
      return false;
    case MappedFile::Status::kMapFailed:
      CERR << "MapViewOfFile() failed, name = " << path << ", error = " << file.error_number();
      return false;
  }
  if (file.size() % 64 != 16) {
    CERR << "Corrupt tablebase file " << path;
    return false;
  }
  uint32_t magic;
  std::memcpy(&magic, file.data(), 4);
  if (magic != kMagic[k]) {
    CERR << "Corrupted table.";
    return false;
  }
  if (!ParseTable(entry, kind, file)) {
    CERR << "Corrupt tablebase file " << path;
    // Drop the decoders of this kind; the file is released on return.
    for (int t = 0; t < 4; ++t) {
      if (kind == TableKind::kDtz) {
        if (t == 0 || entry->shape.has_pawns) entry->Dtz(t).decoder.reset();
      } else if (t == 0 || entry->shape.has_pawns) {
        entry->Wdl(0, t).decoder.reset();
        entry->Wdl(1, t).decoder.reset();
      }
    }
    return false;
  }
  entry->file[k] = std::move(file);
  entry->path[k] = path;
  return true;
}

bool SyzygyTableSet::ParseTable(SyzygyTableEntry* entry, TableKind kind, const MappedFile& file) {
  TableReader r(file.data(), file.size());
  const bool wdl = kind == TableKind::kWdl;
  const MaterialShape& shape = entry->shape;
  const int n = shape.num_pieces;
  const bool split = wdl && (r.U8(4) & 1);
  const int groups = shape.has_pawns ? 4 : 1;
  const bool both_pawns = shape.has_pawns && shape.other_pawns > 0;
  const TableEncoding encoding = shape.has_pawns ? TableEncoding::kFile : TableEncoding::kPiece;

  // Piece lists and factors.
  size_t at = 5;
  for (int t = 0; t < groups; ++t) {
    const uint8_t order = r.U8(at);
    const uint8_t order2 = both_pawns ? r.U8(at + 1) : 0xff;
    const size_t pieces_at = at + 1 + both_pawns;
    uint8_t low[kMaxTablePieces], high[kMaxTablePieces];
    for (int i = 0; i < n; ++i) {
      const uint8_t b = r.U8(pieces_at + i);
      low[i] = b & 0x0f;
      high[i] = b >> 4;
    }
    if (r.failed()) return false;
    EncodingInfo& first = wdl ? entry->Wdl(0, t) : entry->Dtz(t);
    if (!SetUpEncoding(&first, low, order & 0x0f, order2 & 0x0f, shape, entry->counts, encoding,
                       t)) {
      return false;
    }
    if (split && !SetUpEncoding(&entry->Wdl(1, t), high, order >> 4, order2 >> 4, shape,
                                entry->counts, encoding, t)) {
      return false;
    }
    at = pieces_at + n;
  }
  at += at & 1;

  // Pairs headers, in sub-table order.
  std::vector<EncodingInfo*> subtables;
  for (int t = 0; t < groups; ++t) {
    if (wdl) {
      subtables.push_back(&entry->Wdl(0, t));
      if (split) subtables.push_back(&entry->Wdl(1, t));
    } else {
      subtables.push_back(&entry->Dtz(t));
    }
  }
  for (size_t s = 0; s < subtables.size(); ++s) {
    subtables[s]->decoder = TableDecoder::Create(r, at, subtables[s]->positions, wdl, &at);
    if (!subtables[s]->decoder) return false;
    if (!wdl) entry->dtz_flags[s] = subtables[s]->decoder->flags();
  }

  // DTZ value maps.
  if (!wdl) {
    const size_t map_start = at;
    entry->dtz_map = file.data() + map_start;
    for (int t = 0; t < groups; ++t) {
      const uint8_t flags = entry->dtz_flags[t];
      if (!(flags & 2)) continue;
      if (flags & 16) {
        at += at & 1;
        if ((at - map_start) & 1) return false;
        for (int i = 0; i < 4; ++i) {
          const size_t index = (at - map_start) / 2 + 1;
          if (index > 0xffff) return false;
          entry->dtz_map_index[t][i] = static_cast<uint16_t>(index);
          at += 2 + 2 * size_t{r.U16(at)};
        }
      } else {
        for (int i = 0; i < 4; ++i) {
          const size_t index = at - map_start + 1;
          if (index > 0xffff) return false;
          entry->dtz_map_index[t][i] = static_cast<uint16_t>(index);
          at += 1 + size_t{r.U8(at)};
        }
      }
      if (r.failed() || at > file.size()) return false;
    }
    at += at & 1;
  }

  // Index tables, size tables, then the data blocks at 64-byte boundaries.
  std::vector<uint64_t> index_at, size_at, data_at;
  uint64_t pos = at;
  for (EncodingInfo* info : subtables) {
    index_at.push_back(pos);
    pos += info->decoder->index_table_size();
    if (pos > file.size()) return false;
  }
  for (EncodingInfo* info : subtables) {
    size_at.push_back(pos);
    pos += info->decoder->size_table_size();
    if (pos > file.size()) return false;
  }
  for (EncodingInfo* info : subtables) {
    pos = (pos + 63) & ~uint64_t{63};
    data_at.push_back(pos);
    if (pos > file.size()) return false;
    pos += info->decoder->data_size();
    if (pos > file.size()) return false;
  }
  const uint8_t* base = file.data();
  for (size_t s = 0; s < subtables.size(); ++s) {
    subtables[s]->decoder->SetAreas(base + index_at[s], base + size_at[s], base + data_at[s],
                                    base + file.size());
  }
  return !r.failed();
}

void SyzygyTableSet::ReportCorruptData(SyzygyTableEntry* entry, TableKind kind) {
  if (!entry->data_error_reported.exchange(true)) {
    CERR << "Corrupt tablebase file " << entry->path[static_cast<int>(kind)];
  }
}

SyzygyTableEntry* SyzygyTableSet::PrepareEntry(HashSlot* slot, TableKind kind) {
  SyzygyTableEntry* entry = slot->entry.load(std::memory_order_acquire);
  if (entry == nullptr) return nullptr;
  const int k = static_cast<int>(kind);
  if (entry->ready[k].load(std::memory_order_acquire)) return entry;
  std::lock_guard<std::mutex> lock(mutex_);
  entry = slot->entry.load(std::memory_order_relaxed);
  if (entry == nullptr) return nullptr;  // another thread found it unusable
  if (entry->ready[k].load(std::memory_order_relaxed)) return entry;
  if (!InitTable(entry, kind)) {
    // Every slot of the material (its key and the colour-swapped one) fails
    // from now on, so the fault is reported once.
    for (int s = 0; s < kHashSlots; ++s) {
      if (hash_[s].entry.load(std::memory_order_relaxed) == entry) {
        hash_[s].entry.store(nullptr, std::memory_order_release);
      }
    }
    return nullptr;
  }
  entry->ready[k].store(1, std::memory_order_release);
  return entry;
}

namespace {

// Fills the 16 per-code piece counts (colour * 8 + kind) of a position;
// returns the number of pieces.
int CountPieces(const TableProbePosition& pos, int counts[16]) {
  int total = 0;
  for (int colour = 0; colour < 2; ++colour) {
    for (int kind_index = kTablePawn; kind_index <= kTableKing; ++kind_index) {
      counts[colour * 8 + kind_index] = std::popcount(pos.pieces[colour][kind_index]);
      total += counts[colour * 8 + kind_index];
    }
  }
  return total;
}

// How the position lies in its table. A table is stored for one colour
// assignment of its material (its key); a position of the other assignment
// is read with the colours exchanged (and, with pawns, the ranks mirrored,
// since pawns move one way). A symmetric material is read with the side to
// move as the table's white.
struct TableOrientation {
  int colour_flip;  // 1: the table's white is black here
  int mirror;       // 56: ranks mirrored
  int side;         // the table's side to move: 0 its white, 1 its black
};

TableOrientation OrientationOf(const SyzygyTableEntry& entry, uint64_t key,
                               const TableProbePosition& pos) {
  bool flip;
  int side;
  if (entry.symmetric) {
    flip = pos.black_to_move;
    side = 0;
  } else {
    flip = key != entry.key;
    side = flip != pos.black_to_move;
  }
  return {flip ? 1 : 0, (flip && entry.shape.has_pawns) ? 56 : 0, side};
}

// Fills list positions [i, end) of `squares` with the squares of the pieces
// that `list` names there; false when the position does not match the list
// (only possible with a corrupt file).
bool FillSquares(const TableProbePosition& pos, const TableOrientation& orientation,
                 const uint8_t* list, int i, int end, int* squares) {
  while (i < end) {
    const int c = list[i];
    uint64_t bb = pos.pieces[(c >> 3) ^ orientation.colour_flip][c & 7];
    if (bb == 0) return false;
    do {
      squares[i++] = std::countr_zero(bb) ^ orientation.mirror;
      bb &= bb - 1;
    } while (bb && i < end);
    if (bb) return false;
  }
  return true;
}

// The sub-table a position is read from: for pawns, of the leading pawn's
// file group.
struct SubTable {
  const EncodingInfo* info = nullptr;
  int group = 0;  // the file group (0 without pawns)
};

// Chooses the sub-table of the position and fills `squares` in its list
// order. With pawns the leading pawns come first, read by the first
// group's list: the one of smallest flap goes to position 0, and its file
// names the group. kProbeOk, or what the probe fails with.
ProbeResultCode ChooseSubTable(SyzygyTableEntry& entry, TableKind kind,
                               const TableProbePosition& pos, const TableOrientation& orientation,
                               int* squares, SubTable* table) {
  const MaterialShape& shape = entry.shape;
  int filled = 0;
  if (shape.has_pawns) {
    const EncodingInfo& first = kind == TableKind::kWdl ? entry.Wdl(0, 0) : entry.Dtz(0);
    filled = shape.leading_pawns;
    if (!FillSquares(pos, orientation, first.pieces, 0, filled, squares)) return kProbeFailed;
    for (int i = 1; i < filled; ++i) {
      if (TableFlap(squares[0]) > TableFlap(squares[i])) std::swap(squares[0], squares[i]);
    }
    table->group = TableFileToFile(squares[0]);
  }
  if (kind == TableKind::kDtz) {
    // A DTZ table holds one side to move unless the material is symmetric.
    if ((entry.dtz_flags[table->group] & 1) != orientation.side && !entry.symmetric) {
      return kProbeOtherSide;
    }
    table->info = &entry.Dtz(table->group);
  } else {
    table->info = &entry.Wdl(orientation.side, table->group);
  }
  if (table->info->decoder == nullptr ||
      !FillSquares(pos, orientation, table->info->pieces, filled, shape.num_pieces, squares)) {
    return kProbeFailed;
  }
  return kProbeOk;
}

// A WDL value (-2..2) from its decoded byte; none when it is out of range.
std::optional<int> WdlOfPattern(const uint8_t* pattern) {
  if (pattern[0] > 4) return std::nullopt;
  return pattern[0] - 2;
}

// A DTZ value from its decoded 12 bits, for the position's wdl: through the
// sub-table's value map for that wdl when it has maps, and doubled unless the
// table stores that wdl's distances in plies. None when the number lies
// outside its map.
std::optional<int> DtzOfPattern(const SyzygyTableEntry& entry, int group, int wdl,
                                const uint8_t* pattern) {
  int v = pattern[0] + ((pattern[1] & 0x0f) << 8);
  const uint8_t flags = entry.dtz_flags[group];
  if (flags & 2) {
    const int start = entry.dtz_map_index[group][kWdlToMap[wdl + 2]];
    if (flags & 16) {
      const uint8_t* map = entry.dtz_map + 2 * start;
      if (v >= (map[-2] | (map[-1] << 8))) return std::nullopt;
      v = map[2 * v] | (map[2 * v + 1] << 8);
    } else {
      const uint8_t* map = entry.dtz_map + start;
      if (v >= map[-1]) return std::nullopt;
      v = map[v];
    }
  }
  if (!((flags & kDistanceFlag[wdl + 2]) && (wdl & 1) == 0)) v *= 2;
  return v;
}

}  // namespace

// The material's entry (prepared at its first use), the sub-table and the
// squares in its list order, the index, the decoded value. Compressed data
// that lead outside the file, or to a value out of range, fail the probe and
// report the file once.
int SyzygyTableSet::ProbeTable(const TableProbePosition& pos, int wdl, ProbeResultCode* code,
                               TableKind kind) {
  const auto fail = [code](ProbeResultCode fault) {
    *code = fault;
    return 0;
  };
  int counts[16] = {};
  const int total = CountPieces(pos, counts);
  if (kind == TableKind::kWdl && total == 2) return 0;
  const uint64_t key = MaterialKeyOfCounts(counts);
  HashSlot* slot = FindEntry(key);
  SyzygyTableEntry* entry = slot ? slot->entry.load(std::memory_order_acquire) : nullptr;
  if (entry == nullptr || (kind == TableKind::kDtz && !entry->has_dtz) ||
      (entry = PrepareEntry(slot, kind)) == nullptr || total != entry->shape.num_pieces) {
    return fail(kProbeFailed);
  }

  int squares[kMaxTablePieces];
  SubTable table;
  const ProbeResultCode chosen =
      ChooseSubTable(*entry, kind, pos, OrientationOf(*entry, key, pos), squares, &table);
  if (chosen != kProbeOk) return fail(chosen);
  const MaterialShape& shape = entry->shape;
  const uint64_t index = EncodeTableIndex(
      squares, *table.info, shape, shape.has_pawns ? TableEncoding::kFile : TableEncoding::kPiece);
  // Only a position no game reaches (the kings side by side) lies outside.
  if (index >= table.info->positions) return fail(kProbeFailed);

  const uint8_t* pattern = table.info->decoder->Decode(index);
  std::optional<int> value;
  if (pattern != nullptr) {
    value = kind == TableKind::kWdl ? WdlOfPattern(pattern)
                                    : DtzOfPattern(*entry, table.group, wdl, pattern);
  }
  if (!value) {
    ReportCorruptData(entry, kind);
    return fail(kProbeFailed);
  }
  return *value;
}

}  // namespace vantal
