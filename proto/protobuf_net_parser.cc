#include "protobuf_net_parser.h"

#include <google/protobuf/unknown_field_set.h>

#include <climits>

#include "net.pb.h"
#include "utils/exception.h"

namespace vantal {
namespace {

namespace gen = ::pbvantal;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

[[noreturn]] void ParseError() { throw Exception("Invalid weight file: parse error."); }

// A group anywhere in the message: the library accepts it, our reader
// refuses the wire types 3 and 4; refuse it here too.
void RejectGroups(const UnknownFieldSet& fields) {
  for (int i = 0; i < fields.field_count(); ++i) {
    if (fields.field(i).type() == UnknownField::TYPE_GROUP) ParseError();
  }
}

// Enumeration fields are closed in proto2: a value the schema does not name
// lands among the unknown fields. Our messages keep any value, so take the
// last such varint of `field` when there is one.
template <typename Setter>
void RecoverEnum(const google::protobuf::Message& message, int field, Setter set) {
  const UnknownFieldSet& fields = message.GetReflection()->GetUnknownFields(message);
  for (int i = 0; i < fields.field_count(); ++i) {
    const UnknownField& f = fields.field(i);
    if (f.number() == field && f.type() == UnknownField::TYPE_VARINT) {
      set(static_cast<int32_t>(static_cast<uint32_t>(f.varint())));
    }
  }
}

void Check(const google::protobuf::Message& message) {
  RejectGroups(message.GetReflection()->GetUnknownFields(message));
}

// One conversion per field, by kind (neural/net_schema.h): present fields
// only, so the has-flags agree with our own reader's.
#define ZQ4_CONVERT_VALUE(name) \
  if (in.has_##name()) out->set_##name(in.name());
#define ZQ4_CONVERT_UINT32(type, name, number) ZQ4_CONVERT_VALUE(name)
#define ZQ4_CONVERT_FLOAT(type, name, number) ZQ4_CONVERT_VALUE(name)
#define ZQ4_CONVERT_FIXED32(type, name, number) ZQ4_CONVERT_VALUE(name)
#define ZQ4_CONVERT_BYTES(type, name, number) ZQ4_CONVERT_VALUE(name)
#define ZQ4_CONVERT_ENUM(type, name, number)                                           \
  if (in.has_##name()) out->set_##name(static_cast<decltype(out->name())>(in.name())); \
  RecoverEnum(in, number,                                                              \
              [&](int32_t v) { out->set_##name(static_cast<decltype(out->name())>(v)); });
#define ZQ4_CONVERT_MESSAGE(type, name, number) \
  if (in.has_##name()) Convert(in.name(), out->mutable_##name());
#define ZQ4_CONVERT_REPEATED(type, name, number) \
  for (const auto& entry : in.name()) Convert(entry, out->add_##name());
#define ZQ4_CONVERT_FIELD(kind, type, name, number) ZQ4_CONVERT_##kind(type, name, number)

#define ZQ4_DEFINE_CONVERT(Class, FIELDS)                    \
  void Convert(const gen::Class& in, pbvantal::Class* out) { \
    Check(in);                                               \
    FIELDS(ZQ4_CONVERT_FIELD)                                \
  }

ZQ4_PB_MESSAGES(ZQ4_DEFINE_CONVERT)

}  // namespace

void ParseNetWithProtobuf(std::string_view bytes, pbvantal::Net& net) {
  net.Reset();
  if (bytes.size() > static_cast<size_t>(INT_MAX)) ParseError();
  gen::Net parsed;
  if (!parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) ParseError();
  Convert(parsed, &net);
}

}  // namespace vantal
