#pragma once

// The decompressor of one Syzygy sub-table: canonical Huffman codes over a
// tree of symbol pairs, read from the memory-mapped file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vantal {

// Bounds-checked reading of a mapped file. Reads past the end give 0 and set
// failed(); callers check it once after a run of reads.
class TableReader {
 public:
  TableReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t U8(size_t at) {
    if (at >= size_) return Fail();
    return data_[at];
  }
  uint16_t U16(size_t at) { return static_cast<uint16_t>(U8(at) | (U8(at + 1) << 8)); }
  uint32_t U32(size_t at) { return U16(at) | (static_cast<uint32_t>(U16(at + 2)) << 16); }
  // True when [at, at + length) lies inside the file.
  bool Holds(size_t at, uint64_t length) const { return at <= size_ && length <= size_ - at; }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool failed() const { return failed_; }
  void MarkFailed() { failed_ = true; }

 private:
  uint8_t Fail() {
    failed_ = true;
    return 0;
  }
  const uint8_t* data_;
  size_t size_;
  bool failed_ = false;
};

// Built from a pairs header at preparation; immutable afterwards, so Decode
// may run on any number of threads at once.
class TableDecoder {
 public:
  // Parses the pairs header at `at` of a sub-table with `positions`
  // positions; `*next` receives the offset after the header. `wdl` selects
  // the constant value of a constant sub-table (byte 1 for WDL, 0 for DTZ).
  // Returns none when the header does not fit in the file or is inconsistent.
  static std::unique_ptr<TableDecoder> Create(TableReader& reader, size_t at, uint64_t positions,
                                              bool wdl, size_t* next);

  // Bytes the index table, size table and data blocks take.
  uint64_t index_table_size() const { return index_table_size_; }
  uint64_t size_table_size() const { return size_table_size_; }
  uint64_t data_size() const { return data_size_; }
  uint8_t flags() const { return flags_; }

  // Places the three areas (offsets already checked against the file size).
  void SetAreas(const uint8_t* index_table, const uint8_t* size_table, const uint8_t* data,
                const uint8_t* file_end) {
    index_table_ = index_table;
    size_table_ = size_table;
    data_ = data;
    file_end_ = file_end;
  }

  // The 3-byte symbol pattern (or the 2-byte constant) of position `index`;
  // nullptr when the compressed data lead outside the table (corrupt file).
  const uint8_t* Decode(uint64_t index) const;

 private:
  TableDecoder() = default;
  bool ComputeSymbolLength(int sym, std::vector<uint8_t>& state);

  uint8_t flags_ = 0;
  uint8_t block_size_ = 0;  // log2 of the bytes of a block
  uint8_t index_bits_ = 0;  // 0: the whole sub-table holds constant_
  uint8_t constant_[3] = {};
  uint8_t min_length_ = 0;
  uint8_t max_length_ = 0;
  uint32_t real_blocks_ = 0;
  uint32_t total_blocks_ = 0;  // real + padding blocks (entries of the size table)
  uint64_t num_indices_ = 0;
  uint32_t num_symbols_ = 0;
  uint64_t index_table_size_ = 0, size_table_size_ = 0, data_size_ = 0;
  const uint8_t* offsets_ = nullptr;   // u16 per code length, from min_length_
  const uint8_t* patterns_ = nullptr;  // 3 bytes per symbol
  const uint8_t* index_table_ = nullptr;
  const uint8_t* size_table_ = nullptr;
  const uint8_t* data_ = nullptr;
  const uint8_t* file_end_ = nullptr;
  std::vector<uint8_t> symbol_length_;
  std::vector<uint64_t> base_;  // per code length, from min_length_
};

}  // namespace vantal
