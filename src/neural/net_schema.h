#pragma once

// The weights schema (proto/net.proto) as one field list per message: the
// single table from which the message classes (net_message.h), our wire
// reader's handlers (net_message.cc), the Protocol Buffers converter
// (proto/protobuf_net_parser.cc) and the fixture writer
// (tools/fixtures/network_writer.cc) are all expanded. Adding a field is one
// line here and one in net.proto (tests check that the two agree).
//
// Each list calls X(kind, type, name, number) once per field, in
// field-number order (the order in which the writer emits them). Kinds:
//   UINT32    varint, kept as its low 32 bits        (type uint32_t)
//   ENUM      varint, a 32-bit enumeration value     (type: the enumeration)
//   FLOAT     fixed32, an IEEE 754 single            (type float)
//   FIXED32   fixed32, unsigned 32-bit               (type uint32_t)
//   BYTES     length-delimited bytes or text         (type std::string)
//   MESSAGE   length-delimited sub-message           (type: its class)
//   REPEATED  length-delimited sub-message, repeated (type: its class)
// A type names a class or enumeration as seen from inside the message class.

#define ZQ4_PB_ENGINE_VERSION_FIELDS(X) \
  X(UINT32, uint32_t, major, 1)         \
  X(UINT32, uint32_t, minor, 2)         \
  X(UINT32, uint32_t, patch, 3)

// One tensor, quantised to 16 bits: value = v / 65535 * (max - min) + min.
#define ZQ4_PB_LAYER_FIELDS(X) \
  X(FLOAT, float, min_val, 1)  \
  X(FLOAT, float, max_val, 2)  \
  X(BYTES, std::string, params, 3) /* little-endian unsigned 16-bit values */

// A convolution with its batch normalisation.
#define ZQ4_PB_CONV_BLOCK_FIELDS(X) \
  X(MESSAGE, Layer, weights, 1)     \
  X(MESSAGE, Layer, biases, 2)      \
  X(MESSAGE, Layer, bn_means, 3)    \
  X(MESSAGE, Layer, bn_stddivs, 4)  \
  X(MESSAGE, Layer, bn_gammas, 5)   \
  X(MESSAGE, Layer, bn_betas, 6)

// A squeeze-and-excitation unit.
#define ZQ4_PB_SE_UNIT_FIELDS(X) \
  X(MESSAGE, Layer, w1, 1)       \
  X(MESSAGE, Layer, b1, 2)       \
  X(MESSAGE, Layer, w2, 3)       \
  X(MESSAGE, Layer, b2, 4)

// One residual block.
#define ZQ4_PB_RESIDUAL_FIELDS(X) \
  X(MESSAGE, ConvBlock, conv1, 1) \
  X(MESSAGE, ConvBlock, conv2, 2) \
  X(MESSAGE, SEunit, se, 3)

// Convolutional policy head: policy1 then policy. Classical head: policy
// (1x1) then ip_pol_w / ip_pol_b. Moves-left head: mlh and ip*_mlh_*.
#define ZQ4_PB_WEIGHTS_FIELDS(X)     \
  X(MESSAGE, ConvBlock, input, 1)    \
  X(REPEATED, Residual, residual, 2) \
  X(MESSAGE, ConvBlock, policy, 3)   \
  X(MESSAGE, Layer, ip_pol_w, 4)     \
  X(MESSAGE, Layer, ip_pol_b, 5)     \
  X(MESSAGE, ConvBlock, value, 6)    \
  X(MESSAGE, Layer, ip1_val_w, 7)    \
  X(MESSAGE, Layer, ip1_val_b, 8)    \
  X(MESSAGE, Layer, ip2_val_w, 9)    \
  X(MESSAGE, Layer, ip2_val_b, 10)   \
  X(MESSAGE, ConvBlock, policy1, 11) \
  X(MESSAGE, ConvBlock, mlh, 12)     \
  X(MESSAGE, Layer, ip1_mlh_w, 13)   \
  X(MESSAGE, Layer, ip1_mlh_b, 14)   \
  X(MESSAGE, Layer, ip2_mlh_w, 15)   \
  X(MESSAGE, Layer, ip2_mlh_b, 16)

#define ZQ4_PB_TRAINING_PARAMS_FIELDS(X) \
  X(UINT32, uint32_t, training_steps, 1) \
  X(FLOAT, float, learning_rate, 2)      \
  X(FLOAT, float, mse_loss, 3)           \
  X(FLOAT, float, policy_loss, 4)        \
  X(FLOAT, float, accuracy, 5)           \
  X(BYTES, std::string, zq4_params, 6)

#define ZQ4_PB_NETWORK_FORMAT_FIELDS(X) \
  X(ENUM, InputFormat, input, 1)        \
  X(ENUM, OutputFormat, output, 2)      \
  X(ENUM, NetworkStructure, network, 3) \
  X(ENUM, PolicyFormat, policy, 4)      \
  X(ENUM, ValueFormat, value, 5)        \
  X(ENUM, MovesLeftFormat, mlh_format, 6)

#define ZQ4_PB_FORMAT_FIELDS(X)          \
  X(ENUM, Encoding, weights_encoding, 1) \
  X(MESSAGE, NetworkFormat, network_format, 2)

// The top-level message of a network file.
#define ZQ4_PB_NET_FIELDS(X)                     \
  X(FIXED32, uint32_t, magic, 1)                 \
  X(BYTES, std::string, license, 2)              \
  X(MESSAGE, EngineVersion, min_version, 3)      \
  X(MESSAGE, Format, format, 4)                  \
  X(MESSAGE, TrainingParams, training_params, 5) \
  X(MESSAGE, Weights, weights, 10)

// Every message class of pbvantal with its field list, M(class, FIELDS),
// each after the messages it holds.
#define ZQ4_PB_MESSAGES(M)                         \
  M(EngineVersion, ZQ4_PB_ENGINE_VERSION_FIELDS)   \
  M(Weights::Layer, ZQ4_PB_LAYER_FIELDS)           \
  M(Weights::ConvBlock, ZQ4_PB_CONV_BLOCK_FIELDS)  \
  M(Weights::SEunit, ZQ4_PB_SE_UNIT_FIELDS)        \
  M(Weights::Residual, ZQ4_PB_RESIDUAL_FIELDS)     \
  M(Weights, ZQ4_PB_WEIGHTS_FIELDS)                \
  M(TrainingParams, ZQ4_PB_TRAINING_PARAMS_FIELDS) \
  M(NetworkFormat, ZQ4_PB_NETWORK_FORMAT_FIELDS)   \
  M(Format, ZQ4_PB_FORMAT_FIELDS)                  \
  M(Net, ZQ4_PB_NET_FIELDS)
