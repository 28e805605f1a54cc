#pragma once

// Vectors of channels for the CPU backend's kernels, in GCC's generic vector
// types: each multiversioned kernel (ZQ4_CLONES_V3, utils/cpu_features.h)
// compiles them to the registers of its level (two SSE registers per eight
// floats on the baseline, one AVX2 register). Float16 is a pair of them, so
// a kernel that stores one writes a whole 64-byte cache line at once (the
// transforms are bound by their scattered stores); a native 64-byte vector
// type would do the same, but GCC turns its comparisons into per-element
// code on an AVX2 target. Everything here is always inlined, so it is
// compiled into each kernel's clones and no vector crosses a call (hence no
// psABI concern).

#include <cstring>

#pragma GCC diagnostic ignored "-Wpsabi"

namespace vantal::blas::simd {

typedef float Float8 __attribute__((vector_size(32)));

#define ZQ4_SIMD_INLINE inline __attribute__((always_inline))

struct Float16 {
  Float8 lo, hi;
};
ZQ4_SIMD_INLINE Float16 operator+(Float16 a, Float16 b) { return {a.lo + b.lo, a.hi + b.hi}; }
ZQ4_SIMD_INLINE Float16 operator-(Float16 a, Float16 b) { return {a.lo - b.lo, a.hi - b.hi}; }
ZQ4_SIMD_INLINE Float16 operator*(Float16 a, Float16 b) { return {a.lo * b.lo, a.hi * b.hi}; }
ZQ4_SIMD_INLINE Float16 operator*(Float16 a, float b) { return {a.lo * b, a.hi * b}; }
ZQ4_SIMD_INLINE Float16& operator+=(Float16& a, Float16 b) { return a = a + b; }

// For the generic lambdas handed to ForChannels: `[&]<class V>(size_t c)
// ZQ4_SIMD_LAMBDA { ... }`.
#define ZQ4_SIMD_LAMBDA __attribute__((always_inline))

template <class V>
ZQ4_SIMD_INLINE V Load(const float* p) {
  if constexpr (sizeof(V) == sizeof(Float16)) {
    return {Load<Float8>(p), Load<Float8>(p + 8)};
  } else {
    V v;
    std::memcpy(&v, p, sizeof(V));
    return v;
  }
}

template <class V>
ZQ4_SIMD_INLINE void Store(float* p, V v) {
  if constexpr (sizeof(V) == sizeof(Float16)) {
    Store(p, v.lo);
    Store(p + 8, v.hi);
  } else {
    std::memcpy(p, &v, sizeof(V));
  }
}

template <class V>
ZQ4_SIMD_INLINE V Splat(float x) {
  if constexpr (sizeof(V) == sizeof(float)) {
    return x;
  } else if constexpr (sizeof(V) == sizeof(Float16)) {
    return {Float8{} + x, Float8{} + x};
  } else {
    return V{} + x;
  }
}

// v when v > 0, else 0 (NaN gives 0).
template <class V>
ZQ4_SIMD_INLINE V Relu(V v) {
  if constexpr (sizeof(V) == sizeof(float)) {
    return v > 0.0f ? v : 0.0f;
  } else if constexpr (sizeof(V) == sizeof(Float16)) {
    return {Relu(v.lo), Relu(v.hi)};
  } else {
    // A mask and an and: GCC turns a vector ?: on vectors wider than the
    // target's registers into per-element code.
    const V zero{};
    const auto positive = v > zero;  // all ones where v > 0 (never for NaN)
    return reinterpret_cast<V>(reinterpret_cast<decltype(positive)>(v) & positive);
  }
}

// Calls body.template operator()<V>(c) over [0, n) in steps of 16, then 8,
// then 1 channel(s), V being the vector type of the step.
template <class Body>
ZQ4_SIMD_INLINE void ForChannels(size_t n, Body&& body) {
  size_t c = 0;
  for (; c + 16 <= n; c += 16) body.template operator()<Float16>(c);
  for (; c + 8 <= n; c += 8) body.template operator()<Float8>(c);
  for (; c < n; ++c) body.template operator()<float>(c);
}

}  // namespace vantal::blas::simd
