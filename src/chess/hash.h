#pragma once

// The 64-bit hash of a list of 64-bit words. Keys of the evaluation cache and
// the values of the random and record/replay backends are built on it, so the
// constants are fixed: changing them changes every stored key.

#include <cstdint>
#include <initializer_list>
#include <span>

namespace vantal {

// The one-word combine step: mixes word x into hash h.
constexpr std::uint64_t HashCombine(std::uint64_t h, std::uint64_t x) {
  return h ^ ((h >> 2) + (h << 6) + (x >> 31) * 0x7acec0050bf82f43ULL + x * 0xfad0d7f2fbb059f1ULL +
              0xd2880490db6b617fULL);
}

// Combine steps over the words in order, starting from 0 (the empty list is 0).
constexpr std::uint64_t HashWordList(std::span<const std::uint64_t> words) {
  std::uint64_t h = 0;
  for (const std::uint64_t x : words) h = HashCombine(h, x);
  return h;
}
constexpr std::uint64_t HashWordList(std::initializer_list<std::uint64_t> words) {
  return HashWordList(std::span<const std::uint64_t>(words.begin(), words.size()));
}

}  // namespace vantal
