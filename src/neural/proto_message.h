#pragma once

// A parse-only reader of the Protocol Buffers wire encoding. Concrete message
// classes (net_message.h) override the handlers for the fields they know; the
// base walks the bytes and skips every payload by its wire type.

#include <cstdint>
#include <string_view>

namespace vantal {

class ProtoMessage {
 public:
  virtual ~ProtoMessage() = default;

  // Sets every field back to absent and its default value.
  virtual void Reset() = 0;

  // Reads the fields of `bytes` into this message, adding to what it holds
  // (a sub-message field that occurs again merges into the held one). Throws
  // Exception on malformed bytes (among them a key whose field number is 0 or
  // above 2^29 - 1, which the wire format does not allow) and leaves the
  // message partly filled; never reads outside `bytes`. Length-delimited payloads are handed to the
  // handlers as views into `bytes`.
  void MergeFromWire(std::string_view bytes);

  bool operator==(const ProtoMessage&) const = default;

 protected:
  ProtoMessage() = default;
  ProtoMessage(const ProtoMessage&) = default;
  ProtoMessage(ProtoMessage&&) = default;
  ProtoMessage& operator=(const ProtoMessage&) = default;
  ProtoMessage& operator=(ProtoMessage&&) = default;

  // One call per field, in file order; the base ignores them all.
  virtual void OnVarint(uint32_t /*field*/, uint64_t /*value*/) {}
  virtual void OnFixed64(uint32_t /*field*/, uint64_t /*value*/) {}
  virtual void OnFixed32(uint32_t /*field*/, uint32_t /*value*/) {}
  virtual void OnLengthDelimited(uint32_t /*field*/, std::string_view /*bytes*/) {}
};

}  // namespace vantal
