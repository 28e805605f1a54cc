#include "neural/net_checks.h"

#include <cmath>
#include <string>
#include <type_traits>
#include <utility>

#include "neural/float_weights.h"
#include "neural/net_schema.h"
#include "neural/proto_message.h"
#include "utils/exception.h"
#include "utils/text.h"

namespace vantal {
namespace {

// --- Entry counts on the wire ------------------------------------------------

struct EntryCounts {
  uint64_t residual_blocks = 0;
  uint64_t unknown_fields = 0;
};

// Thrown inside the walk to end it at once; becomes an Exception outside, so
// that it is not mistaken for the reader's own errors, which end it quietly.
struct CountExceeded {
  std::string message;
};

// Reads the fields of one message class without keeping any: descends into
// the sub-messages the schema defines and counts residual entries and the
// fields the library would keep as unknown (undefined numbers, defined
// numbers with another wire type, enumeration values).
template <typename Message>
class EntryScan final : public ProtoMessage {
 public:
  explicit EntryScan(EntryCounts* counts) : counts_(counts) {}
  void Reset() override {}

 protected:
  void OnVarint(uint32_t field, uint64_t value) override;
  void OnFixed64(uint32_t /*field*/, uint64_t /*value*/) override { CountUnknown(); }
  void OnFixed32(uint32_t field, uint32_t value) override;
  void OnLengthDelimited(uint32_t field, std::string_view bytes) override;

 private:
  using Self = Message;

  template <typename Sub>
  void Scan(std::string_view bytes) {
    EntryScan<std::remove_cvref_t<Sub>>(counts_).MergeFromWire(bytes);
  }
  void CountResidual() {
    if (++counts_->residual_blocks > kMaxResidualBlocks) {
      throw CountExceeded{"Invalid weight file: more than " + std::to_string(kMaxResidualBlocks) +
                          " residual blocks, the most a network may have."};
    }
  }
  void CountUnknown() {
    if (++counts_->unknown_fields > kMaxUnknownFields) {
      throw CountExceeded{"Invalid weight file: more than " + std::to_string(kMaxUnknownFields) +
                          " fields that the weights format does not define."};
    }
  }

  EntryCounts* counts_;
};

// One case per field that the handler's wire type carries, by kind
// (net_schema.h); every other field number is counted as unknown. An
// enumeration value is counted too: the library keeps the values its schema
// does not name as unknown fields, and which those are is not looked at here.
#define ZQ4_SCAN_VARINT_UINT32(type, name, number) \
  case number:                                     \
    return;
#define ZQ4_SCAN_VARINT_ENUM(type, name, number)
#define ZQ4_SCAN_VARINT_FLOAT(type, name, number)
#define ZQ4_SCAN_VARINT_FIXED32(type, name, number)
#define ZQ4_SCAN_VARINT_BYTES(type, name, number)
#define ZQ4_SCAN_VARINT_MESSAGE(type, name, number)
#define ZQ4_SCAN_VARINT_REPEATED(type, name, number)

#define ZQ4_SCAN_FIXED32_UINT32(type, name, number)
#define ZQ4_SCAN_FIXED32_ENUM(type, name, number)
#define ZQ4_SCAN_FIXED32_FLOAT(type, name, number) \
  case number:                                     \
    return;
#define ZQ4_SCAN_FIXED32_FIXED32(type, name, number) \
  case number:                                       \
    return;
#define ZQ4_SCAN_FIXED32_BYTES(type, name, number)
#define ZQ4_SCAN_FIXED32_MESSAGE(type, name, number)
#define ZQ4_SCAN_FIXED32_REPEATED(type, name, number)

#define ZQ4_SCAN_LENGTH_UINT32(type, name, number)
#define ZQ4_SCAN_LENGTH_ENUM(type, name, number)
#define ZQ4_SCAN_LENGTH_FLOAT(type, name, number)
#define ZQ4_SCAN_LENGTH_FIXED32(type, name, number)
#define ZQ4_SCAN_LENGTH_BYTES(type, name, number) \
  case number:                                    \
    return;
#define ZQ4_SCAN_LENGTH_MESSAGE(type, name, number)            \
  case number:                                                 \
    Scan<decltype(std::declval<const Self&>().name())>(bytes); \
    return;
#define ZQ4_SCAN_LENGTH_REPEATED(type, name, number)                    \
  case number:                                                          \
    CountResidual();                                                    \
    Scan<decltype(std::declval<const Self&>().name(size_t{0}))>(bytes); \
    return;

#define ZQ4_SCAN_VARINT(kind, type, name, number) ZQ4_SCAN_VARINT_##kind(type, name, number)
#define ZQ4_SCAN_FIXED32(kind, type, name, number) ZQ4_SCAN_FIXED32_##kind(type, name, number)
#define ZQ4_SCAN_LENGTH(kind, type, name, number) ZQ4_SCAN_LENGTH_##kind(type, name, number)

// Each message after the ones it holds (ZQ4_PB_MESSAGES' order), so that a
// handler is specialised before any other handler's body uses it.
#define ZQ4_DEFINE_SCAN(Class, FIELDS)                                                         \
  template <>                                                                                  \
  void EntryScan<pbvantal::Class>::OnVarint(uint32_t field, uint64_t /*value*/) {              \
    switch (field) { FIELDS(ZQ4_SCAN_VARINT) }                                                 \
    CountUnknown();                                                                            \
  }                                                                                            \
  template <>                                                                                  \
  void EntryScan<pbvantal::Class>::OnFixed32(uint32_t field, uint32_t /*value*/) {             \
    switch (field) { FIELDS(ZQ4_SCAN_FIXED32) }                                                \
    CountUnknown();                                                                            \
  }                                                                                            \
  template <>                                                                                  \
  void EntryScan<pbvantal::Class>::OnLengthDelimited(uint32_t field, std::string_view bytes) { \
    static_cast<void>(bytes);                                                                  \
    switch (field) { FIELDS(ZQ4_SCAN_LENGTH) }                                                 \
    CountUnknown();                                                                            \
  }

ZQ4_PB_MESSAGES(ZQ4_DEFINE_SCAN)

// --- Layer ranges and lengths ---------------------------------------------------

// Where a layer sits in the weights: a chain of field names from the top,
// formatted only when a layer is refused.
struct LayerPath {
  const LayerPath* parent;  // nullptr: the weights message itself
  const char* field;
  int index;  // entry of a repeated field, or -1
};

std::string NameOf(const LayerPath& path) {
  if (path.parent == nullptr) return "";
  std::string name = NameOf(*path.parent);
  if (!name.empty()) name += ".";
  name += path.field;
  if (path.index >= 0) {
    name += '[';
    name += std::to_string(path.index);
    name += ']';
  }
  return name;
}

std::string Number(float value) { return FormatNumber("%g", value); }

void CheckLayer(const pbvantal::Weights::Layer& layer, const LayerPath& path) {
  const size_t bytes = layer.params().size();
  if (bytes % 2 != 0) {
    throw Exception("Invalid weight file: layer " + NameOf(path) +
                    " has an odd number of params bytes (" + std::to_string(bytes) +
                    "); its values are 16 bits each.");
  }
  const float min = layer.min_val();
  const float max = layer.max_val();
  const std::string range = Number(min) + " .. " + Number(max);
  if (!std::isfinite(min) || !std::isfinite(max)) {
    throw Exception("Invalid weight file: layer " + NameOf(path) + " has the range " + range +
                    ", which is not finite.");
  }
  if (max < min) {
    throw Exception("Invalid weight file: layer " + NameOf(path) + " has the range " + range +
                    ", whose maximum is below its minimum.");
  }
  // The largest value decodes exactly as the layer's values do.
  const Uint16LayerView view(layer);
  const unsigned char top[2] = {0xff, 0xff};
  if (!std::isfinite(view.range) || !std::isfinite(DecodeUint16Layer(top, 1, min, view.range)[0])) {
    throw Exception("Invalid weight file: layer " + NameOf(path) + " has the range " + range +
                    ", too wide for its values to be float numbers.");
  }
}

void Visit(const pbvantal::Weights::Layer& layer, const LayerPath& path) {
  CheckLayer(layer, path);
}

// Every Layer field of a message, in field order.
#define ZQ4_VISIT_UINT32(type, name, number)
#define ZQ4_VISIT_ENUM(type, name, number)
#define ZQ4_VISIT_FLOAT(type, name, number)
#define ZQ4_VISIT_FIXED32(type, name, number)
#define ZQ4_VISIT_BYTES(type, name, number)
#define ZQ4_VISIT_MESSAGE(type, name, number) Visit(message.name(), LayerPath{&path, #name, -1});
#define ZQ4_VISIT_REPEATED(type, name, number)                            \
  for (size_t i = 0; i < message.name().size(); ++i) {                    \
    Visit(message.name(i), LayerPath{&path, #name, static_cast<int>(i)}); \
  }
#define ZQ4_VISIT(kind, type, name, number) ZQ4_VISIT_##kind(type, name, number)

#define ZQ4_DEFINE_VISIT(Class, FIELDS) \
  void Visit(const pbvantal::Class& message, const LayerPath& path) { FIELDS(ZQ4_VISIT) }

ZQ4_DEFINE_VISIT(Weights::ConvBlock, ZQ4_PB_CONV_BLOCK_FIELDS)
ZQ4_DEFINE_VISIT(Weights::SEunit, ZQ4_PB_SE_UNIT_FIELDS)
ZQ4_DEFINE_VISIT(Weights::Residual, ZQ4_PB_RESIDUAL_FIELDS)
ZQ4_DEFINE_VISIT(Weights, ZQ4_PB_WEIGHTS_FIELDS)

}  // namespace

void CheckNetEntryCounts(std::string_view bytes) {
  EntryCounts counts;
  try {
    EntryScan<pbvantal::Net>(&counts).MergeFromWire(bytes);
  } catch (const CountExceeded& exceeded) {
    throw Exception(exceeded.message);
  } catch (const Exception&) {
    // Malformed bytes: the parser that follows reports them in its own words.
  }
}

void CheckNetLayers(const pbvantal::Net& net) {
  const LayerPath top{nullptr, "", -1};
  Visit(net.weights(), top);
}

}  // namespace vantal
