#pragma once

// A network as every compute backend receives it: the weights file parsed and
// decoded once, by the loader's caller, and then shared read-only by every
// backend and sub-backend built from it. Backends never see the wire message.
//
// Nothing here refuses a file. A backend asks for what it runs, in its
// creator: RequireFormats for the format fields, weights() for the decoded
// tensors and RequireLayers for their sizes; each throws the Exception that
// names the first problem. A backend that reads no weights (`random`) asks
// for nothing and accepts every file the loader accepts.
//
// Ownership: held by std::shared_ptr<const NetworkDescription>; a backend
// that keeps weights beyond its creator copies them or keeps the pointer.
// Threads: immutable after construction, so any thread may read it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "neural/float_weights.h"

namespace vantal {

namespace pbvantal {
class Net;
}  // namespace pbvantal

// The format fields of the weights file as plain numbers: values of the
// enumerations of pbvantal::NetworkFormat (kept as numbers, since a file may
// hold a value the schema does not name). Absent fields read 0.
struct NetworkFormatFlags {
  int32_t input = 0;       // NetworkFormat::InputFormat (1, 2, 3, 4, 132)
  int32_t output = 0;      // NetworkFormat::OutputFormat
  int32_t network = 0;     // NetworkFormat::NetworkStructure
  int32_t policy = 0;      // NetworkFormat::PolicyFormat
  int32_t value = 0;       // NetworkFormat::ValueFormat
  int32_t moves_left = 0;  // NetworkFormat::MovesLeftFormat
};

// The sizes of the layers, read from the decoded weights (a channel count is
// the number of its convolution's biases, a dense layer's width the number of
// its biases) and from the format. They describe the weights as they are;
// they fit one another once RequireLayers has passed for the heads a backend
// runs.
struct NetworkDims {
  int input_planes = 112;      // input convolution inputs
  int channels = 0;            // filters of the residual tower (C)
  int blocks = 0;              // residual blocks
  std::vector<int> se_widths;  // per block: SE width, 0 for a block without an SE unit
  bool conv_policy = false;    // convolutional policy head (policy1 3x3 C->C, policy 3x3 C->P)
  int policy_channels = 0;     // P: the policy convolution's outputs (>= 73 when convolutional)
  int value_channels = 0;      // value head 1x1 convolution outputs
  int value_hidden = 0;        // first dense layer of the value head
  int value_outputs = 1;       // 3 (W, D, L) for a WDL value format, else 1
  bool moves_left = false;     // the format names a moves-left head
  int mlh_channels = 0;        // moves-left 1x1 convolution outputs
  int mlh_hidden = 0;          // first dense layer of the moves-left head

  bool any_se() const;  // some block has an SE unit
};

class NetworkDescription {
 public:
  // Decodes the weights of a loaded file (batch normalisation folded,
  // FloatWeights). Never throws for the file's contents: a decoding problem
  // is kept for weights() to report.
  static std::shared_ptr<const NetworkDescription> FromNet(const pbvantal::Net& net);
  // A description of weights decoded elsewhere (tests, fixtures).
  static std::shared_ptr<const NetworkDescription> FromWeights(FloatWeights weights,
                                                               const NetworkFormatFlags& format);

  const NetworkFormatFlags& format() const { return format_; }
  const NetworkDims& dims() const { return dims_; }

  // The decoded weights, layouts as documented in float_weights.h. Throws
  // Exception "Invalid weight file: batch normalisation does not match its
  // convolution." when a block could not be decoded.
  const FloatWeights& weights() const;

  // Throws Exception naming the first layer, in network order, whose size
  // does not fit the tower and the heads the format names ("Weights do not fit
  // the network: ..."): the input convolution and the residual blocks; the
  // policy head (convolutional for POLICY_CONVOLUTION, else classical); the
  // value head (three outputs for VALUE_WDL, else one); and, when
  // `moves_left`, the moves-left head. A decoding problem comes first.
  void RequireLayers(bool moves_left) const;

 private:
  // Only the two factories above make descriptions.
  struct Made {
    explicit Made() = default;
  };

 public:
  NetworkDescription(Made, FloatWeights weights, const NetworkFormatFlags& format,
                     std::string decoding_problem);

 private:
  NetworkFormatFlags format_;
  NetworkDims dims_;
  FloatWeights weights_;
  std::string decoding_problem_;  // empty: decoded
};

// The formats one backend runs; an empty span accepts any value.
struct SupportedFormats {
  std::span<const int32_t> networks;
  std::span<const int32_t> policies;
  std::span<const int32_t> values;
  std::span<const int32_t> moves_left;
};

// What the compute backends run: the classical and SE towers with a head
// format, classical or convolutional policy, classical or WDL value, any
// moves-left format.
extern const SupportedFormats kHeadFormatNetworks;

// Checks the fields in the order network, policy, value, moves left and
// throws Exception for the first one the backend does not run: "Network
// format N is not supported by <label> backend." (likewise "Policy format ",
// "Value format " and "Movest left head format "), N in decimal. `label` is
// the backend's name as its messages write it ("BLAS", "OpenCL", "the CUDA").
void RequireFormats(const NetworkFormatFlags& format, const SupportedFormats& supported,
                    std::string_view label);

}  // namespace vantal
