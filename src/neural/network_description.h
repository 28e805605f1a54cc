#pragma once

// A network as every compute backend receives it: the weights file parsed,
// validated and decoded once, by the loader's caller, and then shared
// read-only by every backend and sub-backend built from it. Backends never
// see the wire message.
//
// Ownership: held by std::shared_ptr<const NetworkDescription>; a backend
// that keeps weights beyond its creator keeps the pointer (no copy needed).
// Threads: immutable after construction, so any thread may read it.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "neural/float_weights.h"

namespace vantal {

namespace pbvantal {
class Net;
}  // namespace pbvantal

// The format fields of the weights file as plain numbers: values of the
// enumerations of pbvantal::NetworkFormat (kept as numbers, since a file may
// hold a value the schema does not name).
struct NetworkFormatFlags {
  int32_t input = 0;       // NetworkFormat::InputFormat (1, 2, 3, 4, 132)
  int32_t output = 0;      // NetworkFormat::OutputFormat
  int32_t network = 0;     // NetworkFormat::NetworkStructure
  int32_t policy = 0;      // NetworkFormat::PolicyFormat
  int32_t value = 0;       // NetworkFormat::ValueFormat
  int32_t moves_left = 0;  // NetworkFormat::MovesLeftFormat
};

// The validated sizes of every layer, taken from the decoded weights.
struct NetworkDims {
  int input_planes = 112;      // input convolution inputs
  int channels = 0;            // filters of the residual tower (C)
  int blocks = 0;              // residual blocks
  std::vector<int> se_widths;  // per block: SE width, 0 for a block without an SE unit
  bool conv_policy = false;    // convolutional policy head (policy1 3x3 C->C, policy 3x3 C->P)
  int policy_channels = 0;     // P: the policy convolution's outputs (>= 73 when convolutional)
  int value_channels = 0;      // value head 1x1 convolution outputs
  int value_hidden = 0;        // first dense layer of the value head
  int value_outputs = 0;       // 3 (W, D, L) or 1
  bool moves_left = false;     // the file has a moves-left head (and its layers fit)
  int mlh_channels = 0;        // moves-left 1x1 convolution outputs
  int mlh_hidden = 0;          // first dense layer of the moves-left head

  bool any_se() const;  // some block has an SE unit
};

class NetworkDescription {
 public:
  // Decodes the weights (batch normalisation folded, FloatWeights) and checks
  // that every layer has the size the format and the tower ask for. Throws
  // Exception naming the first layer that does not fit.
  static std::shared_ptr<const NetworkDescription> FromNet(const pbvantal::Net& net);

  const NetworkFormatFlags& format() const { return format_; }
  const NetworkDims& dims() const { return dims_; }
  // Layouts as documented in float_weights.h.
  const FloatWeights& weights() const { return weights_; }

 private:
  NetworkFormatFlags format_;
  NetworkDims dims_;
  FloatWeights weights_;
};

// The formats one backend runs; empty spans accept anything.
struct SupportedFormats {
  std::span<const int32_t> networks;
  std::span<const int32_t> policies;
  std::span<const int32_t> values;
  std::span<const int32_t> moves_left;
};

// Throws Exception "Network format N is not supported by <label> backend."
// (likewise "Policy format ", "Value format ", "Moves left format ") for the
// first field the backend does not run.
void RequireFormats(const NetworkFormatFlags& format, const SupportedFormats& supported,
                    std::string_view label);

}  // namespace vantal
