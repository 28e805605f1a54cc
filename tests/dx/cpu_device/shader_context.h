#pragma once

// How the C++ forms of the shaders reach their buffers: u0-u7 as raw views
// (root descriptors: an address, read and written as 32- or 64-bit words),
// u8-u15 as typed views (descriptor tables: R16 or R32 float formats, one or
// four components, converted on load and store with round-to-nearest-even).
// An access outside its buffer reads 0 and writes nothing, as a typed UAV
// does, and is reported to the journal. Each view records whether it was
// read or written, for the hazard checker.

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "cpu_device/journal.h"

namespace vantal::dx_cpu {

class CpuResource;

struct float4 {
  float x = 0, y = 0, z = 0, w = 0;
  float& operator[](int i) { return (&x)[i]; }
  float operator[](int i) const { return (&x)[i]; }
};

struct ViewAccess {
  CpuResource* resource = nullptr;
  bool read = false;
  bool written = false;
};

// The processor's F16C conversions: exact, and round-to-nearest-even.
inline float HalfBitsToFloat(uint16_t half) { return _cvtsh_ss(half); }
inline uint16_t FloatToHalfBits(float value) { return _cvtss_sh(value, _MM_FROUND_TO_NEAREST_INT); }

// A structured or raw buffer through a root UAV descriptor.
class RawView {
 public:
  RawView() = default;
  RawView(uint8_t* base, uint64_t bytes, ViewAccess* access, Journal* journal, std::string name)
      : base_(base), bytes_(bytes), access_(access), journal_(journal), name_(std::move(name)) {}

  template <class T>
  T Load(uint64_t index) const {
    T value{};
    if (!Check(index, sizeof(T), "read")) return value;
    access_->read = true;
    std::memcpy(&value, base_ + index * sizeof(T), sizeof(T));
    return value;
  }
  template <class T>
  void Store(uint64_t index, T value) const {
    if (!Check(index, sizeof(T), "write")) return;
    access_->written = true;
    std::memcpy(base_ + index * sizeof(T), &value, sizeof(T));
  }

 private:
  bool Check(uint64_t index, uint64_t size, const char* what) const;

  uint8_t* base_ = nullptr;
  uint64_t bytes_ = 0;
  ViewAccess* access_ = nullptr;
  Journal* journal_ = nullptr;
  std::string name_;
};

// A typed buffer view: `components` 1 or 4, halves or floats.
class TypedView {
 public:
  TypedView() = default;
  TypedView(uint8_t* base, uint64_t elements, int components, bool half, ViewAccess* access,
            Journal* journal, std::string name)
      : base_(base),
        elements_(elements),
        components_(components),
        half_(half),
        access_(access),
        journal_(journal),
        name_(std::move(name)) {}

  float Load(uint64_t index) const {
    if (!Check(index, 1, "read")) return 0.0f;
    access_->read = true;
    return Get(index);
  }
  void Store(uint64_t index, float value) const {
    if (!Check(index, 1, "write")) return;
    access_->written = true;
    Set(index, value);
  }
  float4 Load4(uint64_t index) const {
    float4 out;
    if (!Check(index, 4, "read")) return out;
    access_->read = true;
    for (int i = 0; i < 4; ++i) out[i] = Get(4 * index + i);
    return out;
  }
  void Store4(uint64_t index, const float4& value) const {
    if (!Check(index, 4, "write")) return;
    access_->written = true;
    for (int i = 0; i < 4; ++i) Set(4 * index + i, value[i]);
  }
  int components() const { return components_; }
  bool half() const { return half_; }
  uint64_t elements() const { return elements_; }

 private:
  bool Check(uint64_t index, int components, const char* what) const {
    if (base_ && components == components_ && index < elements_) [[likely]]
      return true;
    Report(index, components, what);
    return false;
  }
  void Report(uint64_t index, int components, const char* what) const;
  float Get(uint64_t scalar) const {
    if (half_) {
      uint16_t bits;
      std::memcpy(&bits, base_ + 2 * scalar, 2);
      return HalfBitsToFloat(bits);
    }
    float value;
    std::memcpy(&value, base_ + 4 * scalar, 4);
    return value;
  }
  void Set(uint64_t scalar, float value) const {
    if (half_) {
      const uint16_t bits = FloatToHalfBits(value);
      std::memcpy(base_ + 2 * scalar, &bits, 2);
    } else {
      std::memcpy(base_ + 4 * scalar, &value, 4);
    }
  }

  uint8_t* base_ = nullptr;
  uint64_t elements_ = 0;
  int components_ = 1;
  bool half_ = false;
  ViewAccess* access_ = nullptr;
  Journal* journal_ = nullptr;
  std::string name_;
};

// The bindings of one dispatch as one group sees them.
class ShaderContext {
 public:
  virtual ~ShaderContext() = default;
  virtual const RawView& Raw(int reg) const = 0;      // u0-u7
  virtual const TypedView& Typed(int reg) const = 0;  // u8-u15
  virtual uint32_t Constant(int word) const = 0;      // b0
  // Reports a fault of the shader's own (a shared array too small).
  virtual void Fault(const std::string& text) const = 0;
};

struct GroupId {
  uint32_t x, y, z;
};

// One shader's C++ form: runs one thread group.
using ShaderFunction = void (*)(const ShaderContext& context, GroupId group, int threads);

// The C++ form of the entry point with that thread count; null when there
// is none.
ShaderFunction FindShader(const std::string& entry, int threads);

}  // namespace vantal::dx_cpu
