#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "neural/factory.h"
#include "neural/network.h"

namespace vantal {

// The `random` backend (registry priority 0): answers computed from a 64-bit
// hash of each position's input planes and the `seed` option, without any
// network. Same planes and seed, same answers. The weights are not read.
//
// Backend options, each optional:
//   delay       int, ms each Evaluate sleeps (<= 0: none)
//   seed        int, mixed into every hash
//   uniform     bool: Q 0, D 0, P 1.0, M 0 for every input
//   input_mode  int, the input format reported; one the encoder knows, else
//               Exception "Unsupported input plane encoding <n>". Read only
//               with `input_mode_option` (the registered backend: unless the
//               program's NetworkProfile leaves it out); without it the
//               format is 1 and a given input_mode is an unknown option.
//
// Values of a sample with hash h: Q = (h mod 200000 - 100000) / 100000 in
// [-1, 0.99999]; D in [0, 1 - |Q|); P(k) = (hash of h, k mod 10000) * 0.0003,
// not normalised; M = 0.
std::unique_ptr<Network> CreateRandomBackend(
    const std::shared_ptr<const NetworkDescription>& network, const OptionsDict& options,
    bool input_mode_option = true);

// The hash of one input that every value of the `random` backend derives from.
uint64_t RandomBackendInputHash(const EncodedPlanes& planes, int seed);
// The same hash of every input: out[i] = RandomBackendInputHash(planes[i],
// seed), several inputs side by side. The spans have one length.
void RandomBackendInputHashes(std::span<const EncodedPlanes> planes, int seed,
                              std::span<uint64_t> out);

}  // namespace vantal
