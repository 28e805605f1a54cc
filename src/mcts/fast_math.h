#pragma once

// The search's fast log2 and 2^x: two-term polynomials on the float's bits,
// so that no library logarithm or exponential runs per node or per prior.
//
// Every constant is given by its bits: the search's results are pinned to the
// bit (a fixed-node search is reproducible, and its golden output with it),
// and the code and its tests must use exactly these floats.

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace vantal {

// ln 2 and log2 e, each the float nearest to it.
inline constexpr float kLn2 = std::bit_cast<float>(0x3f317218u);
inline constexpr float kLog2E = std::bit_cast<float>(0x3fb8aa3bu);
static_assert(kLn2 == static_cast<float>(std::numbers::ln2));
static_assert(kLog2E == static_cast<float>(std::numbers::log2e));

// log2(1 + m) ~ (kLog2Linear - kLog2Quadratic * m) * m on 0 <= m < 1; the two
// differ by exactly 1, so the curve meets log2 at both ends of the octave.
inline constexpr float kLog2Linear = std::bit_cast<float>(0x3fac5becu);     // 1.3465552
inline constexpr float kLog2Quadratic = std::bit_cast<float>(0x3eb16fb0u);  // 0.34655523
static_assert(kLog2Linear - kLog2Quadratic == 1.0f);

// 2^f ~ (kExp2Quadratic * f + kExp2Linear) * f + 1 on 0 <= f < 1.
inline constexpr float kExp2Quadratic = std::bit_cast<float>(0x3eadf5d1u);  // 0.33976606
inline constexpr float kExp2Linear = std::bit_cast<float>(0x3f290517u);     // 0.66023391

// A float's fields: the mantissa's bits, and the bits of 1.0f (the exponent
// bias in place), which turn a mantissa into a float in [1, 2).
inline constexpr uint32_t kFloatMantissaBits = 0x007fffffu;
inline constexpr uint32_t kFloatOneBits = 0x3f800000u;
inline constexpr int kFloatMantissaWidth = 23;

// log2 of a positive normal float: its biased exponent less the bias, plus
// the polynomial of its mantissa. Within 0.008 of the library's log2.
inline float FastLog2(float x) {
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  const float e = static_cast<float>(bits >> kFloatMantissaWidth);
  const float m = std::bit_cast<float>((bits & kFloatMantissaBits) | kFloatOneBits) - 1.0f;
  const float t = kLog2Linear - m * kLog2Quadratic;
  return t * m - 127.0f + e;
}

// 2^x: the polynomial of x's fraction, with x's floor added to its exponent.
// Within 0.3% of the library's exp2 while the result is a normal float.
inline float FastExp2(float x) {
  const float floor = std::floor(x);
  const int32_t k = static_cast<int32_t>(floor);
  const float f = x - floor;
  const float w = (kExp2Quadratic * f + kExp2Linear) * f + 1.0f;
  // The exponent is added in unsigned arithmetic: the same bits as the
  // wrapped sum, with no overflow when x is far out of range (or not a number).
  return std::bit_cast<float>(std::bit_cast<uint32_t>(w) +
                              (static_cast<uint32_t>(k) << kFloatMantissaWidth));
}

}  // namespace vantal
