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

void Convert(const gen::Weights::Layer& in, pbvantal::Weights::Layer* out) {
  Check(in);
  if (in.has_min_val()) out->set_min_val(in.min_val());
  if (in.has_max_val()) out->set_max_val(in.max_val());
  if (in.has_params()) out->set_params(in.params());
}

void Convert(const gen::Weights::ConvBlock& in, pbvantal::Weights::ConvBlock* out) {
  Check(in);
  if (in.has_weights()) Convert(in.weights(), out->mutable_weights());
  if (in.has_biases()) Convert(in.biases(), out->mutable_biases());
  if (in.has_bn_means()) Convert(in.bn_means(), out->mutable_bn_means());
  if (in.has_bn_stddivs()) Convert(in.bn_stddivs(), out->mutable_bn_stddivs());
  if (in.has_bn_gammas()) Convert(in.bn_gammas(), out->mutable_bn_gammas());
  if (in.has_bn_betas()) Convert(in.bn_betas(), out->mutable_bn_betas());
}

void Convert(const gen::Weights::SEunit& in, pbvantal::Weights::SEunit* out) {
  Check(in);
  if (in.has_w1()) Convert(in.w1(), out->mutable_w1());
  if (in.has_b1()) Convert(in.b1(), out->mutable_b1());
  if (in.has_w2()) Convert(in.w2(), out->mutable_w2());
  if (in.has_b2()) Convert(in.b2(), out->mutable_b2());
}

void Convert(const gen::Weights::Residual& in, pbvantal::Weights::Residual* out) {
  Check(in);
  if (in.has_conv1()) Convert(in.conv1(), out->mutable_conv1());
  if (in.has_conv2()) Convert(in.conv2(), out->mutable_conv2());
  if (in.has_se()) Convert(in.se(), out->mutable_se());
}

void Convert(const gen::Weights& in, pbvantal::Weights* out) {
  Check(in);
  if (in.has_input()) Convert(in.input(), out->mutable_input());
  for (const auto& residual : in.residual()) Convert(residual, out->add_residual());
  if (in.has_policy1()) Convert(in.policy1(), out->mutable_policy1());
  if (in.has_policy()) Convert(in.policy(), out->mutable_policy());
  if (in.has_ip_pol_w()) Convert(in.ip_pol_w(), out->mutable_ip_pol_w());
  if (in.has_ip_pol_b()) Convert(in.ip_pol_b(), out->mutable_ip_pol_b());
  if (in.has_value()) Convert(in.value(), out->mutable_value());
  if (in.has_ip1_val_w()) Convert(in.ip1_val_w(), out->mutable_ip1_val_w());
  if (in.has_ip1_val_b()) Convert(in.ip1_val_b(), out->mutable_ip1_val_b());
  if (in.has_ip2_val_w()) Convert(in.ip2_val_w(), out->mutable_ip2_val_w());
  if (in.has_ip2_val_b()) Convert(in.ip2_val_b(), out->mutable_ip2_val_b());
  if (in.has_mlh()) Convert(in.mlh(), out->mutable_mlh());
  if (in.has_ip1_mlh_w()) Convert(in.ip1_mlh_w(), out->mutable_ip1_mlh_w());
  if (in.has_ip1_mlh_b()) Convert(in.ip1_mlh_b(), out->mutable_ip1_mlh_b());
  if (in.has_ip2_mlh_w()) Convert(in.ip2_mlh_w(), out->mutable_ip2_mlh_w());
  if (in.has_ip2_mlh_b()) Convert(in.ip2_mlh_b(), out->mutable_ip2_mlh_b());
}

void Convert(const gen::NetworkFormat& in, pbvantal::NetworkFormat* out) {
  Check(in);
  using F = pbvantal::NetworkFormat;
  if (in.has_input()) out->set_input(static_cast<F::InputFormat>(in.input()));
  if (in.has_output()) out->set_output(static_cast<F::OutputFormat>(in.output()));
  if (in.has_network()) out->set_network(static_cast<F::NetworkStructure>(in.network()));
  if (in.has_policy()) out->set_policy(static_cast<F::PolicyFormat>(in.policy()));
  if (in.has_value()) out->set_value(static_cast<F::ValueFormat>(in.value()));
  if (in.has_mlh_format()) {
    out->set_mlh_format(static_cast<F::MovesLeftFormat>(in.mlh_format()));
  }
  RecoverEnum(in, 1, [&](int32_t v) { out->set_input(static_cast<F::InputFormat>(v)); });
  RecoverEnum(in, 2, [&](int32_t v) { out->set_output(static_cast<F::OutputFormat>(v)); });
  RecoverEnum(in, 3, [&](int32_t v) { out->set_network(static_cast<F::NetworkStructure>(v)); });
  RecoverEnum(in, 4, [&](int32_t v) { out->set_policy(static_cast<F::PolicyFormat>(v)); });
  RecoverEnum(in, 5, [&](int32_t v) { out->set_value(static_cast<F::ValueFormat>(v)); });
  RecoverEnum(in, 6, [&](int32_t v) { out->set_mlh_format(static_cast<F::MovesLeftFormat>(v)); });
}

void Convert(const gen::Net& in, pbvantal::Net* out) {
  Check(in);
  if (in.has_magic()) out->set_magic(in.magic());
  if (in.has_license()) out->set_license(in.license());
  if (in.has_min_version()) {
    const auto& v = in.min_version();
    Check(v);
    auto* o = out->mutable_min_version();
    if (v.has_major()) o->set_major(v.major());
    if (v.has_minor()) o->set_minor(v.minor());
    if (v.has_patch()) o->set_patch(v.patch());
  }
  if (in.has_format()) {
    const auto& f = in.format();
    Check(f);
    auto* o = out->mutable_format();
    using E = pbvantal::Format::Encoding;
    if (f.has_weights_encoding()) o->set_weights_encoding(static_cast<E>(f.weights_encoding()));
    RecoverEnum(f, 1, [&](int32_t v) { o->set_weights_encoding(static_cast<E>(v)); });
    if (f.has_network_format()) Convert(f.network_format(), o->mutable_network_format());
  }
  if (in.has_training_params()) {
    const auto& t = in.training_params();
    Check(t);
    auto* o = out->mutable_training_params();
    if (t.has_training_steps()) o->set_training_steps(t.training_steps());
    if (t.has_learning_rate()) o->set_learning_rate(t.learning_rate());
    if (t.has_mse_loss()) o->set_mse_loss(t.mse_loss());
    if (t.has_policy_loss()) o->set_policy_loss(t.policy_loss());
    if (t.has_accuracy()) o->set_accuracy(t.accuracy());
    if (t.has_zq4_params()) o->set_zq4_params(t.zq4_params());
  }
  if (in.has_weights()) Convert(in.weights(), out->mutable_weights());
}

}  // namespace

void ParseNetWithProtobuf(std::string_view bytes, pbvantal::Net& net) {
  net.Reset();
  if (bytes.size() > static_cast<size_t>(INT_MAX)) ParseError();
  gen::Net parsed;
  if (!parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) ParseError();
  Convert(parsed, &net);
}

}  // namespace vantal
