#include "neural/proto_message.h"

#include "utils/exception.h"

namespace vantal {
namespace {

// Reads one varint at `p`. Any number of bytes is accepted; bits beyond the
// 64th are dropped.
uint64_t ReadVarint(const unsigned char*& p, const unsigned char* end) {
  uint64_t value = 0;
  unsigned shift = 0;
  while (true) {
    if (p == end) throw Exception("The file seems truncated.");
    const unsigned char byte = *p++;
    if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return value;
    if (shift < 64) shift += 7;
  }
}

// The wire format numbers fields from 1 to 2^29 - 1; the Protocol Buffers
// library refuses a key outside that range, and so do we.
constexpr uint64_t kMaxFieldNumber = (uint64_t{1} << 29) - 1;

uint64_t ReadLittleEndian(const unsigned char* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

void ProtoMessage::MergeFromWire(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p < end) {
    const uint64_t key = ReadVarint(p, end);
    if ((key >> 3) == 0 || (key >> 3) > kMaxFieldNumber) {
      throw Exception("The file seems to be unparseable.");
    }
    const auto field = static_cast<uint32_t>(key >> 3);
    const size_t remaining = end - p;
    switch (key & 7) {
      case 0:
        OnVarint(field, ReadVarint(p, end));
        break;
      case 1:
        if (remaining < 8) throw Exception("The file is truncated.");
        OnFixed64(field, ReadLittleEndian(p, 8));
        p += 8;
        break;
      case 2: {
        const uint64_t length = ReadVarint(p, end);
        if (length > static_cast<uint64_t>(end - p)) {
          throw Exception("The file is truncated.");
        }
        OnLengthDelimited(field, std::string_view(reinterpret_cast<const char*>(p), length));
        p += length;
        break;
      }
      case 5:
        if (remaining < 4) throw Exception("The file is truncated.");
        OnFixed32(field, static_cast<uint32_t>(ReadLittleEndian(p, 4)));
        p += 4;
        break;
      default:
        throw Exception("The file seems to be unparseable.");
    }
  }
}

}  // namespace vantal
