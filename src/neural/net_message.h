#pragma once

// The weights message of a network file (proto/net.proto), one class per
// message type, read by ProtoMessage::MergeFromWire. Accessors follow the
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

#include "neural/proto_message.h"

// <sys/sysmacros.h> defines major() and minor() as macros; EngineVersion has
// fields of those names (the generated Protocol Buffers code does the same).
#ifdef major
#undef major
#endif
#ifdef minor
#undef minor
#endif

#define ZQ4_PB_VALUE(type, name)                                  \
 public:                                                          \
  type name() const { return name##_; }                           \
  bool has_##name() const { return has_##name##_; }               \
  void set_##name(type value) {                                   \
    name##_ = value;                                              \
    has_##name##_ = true;                                         \
  }                                                               \
                                                                  \
 private:                                                         \
  type name##_{};                                                 \
  bool has_##name##_ = false;

#define ZQ4_PB_STRING(name)                                       \
 public:                                                          \
  const std::string& name() const { return name##_; }             \
  bool has_##name() const { return has_##name##_; }               \
  void set_##name(std::string_view value) {                       \
    name##_.assign(value);                                        \
    has_##name##_ = true;                                         \
  }                                                               \
  std::string* mutable_##name() {                                 \
    has_##name##_ = true;                                         \
    return &name##_;                                              \
  }                                                               \
                                                                  \
 private:                                                         \
  std::string name##_;                                            \
  bool has_##name##_ = false;

#define ZQ4_PB_MESSAGE(type, name)                                \
 public:                                                          \
  const type& name() const { return name##_; }                    \
  bool has_##name() const { return has_##name##_; }               \
  type* mutable_##name() {                                        \
    has_##name##_ = true;                                         \
    return &name##_;                                              \
  }                                                               \
                                                                  \
 private:                                                         \
  type name##_;                                                   \
  bool has_##name##_ = false;

namespace vantal::pbvantal {

class EngineVersion : public ProtoMessage {
 public:
  void Reset() override { *this = EngineVersion(); }
  bool operator==(const EngineVersion&) const = default;

 protected:
  void OnVarint(uint32_t field, uint64_t value) override;

  ZQ4_PB_VALUE(uint32_t, major)
  ZQ4_PB_VALUE(uint32_t, minor)
  ZQ4_PB_VALUE(uint32_t, patch)
};

class Weights : public ProtoMessage {
 public:
  // One quantised tensor.
  class Layer : public ProtoMessage {
   public:
    void Reset() override { *this = Layer(); }
    bool operator==(const Layer&) const = default;

   protected:
    void OnFixed32(uint32_t field, uint32_t value) override;
    void OnLengthDelimited(uint32_t field, std::string_view bytes) override;

    ZQ4_PB_VALUE(float, min_val)
    ZQ4_PB_VALUE(float, max_val)
    ZQ4_PB_STRING(params)  // little-endian unsigned 16-bit values
  };

  // A convolution with its batch normalisation.
  class ConvBlock : public ProtoMessage {
   public:
    void Reset() override { *this = ConvBlock(); }
    bool operator==(const ConvBlock&) const = default;

   protected:
    void OnLengthDelimited(uint32_t field, std::string_view bytes) override;

    ZQ4_PB_MESSAGE(Layer, weights)
    ZQ4_PB_MESSAGE(Layer, biases)
    ZQ4_PB_MESSAGE(Layer, bn_means)
    ZQ4_PB_MESSAGE(Layer, bn_stddivs)
    ZQ4_PB_MESSAGE(Layer, bn_gammas)
    ZQ4_PB_MESSAGE(Layer, bn_betas)
  };

  // A squeeze-and-excitation unit.
  class SEunit : public ProtoMessage {
   public:
    void Reset() override { *this = SEunit(); }
    bool operator==(const SEunit&) const = default;

   protected:
    void OnLengthDelimited(uint32_t field, std::string_view bytes) override;

    ZQ4_PB_MESSAGE(Layer, w1)
    ZQ4_PB_MESSAGE(Layer, b1)
    ZQ4_PB_MESSAGE(Layer, w2)
    ZQ4_PB_MESSAGE(Layer, b2)
  };

  // One residual block.
  class Residual : public ProtoMessage {
   public:
    void Reset() override { *this = Residual(); }
    bool operator==(const Residual&) const = default;

   protected:
    void OnLengthDelimited(uint32_t field, std::string_view bytes) override;

    ZQ4_PB_MESSAGE(ConvBlock, conv1)
    ZQ4_PB_MESSAGE(ConvBlock, conv2)
    ZQ4_PB_MESSAGE(SEunit, se)
  };

  void Reset() override { *this = Weights(); }
  bool operator==(const Weights&) const = default;

  // The residual blocks, in file order.
  const std::vector<Residual>& residual() const { return residual_; }
  const Residual& residual(size_t i) const { return residual_[i]; }
  int residual_size() const { return static_cast<int>(residual_.size()); }
  Residual* add_residual() { return &residual_.emplace_back(); }
  std::vector<Residual>* mutable_residual() { return &residual_; }

 protected:
  void OnLengthDelimited(uint32_t field, std::string_view bytes) override;

  ZQ4_PB_MESSAGE(ConvBlock, input)

 private:
  std::vector<Residual> residual_;

  ZQ4_PB_MESSAGE(ConvBlock, policy1)
  ZQ4_PB_MESSAGE(ConvBlock, policy)
  ZQ4_PB_MESSAGE(Layer, ip_pol_w)
  ZQ4_PB_MESSAGE(Layer, ip_pol_b)
  ZQ4_PB_MESSAGE(ConvBlock, value)
  ZQ4_PB_MESSAGE(Layer, ip1_val_w)
  ZQ4_PB_MESSAGE(Layer, ip1_val_b)
  ZQ4_PB_MESSAGE(Layer, ip2_val_w)
  ZQ4_PB_MESSAGE(Layer, ip2_val_b)
  ZQ4_PB_MESSAGE(ConvBlock, mlh)
  ZQ4_PB_MESSAGE(Layer, ip1_mlh_w)
  ZQ4_PB_MESSAGE(Layer, ip1_mlh_b)
  ZQ4_PB_MESSAGE(Layer, ip2_mlh_w)
  ZQ4_PB_MESSAGE(Layer, ip2_mlh_b)
};

class TrainingParams : public ProtoMessage {
 public:
  void Reset() override { *this = TrainingParams(); }
  bool operator==(const TrainingParams&) const = default;

 protected:
  void OnVarint(uint32_t field, uint64_t value) override;
  void OnFixed32(uint32_t field, uint32_t value) override;
  void OnLengthDelimited(uint32_t field, std::string_view bytes) override;

  ZQ4_PB_VALUE(uint32_t, training_steps)
  ZQ4_PB_VALUE(float, learning_rate)
  ZQ4_PB_VALUE(float, mse_loss)
  ZQ4_PB_VALUE(float, policy_loss)
  ZQ4_PB_VALUE(float, accuracy)
  ZQ4_PB_STRING(zq4_params)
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

  void Reset() override { *this = NetworkFormat(); }
  bool operator==(const NetworkFormat&) const = default;

 protected:
  void OnVarint(uint32_t field, uint64_t value) override;

  ZQ4_PB_VALUE(InputFormat, input)
  ZQ4_PB_VALUE(OutputFormat, output)
  ZQ4_PB_VALUE(NetworkStructure, network)
  ZQ4_PB_VALUE(PolicyFormat, policy)
  ZQ4_PB_VALUE(ValueFormat, value)
  ZQ4_PB_VALUE(MovesLeftFormat, mlh_format)
};

class Format : public ProtoMessage {
 public:
  enum Encoding : int32_t { UNKNOWN = 0, LINEAR16 = 1 };

  void Reset() override { *this = Format(); }
  bool operator==(const Format&) const = default;

 protected:
  void OnVarint(uint32_t field, uint64_t value) override;
  void OnLengthDelimited(uint32_t field, std::string_view bytes) override;

  ZQ4_PB_VALUE(Encoding, weights_encoding)
  ZQ4_PB_MESSAGE(NetworkFormat, network_format)
};

// The top-level message of a network file.
class Net : public ProtoMessage {
 public:
  void Reset() override { *this = Net(); }
  bool operator==(const Net&) const = default;

 protected:
  void OnFixed32(uint32_t field, uint32_t value) override;
  void OnLengthDelimited(uint32_t field, std::string_view bytes) override;

  ZQ4_PB_VALUE(uint32_t, magic)
  ZQ4_PB_STRING(license)
  ZQ4_PB_MESSAGE(EngineVersion, min_version)
  ZQ4_PB_MESSAGE(Format, format)
  ZQ4_PB_MESSAGE(TrainingParams, training_params)
  ZQ4_PB_MESSAGE(Weights, weights)
};

}  // namespace vantal::pbvantal

#undef ZQ4_PB_VALUE
#undef ZQ4_PB_STRING
#undef ZQ4_PB_MESSAGE
