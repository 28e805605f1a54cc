#pragma once

// The weights message of a network file (proto/net.proto), one class per
// message type, read by ProtoMessage::MergeFromWire. The fields of every class
// are expanded from the field lists of net_schema.h. Accessors follow the
// style of generated Protocol Buffers code: x(), has_x(), set_x(v),
// mutable_x() (which also sets the has-flag); a sub-message is held by value
// and exists (reset) while its has-flag is clear. Varint fields keep the low
// 32 bits; enumeration fields keep any value, known to the schema or not.
//
// These classes live in vantal::pbvantal, so they never collide with the
// classes that protoc generates into ::pbvantal for the same schema.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "neural/net_schema.h"
#include "neural/proto_message.h"

// <sys/sysmacros.h> defines major() and minor() as macros; EngineVersion has
// fields of those names (the generated Protocol Buffers code does the same).
#ifdef major
#undef major
#endif
#ifdef minor
#undef minor
#endif

// Declarations of one field, by kind (net_schema.h): accessors in the style
// of generated Protocol Buffers code, then the value and its has-flag.
#define ZQ4_PB_DECLARE_VALUE(type, name)            \
 public:                                            \
  type name() const { return name##_; }             \
  bool has_##name() const { return has_##name##_; } \
  void set_##name(type value) {                     \
    name##_ = value;                                \
    has_##name##_ = true;                           \
  }                                                 \
                                                    \
 private:                                           \
  type name##_{};                                   \
  bool has_##name##_ = false;
#define ZQ4_PB_DECLARE_UINT32(type, name) ZQ4_PB_DECLARE_VALUE(type, name)
#define ZQ4_PB_DECLARE_ENUM(type, name) ZQ4_PB_DECLARE_VALUE(type, name)
#define ZQ4_PB_DECLARE_FLOAT(type, name) ZQ4_PB_DECLARE_VALUE(type, name)
#define ZQ4_PB_DECLARE_FIXED32(type, name) ZQ4_PB_DECLARE_VALUE(type, name)

#define ZQ4_PB_DECLARE_MESSAGE(type, name)          \
 public:                                            \
  const type& name() const { return name##_; }      \
  bool has_##name() const { return has_##name##_; } \
  type* mutable_##name() {                          \
    has_##name##_ = true;                           \
    return &name##_;                                \
  }                                                 \
                                                    \
 private:                                           \
  type name##_;                                     \
  bool has_##name##_ = false;

// Bytes are held like a sub-message, and can also be set from a view.
#define ZQ4_PB_DECLARE_BYTES(type, name)    \
 public:                                    \
  void set_##name(std::string_view value) { \
    name##_.assign(value);                  \
    has_##name##_ = true;                   \
  }                                         \
  ZQ4_PB_DECLARE_MESSAGE(type, name)

// A repeated sub-message: the entries in file order.
#define ZQ4_PB_DECLARE_REPEATED(type, name)                            \
 public:                                                               \
  const std::vector<type>& name() const { return name##_; }            \
  const type& name(size_t i) const { return name##_[i]; }              \
  int name##_size() const { return static_cast<int>(name##_.size()); } \
  type* add_##name() { return &name##_.emplace_back(); }               \
  std::vector<type>* mutable_##name() { return &name##_; }             \
                                                                       \
 private:                                                              \
  std::vector<type> name##_;

#define ZQ4_PB_DECLARE(kind, type, name, number) ZQ4_PB_DECLARE_##kind(type, name)

// The wire handlers of every message class (net_message.cc expands them
// from the same field lists).
#define ZQ4_PB_HANDLERS                                    \
 protected:                                                \
  void OnVarint(uint32_t field, uint64_t value) override;  \
  void OnFixed32(uint32_t field, uint32_t value) override; \
  void OnLengthDelimited(uint32_t field, std::string_view bytes) override;

// The members of one message class: Reset, comparison, handlers, fields.
#define ZQ4_PB_MEMBERS(Class, FIELDS)            \
 public:                                         \
  void Reset() override { *this = Class(); }     \
  bool operator==(const Class&) const = default; \
  ZQ4_PB_HANDLERS                                \
  FIELDS(ZQ4_PB_DECLARE)

namespace vantal::pbvantal {

class EngineVersion : public ProtoMessage {
  ZQ4_PB_MEMBERS(EngineVersion, ZQ4_PB_ENGINE_VERSION_FIELDS)
};

class Weights : public ProtoMessage {
 public:
  // One quantised tensor.
  class Layer : public ProtoMessage {
    ZQ4_PB_MEMBERS(Layer, ZQ4_PB_LAYER_FIELDS)
  };

  // A convolution with its batch normalisation.
  class ConvBlock : public ProtoMessage {
    ZQ4_PB_MEMBERS(ConvBlock, ZQ4_PB_CONV_BLOCK_FIELDS)
  };

  // A squeeze-and-excitation unit.
  class SEunit : public ProtoMessage {
    ZQ4_PB_MEMBERS(SEunit, ZQ4_PB_SE_UNIT_FIELDS)
  };

  // One residual block.
  class Residual : public ProtoMessage {
    ZQ4_PB_MEMBERS(Residual, ZQ4_PB_RESIDUAL_FIELDS)
  };

  ZQ4_PB_MEMBERS(Weights, ZQ4_PB_WEIGHTS_FIELDS)
};

class TrainingParams : public ProtoMessage {
  ZQ4_PB_MEMBERS(TrainingParams, ZQ4_PB_TRAINING_PARAMS_FIELDS)
};

class NetworkFormat : public ProtoMessage {
 public:
  // The enumerations have a fixed 32-bit underlying type, so a value the
  // schema does not name is still a valid value of the type.
  enum InputFormat : int32_t {
    INPUT_UNKNOWN = 0,
    INPUT_CLASSICAL_112_PLANE = 1,
    INPUT_112_WITH_CASTLING_PLANE = 2,
    INPUT_112_TRANSFORMED = 3,
    INPUT_112_TRANSFORMED_R50_SCALED = 4,
    INPUT_112_TRANSFORMED_R50_SCALED_STM = 132,
  };
  enum OutputFormat : int32_t { OUTPUT_UNKNOWN = 0, OUTPUT_CLASSICAL = 1, OUTPUT_WDL = 2 };
  enum NetworkStructure : int32_t {
    NETWORK_UNKNOWN = 0,
    NETWORK_CLASSICAL = 1,
    NETWORK_SE = 2,
    NETWORK_CLASSICAL_WITH_HEADFORMAT = 3,
    NETWORK_SE_WITH_HEADFORMAT = 4,
  };
  enum PolicyFormat : int32_t { POLICY_UNKNOWN = 0, POLICY_CLASSICAL = 1, POLICY_CONVOLUTION = 2 };
  enum ValueFormat : int32_t { VALUE_UNKNOWN = 0, VALUE_CLASSICAL = 1, VALUE_WDL = 2 };
  enum MovesLeftFormat : int32_t { MOVES_LEFT_NONE = 0, MOVES_LEFT_V1 = 1 };

  ZQ4_PB_MEMBERS(NetworkFormat, ZQ4_PB_NETWORK_FORMAT_FIELDS)
};

class Format : public ProtoMessage {
 public:
  enum Encoding : int32_t { UNKNOWN = 0, LINEAR16 = 1 };

  ZQ4_PB_MEMBERS(Format, ZQ4_PB_FORMAT_FIELDS)
};

// The top-level message of a network file.
class Net : public ProtoMessage {
  ZQ4_PB_MEMBERS(Net, ZQ4_PB_NET_FIELDS)
};

}  // namespace vantal::pbvantal

#undef ZQ4_PB_DECLARE_VALUE
#undef ZQ4_PB_DECLARE_UINT32
#undef ZQ4_PB_DECLARE_ENUM
#undef ZQ4_PB_DECLARE_FLOAT
#undef ZQ4_PB_DECLARE_FIXED32
#undef ZQ4_PB_DECLARE_BYTES
#undef ZQ4_PB_DECLARE_MESSAGE
#undef ZQ4_PB_DECLARE_REPEATED
#undef ZQ4_PB_DECLARE
#undef ZQ4_PB_HANDLERS
#undef ZQ4_PB_MEMBERS
