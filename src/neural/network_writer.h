#pragma once

// Writing network files, for fixtures and tests only (the engine itself never
// writes this encoding): the wire encoding of a pbvantal::Net, 16-bit
// quantisation of float tensors, and networks of any shape with seeded random
// weights. tools/makeweights is the command-line face of this file.

#include <cstdint>
#include <string>
#include <vector>

#include "neural/loader.h"
#include "neural/net_message.h"

namespace vantal {

// The wire encoding of `net`: present fields only, in field-number order (the
// order in which the Protocol Buffers library writes them).
std::string SerializeNet(const pbvantal::Net& net);

// Quantises `values` into a layer whose min_val and max_val are the values'
// extremes; each value becomes the nearest of the 65536 steps between them.
pbvantal::Weights::Layer EncodeLayer(const std::vector<float>& values);

// The shape of a generated network. Defaults: the demonstration network.
struct NetworkShape {
  int blocks = 6;                 // residual blocks
  int filters = 64;               // channels of the residual tower
  bool se = true;                 // squeeze-and-excitation unit in every block
  int se_ratio = 4;               // SE width = filters / se_ratio (at least 1)
  bool conv_policy = true;        // convolutional (else classical) policy head
  bool wdl = true;                // win/draw/loss (else classical) value head
  bool moves_left = true;         // moves-left head
  int32_t input_format = 1;       // NetworkFormat::InputFormat value
  int policy_channels = 0;        // 0: 80 for a convolutional head, 32 classical
  int value_channels = 32;        // 1x1 convolution of the value head
  int value_hidden = 128;         // first dense layer of the value head
  int mlh_channels = 8;           // 1x1 convolution of the moves-left head
  int mlh_hidden = 128;           // first dense layer of the moves-left head
  uint64_t seed = 1;              // same seed, same shape: same bytes
  uint32_t magic = 0x2d7;         // header number (anything else is a bad file)
  int32_t encoding = 1;           // Format::Encoding (1: LINEAR16)
  bool has_min_version = true;    // write min_version
  uint32_t min_version[3] = {kWeightsProgramVersion.major, kWeightsProgramVersion.minor,
                             kWeightsProgramVersion.patch};  // major, minor, patch
  std::string license;            // written when not empty
};

// A network of that shape with seeded random weights, scaled so that its
// outputs stay finite and varied. Batch normalisation is present on every
// convolution except the last one of a convolutional policy head.
pbvantal::Net BuildRandomNet(const NetworkShape& shape);

// Writes `content` to `path`, gzip-compressed or as it is, through a
// temporary file that replaces `path` only when complete. Throws Exception.
void WriteWeightsFile(const std::string& path, const std::string& content, bool gzip);

}  // namespace vantal
