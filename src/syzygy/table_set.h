#pragma once

// The store of all Syzygy tables found in the tablebase directories: finding
// and registering files, mapping and preparing a table at its first use, and
// reading one value from a table.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "syzygy/encoding.h"
#include "syzygy/probe_result.h"
#include "utils/platform.h"

namespace vantal {

// The separator of directories in the paths text on this system.
inline constexpr char kSyzygyPathSeparator = ':';

enum class TableKind : int { kWdl = 0, kDtm = 1, kDtz = 2 };

// One registered material. Registration fills the plain fields; the per-kind
// parts are written once, under the set's mutex, before that kind's ready
// flag is set, and are read-only afterwards.
struct SyzygyTableEntry {
  uint64_t key = 0;                             // material key of the name as written
  std::array<MappedFile, 3> file;               // per kind: the mapped file
  std::array<std::atomic<uint8_t>, 3> ready{};  // per kind: 1 once prepared
  MaterialShape shape;
  bool symmetric = false;  // same material with colours swapped
  bool has_dtm = false;
  bool has_dtz = false;
  int counts[16] = {};  // pieces per code (colour * 8 + kind)
  std::string name;     // e.g. "KRPvKP"
  // Pawnless: WDL side 0, WDL side 1, DTZ. Pawns: WDL files a-d of side 0,
  // of side 1, then DTZ files a-d.
  EncodingInfo encodings[12];
  uint8_t dtz_flags[4] = {};                     // first byte of each DTZ pairs header
  const uint8_t* dtz_map = nullptr;              // start of the DTZ value maps
  uint16_t dtz_map_index[4][4] = {};             // per DTZ sub-table: start of each map
  std::string path[3];                           // per kind: the file, once prepared
  std::atomic<bool> data_error_reported{false};  // corrupt data met in a probe

  EncodingInfo& Wdl(int side, int pawn_file) {
    return encodings[shape.has_pawns ? side * 4 + pawn_file : side];
  }
  EncodingInfo& Dtz(int pawn_file) { return encodings[shape.has_pawns ? 8 + pawn_file : 2]; }
};

// The pieces of a position in absolute terms, as ProbeTable reads them.
struct TableProbePosition {
  uint64_t pieces[2][7] = {};  // [white 0 / black 1][kind 1..6]: squares
  bool black_to_move = false;
};

// Thread rules: construction (registration) happens before any probe; then
// ProbeTable may run on any number of threads at once. A table is mapped and
// prepared under the mutex at its first use and read lock-free afterwards.
class SyzygyTableSet {
 public:
  struct HashSlot {
    uint64_t key = 0;
    std::atomic<SyzygyTableEntry*> entry{nullptr};
  };

  // Scans the directories of `paths` (separated by kSyzygyPathSeparator)
  // unless it is empty or "<empty>", and logs the counts.
  explicit SyzygyTableSet(const std::string& paths);
  ~SyzygyTableSet();
  SyzygyTableSet(const SyzygyTableSet&) = delete;
  SyzygyTableSet& operator=(const SyzygyTableSet&) = delete;

  // The first directory's full path of name + extension that opens, or "".
  std::string FindFile(const std::string& name, const std::string& extension) const;
  // Registers one material when its WDL file exists.
  void AddTable(const std::string& name);
  // The slot holding `key`, or none. Its entry pointer is cleared when the
  // material's files turned out unusable.
  HashSlot* FindEntry(uint64_t key);

  // One table read: WDL (returns -2..2) or DTZ (returns the stored distance
  // for the given wdl). `*code` becomes 0 on failure and -1 when the DTZ table
  // holds the other side to move; it is left alone on success, and for a WDL
  // probe of the two kings alone.
  int ProbeTable(const TableProbePosition& pos, int wdl, ProbeResultCode* code, TableKind kind);

  int wdl_count() const { return wdl_count_; }
  int dtm_count() const { return dtm_count_; }
  int dtz_count() const { return dtz_count_; }
  int max_cardinality() const { return max_cardinality_; }

 private:
  // Maps and parses the file of one kind; false (reported once) when the file
  // is missing or unusable. Called under mutex_.
  bool InitTable(SyzygyTableEntry* entry, TableKind kind);
  bool ParseTable(SyzygyTableEntry* entry, TableKind kind, const MappedFile& file);
  // Prepares `kind` of the slot's entry if needed; the entry, or none.
  SyzygyTableEntry* PrepareEntry(HashSlot* slot, TableKind kind);
  // Writes the corrupt-file message the first time a probe of `entry` meets
  // compressed data that lead outside its table.
  static void ReportCorruptData(SyzygyTableEntry* entry, TableKind kind);
  void Scan();
  void Insert(uint64_t key, SyzygyTableEntry* entry);

  std::mutex mutex_;
  std::vector<std::string> directories_;
  int wdl_count_ = 0, dtm_count_ = 0, dtz_count_ = 0;
  int max_cardinality_ = 0;
  std::unique_ptr<SyzygyTableEntry[]> piece_entries_;
  std::unique_ptr<SyzygyTableEntry[]> pawn_entries_;
  int num_piece_entries_ = 0, num_pawn_entries_ = 0;
  std::unique_ptr<HashSlot[]> hash_;
};

}  // namespace vantal
