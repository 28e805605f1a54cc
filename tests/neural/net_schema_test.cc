// The field lists of net_schema.h against protoc's reading of net.proto:
// every message the schema has, every field with its number, name, wire kind
// and type, and nothing more. A field added to one and not the other, or
// given another number, fails here.

#include "neural/net_schema.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "net.pb.h"

namespace vantal {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

struct Field {
  std::string kind;
  std::string type;
  std::string name;
  int number;
};

// The kind that a field of net.proto has in our lists.
std::string KindOf(const FieldDescriptor& f) {
  switch (f.type()) {
    case FieldDescriptor::TYPE_UINT32:
      return "UINT32";
    case FieldDescriptor::TYPE_ENUM:
      return "ENUM";
    case FieldDescriptor::TYPE_FLOAT:
      return "FLOAT";
    case FieldDescriptor::TYPE_FIXED32:
      return "FIXED32";
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_STRING:
      return "BYTES";
    case FieldDescriptor::TYPE_MESSAGE:
      return f.is_repeated() ? "REPEATED" : "MESSAGE";
    default:
      return std::string("unlisted type ") + f.type_name();
  }
}

// The type as our lists name it: the class or enumeration for the kinds that
// have one.
std::string TypeOf(const FieldDescriptor& f) {
  if (f.type() == FieldDescriptor::TYPE_MESSAGE) return f.message_type()->name();
  if (f.type() == FieldDescriptor::TYPE_ENUM) return f.enum_type()->name();
  return "";
}

std::string ListedType(const std::string& kind, const std::string& type) {
  return kind == "MESSAGE" || kind == "REPEATED" || kind == "ENUM" ? type : "";
}

void ExpectSameFields(const std::string& message, const Descriptor& descriptor,
                      const std::vector<Field>& listed) {
  int previous = 0;
  for (const Field& field : listed) {
    EXPECT_GT(field.number, previous) << message << "." << field.name << ": not in number order";
    previous = field.number;
    const FieldDescriptor* f = descriptor.FindFieldByNumber(field.number);
    ASSERT_NE(f, nullptr) << message << "." << field.name << " = " << field.number
                          << " is not in net.proto";
    EXPECT_EQ(f->name(), field.name) << message << " field " << field.number;
    EXPECT_EQ(KindOf(*f), field.kind) << message << "." << field.name;
    EXPECT_EQ(TypeOf(*f), ListedType(field.kind, field.type)) << message << "." << field.name;
  }
  EXPECT_EQ(descriptor.field_count(), static_cast<int>(listed.size()))
      << message << ": net.proto has fields the list lacks";
}

// Every message type reachable from Net.
void Collect(const Descriptor& descriptor, std::set<std::string>* names) {
  if (!names->insert(descriptor.full_name()).second) return;
  for (int i = 0; i < descriptor.field_count(); ++i) {
    if (const Descriptor* sub = descriptor.field(i)->message_type()) Collect(*sub, names);
  }
}

#define ZQ4_LISTED_FIELD(kind, type, name, number) Field{#kind, #type, #name, number},
#define ZQ4_CHECK_MESSAGE(Class, FIELDS)                                                  \
  ExpectSameFields(#Class, *::pbvantal::Class::descriptor(), {FIELDS(ZQ4_LISTED_FIELD)}); \
  listed.insert(::pbvantal::Class::descriptor()->full_name());

TEST(NetSchema, FieldListsAgreeWithNetProto) {
  std::set<std::string> listed;
  ZQ4_PB_MESSAGES(ZQ4_CHECK_MESSAGE)
  std::set<std::string> reachable;
  Collect(*::pbvantal::Net::descriptor(), &reachable);
  EXPECT_EQ(listed, reachable);
}

}  // namespace
}  // namespace vantal
