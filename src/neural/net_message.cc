#include "neural/net_message.h"

#include <bit>

namespace vantal::pbvantal {
namespace {

float AsFloat(uint32_t bits) { return std::bit_cast<float>(bits); }

}  // namespace

void EngineVersion::OnVarint(uint32_t field, uint64_t value) {
  const auto v = static_cast<uint32_t>(value);
  switch (field) {
    case 1: set_major(v); break;
    case 2: set_minor(v); break;
    case 3: set_patch(v); break;
  }
}

void Weights::Layer::OnFixed32(uint32_t field, uint32_t value) {
  switch (field) {
    case 1: set_min_val(AsFloat(value)); break;
    case 2: set_max_val(AsFloat(value)); break;
  }
}

void Weights::Layer::OnLengthDelimited(uint32_t field, std::string_view bytes) {
  if (field == 3) set_params(bytes);
}

void Weights::ConvBlock::OnLengthDelimited(uint32_t field, std::string_view bytes) {
  Layer* layer = nullptr;
  switch (field) {
    case 1: layer = mutable_weights(); break;
    case 2: layer = mutable_biases(); break;
    case 3: layer = mutable_bn_means(); break;
    case 4: layer = mutable_bn_stddivs(); break;
    case 5: layer = mutable_bn_gammas(); break;
    case 6: layer = mutable_bn_betas(); break;
    default: return;
  }
  layer->MergeFromWire(bytes);
}

void Weights::SEunit::OnLengthDelimited(uint32_t field, std::string_view bytes) {
  Layer* layer = nullptr;
  switch (field) {
    case 1: layer = mutable_w1(); break;
    case 2: layer = mutable_b1(); break;
    case 3: layer = mutable_w2(); break;
    case 4: layer = mutable_b2(); break;
    default: return;
  }
  layer->MergeFromWire(bytes);
}

void Weights::Residual::OnLengthDelimited(uint32_t field, std::string_view bytes) {
  switch (field) {
    case 1: mutable_conv1()->MergeFromWire(bytes); break;
    case 2: mutable_conv2()->MergeFromWire(bytes); break;
    case 3: mutable_se()->MergeFromWire(bytes); break;
  }
}

void Weights::OnLengthDelimited(uint32_t field, std::string_view bytes) {
  ProtoMessage* message = nullptr;
  switch (field) {
    case 1: message = mutable_input(); break;
    case 2: message = add_residual(); break;
    case 3: message = mutable_policy(); break;
    case 4: message = mutable_ip_pol_w(); break;
    case 5: message = mutable_ip_pol_b(); break;
    case 6: message = mutable_value(); break;
    case 7: message = mutable_ip1_val_w(); break;
    case 8: message = mutable_ip1_val_b(); break;
    case 9: message = mutable_ip2_val_w(); break;
    case 10: message = mutable_ip2_val_b(); break;
    case 11: message = mutable_policy1(); break;
    case 12: message = mutable_mlh(); break;
    case 13: message = mutable_ip1_mlh_w(); break;
    case 14: message = mutable_ip1_mlh_b(); break;
    case 15: message = mutable_ip2_mlh_w(); break;
    case 16: message = mutable_ip2_mlh_b(); break;
    default: return;
  }
  message->MergeFromWire(bytes);
}

void TrainingParams::OnVarint(uint32_t field, uint64_t value) {
  if (field == 1) set_training_steps(static_cast<uint32_t>(value));
}

void TrainingParams::OnFixed32(uint32_t field, uint32_t value) {
  switch (field) {
    case 2: set_learning_rate(AsFloat(value)); break;
    case 3: set_mse_loss(AsFloat(value)); break;
    case 4: set_policy_loss(AsFloat(value)); break;
    case 5: set_accuracy(AsFloat(value)); break;
  }
}

void TrainingParams::OnLengthDelimited(uint32_t field, std::string_view bytes) {
  if (field == 6) set_zq4_params(bytes);
}

void NetworkFormat::OnVarint(uint32_t field, uint64_t value) {
  const auto v = static_cast<int32_t>(static_cast<uint32_t>(value));
  switch (field) {
    case 1: set_input(static_cast<InputFormat>(v)); break;
    case 2: set_output(static_cast<OutputFormat>(v)); break;
    case 3: set_network(static_cast<NetworkStructure>(v)); break;
    case 4: set_policy(static_cast<PolicyFormat>(v)); break;
    case 5: set_value(static_cast<ValueFormat>(v)); break;
    case 6: set_mlh_format(static_cast<MovesLeftFormat>(v)); break;
  }
}

void Format::OnVarint(uint32_t field, uint64_t value) {
  if (field == 1) {
    set_weights_encoding(static_cast<Encoding>(static_cast<int32_t>(static_cast<uint32_t>(value))));
  }
}

void Format::OnLengthDelimited(uint32_t field, std::string_view bytes) {
  if (field == 2) mutable_network_format()->MergeFromWire(bytes);
}

void Net::OnFixed32(uint32_t field, uint32_t value) {
  if (field == 1) set_magic(value);
}

void Net::OnLengthDelimited(uint32_t field, std::string_view bytes) {
  switch (field) {
    case 2: set_license(bytes); break;
    case 3: mutable_min_version()->MergeFromWire(bytes); break;
    case 4: mutable_format()->MergeFromWire(bytes); break;
    case 5: mutable_training_params()->MergeFromWire(bytes); break;
    case 10: mutable_weights()->MergeFromWire(bytes); break;
  }
}

}  // namespace vantal::pbvantal
