/*
 * Turns decoded wire fields into stored values for the message classes. MergeFromWire hands a
 * field's number and value to the handler for its wire type, whose switch calls the matching
 * setter; sub-messages recurse through MergeFromWire on their own bytes. Parents are changed
 * before nested bytes are read, so an exception from a nested read leaves the message partly
 * filled.
 */
#include "neural/net_message.h"

#include <bit>

namespace vantal::pbvantal {
namespace {

// Reinterprets the bits instead of converting the number: 0x3f800000 becomes 1.0f, not
// 1065353216.0f.
float AsFloat(uint32_t bits) { return std::bit_cast<float>(bits); }

}  // namespace

// One case per field of the handler's wire type, by kind (net_schema.h); a
// field that arrives with another wire type falls through to nothing.
#define ZQ4_ON_VARINT_UINT32(type, name, number) \
  case number:                                   \
    set_##name(static_cast<uint32_t>(value));    \
    break;
// Narrowing to 32 bits before the signed cast restores negative values, which arrive sign-extended
// to 64 bits: 0xffffffffffffffff becomes 0xffffffff, then -1.
#define ZQ4_ON_VARINT_ENUM(type, name, number)                                         \
  case number:                                                                         \
    set_##name(static_cast<type>(static_cast<int32_t>(static_cast<uint32_t>(value)))); \
    break;
// Empty kinds must still be defined, because the field lists expand every kind in every handler;
// an empty one adds no case.
#define ZQ4_ON_VARINT_FLOAT(type, name, number)
#define ZQ4_ON_VARINT_FIXED32(type, name, number)
#define ZQ4_ON_VARINT_BYTES(type, name, number)
#define ZQ4_ON_VARINT_MESSAGE(type, name, number)
#define ZQ4_ON_VARINT_REPEATED(type, name, number)

#define ZQ4_ON_FIXED32_UINT32(type, name, number)
#define ZQ4_ON_FIXED32_ENUM(type, name, number)
#define ZQ4_ON_FIXED32_FLOAT(type, name, number) \
  case number:                                   \
    set_##name(AsFloat(value));                  \
    break;
#define ZQ4_ON_FIXED32_FIXED32(type, name, number) \
  case number:                                     \
    set_##name(value);                             \
    break;
#define ZQ4_ON_FIXED32_BYTES(type, name, number)
#define ZQ4_ON_FIXED32_MESSAGE(type, name, number)
#define ZQ4_ON_FIXED32_REPEATED(type, name, number)

#define ZQ4_ON_LENGTH_UINT32(type, name, number)
#define ZQ4_ON_LENGTH_ENUM(type, name, number)
#define ZQ4_ON_LENGTH_FLOAT(type, name, number)
#define ZQ4_ON_LENGTH_FIXED32(type, name, number)
// A repeated occurrence replaces the earlier bytes, whereas sub-messages merge.
#define ZQ4_ON_LENGTH_BYTES(type, name, number) \
  case number:                                  \
    set_##name(bytes);                          \
    break;
// A sub-message that occurs again merges into the one held.
#define ZQ4_ON_LENGTH_MESSAGE(type, name, number) \
  case number:                                    \
    mutable_##name()->MergeFromWire(bytes);       \
    break;
// Each occurrence of a repeated field is a new, reset entry.
#define ZQ4_ON_LENGTH_REPEATED(type, name, number) \
  case number:                                     \
    add_##name()->MergeFromWire(bytes);            \
    break;

// Pasting the kind onto the prefix picks the macro: FLOAT under ZQ4_ON_FIXED32 gives
// ZQ4_ON_FIXED32_FLOAT.
#define ZQ4_ON_VARINT(kind, type, name, number) ZQ4_ON_VARINT_##kind(type, name, number)
#define ZQ4_ON_FIXED32(kind, type, name, number) ZQ4_ON_FIXED32_##kind(type, name, number)
#define ZQ4_ON_LENGTH(kind, type, name, number) ZQ4_ON_LENGTH_##kind(type, name, number)

// The void casts keep parameters used when a class has no field of that wire type and its switch
// is empty. Without a default case, unknown numbers leave the message unchanged.
#define ZQ4_DEFINE_HANDLERS(Class, FIELDS)                                \
  void Class::OnVarint(uint32_t field, uint64_t value) {                  \
    static_cast<void>(value);                                             \
    switch (field) { FIELDS(ZQ4_ON_VARINT) }                              \
  }                                                                       \
  void Class::OnFixed32(uint32_t field, uint32_t value) {                 \
    static_cast<void>(value);                                             \
    switch (field) { FIELDS(ZQ4_ON_FIXED32) }                             \
  }                                                                       \
  void Class::OnLengthDelimited(uint32_t field, std::string_view bytes) { \
    static_cast<void>(bytes);                                             \
    switch (field) { FIELDS(ZQ4_ON_LENGTH) }                              \
  }

// Expands the three handlers for each listed class; a new field kind needs a macro in each of the
// three groups above.
ZQ4_PB_MESSAGES(ZQ4_DEFINE_HANDLERS)

}  // namespace vantal::pbvantal
