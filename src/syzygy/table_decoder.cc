/*
 * Finds the stored value of one position in a compressed sub-table without unpacking the rest.
 * Create checks the header and prepares symbol lengths and code bases; the caller then uses the
 * area sizes to place the index table, size table and data through SetAreas, which must happen
 * before Decode reads a sub-table that is not constant. Decode goes from index entry to block,
 * from block to Huffman symbol, and from symbol down the pair tree to a single value.
 */
#include "syzygy/table_decoder.h"

#include <cstring>

namespace vantal {
namespace {

inline uint16_t LoadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// Codes are read from the top bit down, so the first byte of the stream has to become the highest.
inline uint32_t LoadBigU32(const uint8_t* p) { return __builtin_bswap32(LoadU32(p)); }
inline uint64_t LoadBigU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// Two 12-bit numbers share three bytes: 0x34, 0x12, 0x56 give left 0x234 and right 0x561.
inline int LeftSymbol(const uint8_t* w) { return w[0] | ((w[1] & 0x0f) << 8); }
inline int RightSymbol(const uint8_t* w) { return (w[1] >> 4) | (w[2] << 4); }

// Longest code the bit reader can take: after a refill 33 bits are valid.
constexpr int kMaxCodeLength = 32;

}  // namespace

std::unique_ptr<TableDecoder> TableDecoder::Create(TableReader& reader, size_t at,
                                                   uint64_t positions, bool wdl, size_t* next) {
  std::unique_ptr<TableDecoder> d(new TableDecoder());
  d->flags_ = reader.U8(at);
  if (d->flags_ & 0x80) {
    d->index_bits_ = 0;
    d->constant_[0] = wdl ? reader.U8(at + 1) : 0;
    *next = at + 2;
    if (reader.failed()) return nullptr;
    return d;
  }
  d->block_size_ = reader.U8(at + 1);
  d->index_bits_ = reader.U8(at + 2);
  const uint32_t padding_blocks = reader.U8(at + 3);
  d->real_blocks_ = reader.U32(at + 4);
  d->max_length_ = reader.U8(at + 8);
  d->min_length_ = reader.U8(at + 9);
  if (reader.failed()) return nullptr;
  // An index_bits_ of 0 is kept for constant sub-tables, and Decode shifts by index_bits_ - 1. The
  // other limits keep the shifts below within 64 bits.
  if (d->block_size_ > 24 || d->index_bits_ < 1 || d->index_bits_ > 40 || d->min_length_ < 1 ||
      d->max_length_ < d->min_length_ || d->max_length_ > kMaxCodeLength) {
    return nullptr;
  }
  const int h = d->max_length_ - d->min_length_ + 1;
  const size_t offsets_at = at + 10;
  d->num_symbols_ = reader.U16(offsets_at + 2 * h);
  const size_t patterns_at = offsets_at + 2 * h + 2;
  // An odd symbol count adds a padding byte: h = 3 with 5 symbols takes 12 + 6 + 15 + 1 = 34
  // bytes.
  const uint64_t header_length = 12 + 2 * h + 3 * d->num_symbols_ + (d->num_symbols_ & 1);
  if (reader.failed() || d->num_symbols_ == 0 || !reader.Holds(at, header_length)) return nullptr;
  *next = at + header_length;
  d->offsets_ = reader.data() + offsets_at;
  d->patterns_ = reader.data() + patterns_at;
  d->total_blocks_ = d->real_blocks_ + padding_blocks;

  d->num_indices_ = (positions + (uint64_t{1} << d->index_bits_) - 1) >> d->index_bits_;
  d->index_table_size_ = 6 * d->num_indices_;
  d->size_table_size_ = 2 * uint64_t{d->total_blocks_};
  d->data_size_ = (uint64_t{1} << d->block_size_) * d->real_blocks_;

  // Symbol lengths through the pair tree; a child outside the symbol list or
  // a cycle marks the header corrupt.
  d->symbol_length_.assign(d->num_symbols_, 0);
  std::vector<uint8_t> state(d->num_symbols_, 0);
  for (uint32_t s = 0; s < d->num_symbols_; ++s) {
    if (!d->ComputeSymbolLength(static_cast<int>(s), state)) return nullptr;
  }

  // Bases are derived from the longest code back to the shortest. The last one stays 0, which ends
  // the length search in Decode, as no code is below 0.
  d->base_.assign(h, 0);
  for (int j = h - 2; j >= 0; --j) {
    d->base_[j] =
        (d->base_[j + 1] + LoadU16(d->offsets_ + 2 * j) - LoadU16(d->offsets_ + 2 * (j + 1))) / 2;
  }
  // Left-aligned bases can be compared directly with the 64-bit code window.
  for (int j = 0; j < h; ++j) d->base_[j] <<= 64 - (d->min_length_ + j);
  return d;
}

bool TableDecoder::ComputeSymbolLength(int sym, std::vector<uint8_t>& state) {
  if (state[sym] == 2) return true;
  if (state[sym] == 1) return false;  // a symbol that contains itself
  state[sym] = 1;
  const uint8_t* w = patterns_ + 3 * sym;
  const int right = RightSymbol(w);
  // This mark means a leaf. Lengths are stored as the number of values minus one, so a leaf has 0
  // and a pair of leaves 1.
  if (right == 0xfff) {
    symbol_length_[sym] = 0;
  } else {
    const int left = LeftSymbol(w);
    if (left >= static_cast<int>(num_symbols_) || right >= static_cast<int>(num_symbols_))
      return false;
    if (!ComputeSymbolLength(left, state) || !ComputeSymbolLength(right, state)) return false;
    symbol_length_[sym] = static_cast<uint8_t>(symbol_length_[left] + symbol_length_[right] + 1);
  }
  state[sym] = 2;
  return true;
}

const uint8_t* TableDecoder::Decode(uint64_t index) const {
  if (index_bits_ == 0) return constant_;

  const uint64_t main = index >> index_bits_;
  if (main >= num_indices_) return nullptr;
  // An index entry describes the middle of its span, so the offset may be negative: with
  // index_bits_ = 4, index 37 lies in span 2 at 5 - 8 = -3.
  int64_t lit = static_cast<int64_t>(index & ((uint64_t{1} << index_bits_) - 1)) -
                (int64_t{1} << (index_bits_ - 1));
  const uint8_t* entry = index_table_ + 6 * main;
  int64_t block = LoadU32(entry);
  lit += LoadU16(entry + 4);

  const int64_t total = total_blocks_;
  if (block >= total) return nullptr;
  // Walks to the block that holds the position. Sizes are also stored minus one: lit = -2 and a
  // previous size of 9 give 8, the ninth of ten values.
  while (lit < 0) {
    if (--block < 0) return nullptr;
    lit += LoadU16(size_table_ + 2 * block) + 1;
  }
  while (lit > LoadU16(size_table_ + 2 * block)) {
    lit -= LoadU16(size_table_ + 2 * block) + 1;
    if (++block >= total) return nullptr;
  }
  // Padding blocks have size entries but no data.
  if (block >= static_cast<int64_t>(real_blocks_)) return nullptr;

  const uint8_t* ptr = data_ + (static_cast<uint64_t>(block) << block_size_);
  if (file_end_ - ptr < 8) return nullptr;
  uint64_t code = LoadBigU64(ptr);
  ptr += 8;
  int bit_count = 0;  // bits of `code` already consumed past the last refill
  const int m = min_length_;
  int sym;
  for (;;) {
    int l = m;
    while (code < base_[l - m]) ++l;
    sym = LoadU16(offsets_ + 2 * (l - m)) + static_cast<int>((code - base_[l - m]) >> (64 - l));
    if (sym >= static_cast<int>(num_symbols_)) return nullptr;
    // Whole symbols are skipped until the one covering `lit` is reached.
    if (lit < symbol_length_[sym] + 1) break;
    lit -= symbol_length_[sym] + 1;
    code <<= l;
    bit_count += l;
    // The freed low bits take the next 32: after 35 consumed bits, the new word goes in shifted by
    // 3.
    if (bit_count >= 32) {
      bit_count -= 32;
      if (file_end_ - ptr < 4) return nullptr;
      code |= static_cast<uint64_t>(LoadBigU32(ptr)) << bit_count;
      ptr += 4;
    }
  }
  // Descends to the leaf: if the left child has length 2 it covers 3 values, so lit = 4 goes right
  // with lit = 1.
  while (symbol_length_[sym] != 0) {
    const uint8_t* w = patterns_ + 3 * sym;
    const int left = LeftSymbol(w);
    if (lit < symbol_length_[left] + 1) {
      sym = left;
    } else {
      lit -= symbol_length_[left] + 1;
      sym = RightSymbol(w);
    }
  }
  return patterns_ + 3 * sym;
}

}  // namespace vantal
