#pragma once

// The weights of a network decoded into float vectors, in the structure of
// pbvantal::Weights, with the batch normalisation of every convolution folded
// into its weights and biases. Compute backends build one in their network
// constructors; none parses files.
//
// Layouts: a ConvBlock's `weights` are [outputs][inputs][k][k] and its
// `biases` one per output channel; dense weights are [outputs][inputs]; the SE
// unit's w1 is [SE width][channels], b1 [SE width], w2 [2 x channels][SE
// width], b2 [2 x channels].

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "neural/net_message.h"

namespace vantal {

// v / 65535 * range + min for each little-endian 16-bit number v of `data`,
// computed in single precision in that order.
std::vector<float> DecodeUint16Layer(const unsigned char* data, size_t count, float min,
                                     float range);

// A read-only view of one quantised layer; an absent layer gives count 0.
struct Uint16LayerView {
  explicit Uint16LayerView(const pbvantal::Weights::Layer& layer);

  std::vector<float> ToFloatVector() const;

  const unsigned char* data;  // first byte of `params`
  size_t count;               // bytes of `params` / 2 (an odd last byte is ignored)
  float min;                  // min_val
  float range;                // max_val - min_val
};

struct FloatWeights {
  struct ConvBlock {
    ConvBlock() = default;
    // Decodes the six layers and folds the batch normalisation. When the
    // per-channel vectors do not fit the weights: throws Exception, or, with
    // `problem` given, leaves the block as decoded and writes the text there
    // (unless it already holds one).
    explicit ConvBlock(const pbvantal::Weights::ConvBlock& block, std::string* problem = nullptr);

    std::vector<float> weights;
    std::vector<float> biases;
    std::vector<float> bn_gammas;
    std::vector<float> bn_betas;
    std::vector<float> bn_means;
    std::vector<float> bn_stddivs;
  };

  struct SEunit {
    std::vector<float> w1;
    std::vector<float> b1;
    std::vector<float> w2;
    std::vector<float> b2;
  };

  struct Residual {
    ConvBlock conv1;
    ConvBlock conv2;
    SEunit se;
    bool has_se = false;  // the block has an SE unit (se is empty otherwise)
  };

  FloatWeights() = default;
  // Converts every block and layer; a block whose batch normalisation does
  // not fit is handled as by ConvBlock (thrown, or the first problem kept).
  explicit FloatWeights(const pbvantal::Weights& weights, std::string* problem = nullptr);

  ConvBlock input;
  std::vector<Residual> residual;
  ConvBlock policy1;
  ConvBlock policy;
  std::vector<float> ip_pol_w;
  std::vector<float> ip_pol_b;
  ConvBlock value;
  std::vector<float> ip1_val_w;
  std::vector<float> ip1_val_b;
  std::vector<float> ip2_val_w;
  std::vector<float> ip2_val_b;
  ConvBlock mlh;
  std::vector<float> ip1_mlh_w;
  std::vector<float> ip1_mlh_b;
  std::vector<float> ip2_mlh_w;
  std::vector<float> ip2_mlh_b;
};

}  // namespace vantal
