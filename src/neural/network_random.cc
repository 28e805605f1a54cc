/*
 * Produces repeatable pseudo-random evaluations from a hash of the input planes, with no network
 * behind them. PushInput collects positions and hashes them in groups of four, and Evaluate hashes
 * the remainder before the optional sleep. The read accessors derive their values from the stored
 * hash, so reading a sample twice or in another order changes nothing. Grouping affects speed
 * only: the batch and the single hash function chain the same steps from the same start.
 */
#include "neural/network_random.h"

#include <array>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "chess/hash.h"
#include "neural/encoder.h"
#include "utils/optionsdict.h"

namespace vantal {
namespace {

uint64_t FloatBits(float value) {
  uint32_t bits;
  // Copies the representation without breaking the aliasing rules: 1.0f gives 0x3F800000. Values
  // that compare equal but differ in bits, such as 0.0f and -0.0f, enter the hash as different
  // words.
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

// One step of the input hash: plane {mask, value} mixed into h.
uint64_t HashPlane(uint64_t h, const EncodedPlane& plane) {
  const uint64_t a = HashWordList({h, plane.mask});
  return HashWordList({a, FloatBits(plane.value)});
}

// The input hashes of kLanes positions at once: each hash is a chain of 224
// dependent steps, so hashing several side by side lets the processor
// overlap their multiplications.
template <int kLanes>
void HashLanes(const EncodedPlanes* planes, uint64_t start, uint64_t* out) {
  uint64_t h[kLanes];
  for (int lane = 0; lane < kLanes; ++lane) h[lane] = start;
  // Planes form the outer loop so that neighbouring steps belong to different lanes and need not
  // wait for each other. Swapping the loops would give the same hashes but lose the overlap.
  for (int k = 0; k < kInputPlanes; ++k) {
    for (int lane = 0; lane < kLanes; ++lane) h[lane] = HashPlane(h[lane], planes[lane][k]);
  }
  for (int lane = 0; lane < kLanes; ++lane) out[lane] = h[lane];
}

class RandomNetworkComputation final : public NetworkComputation {
 public:
  RandomNetworkComputation(int delay, int seed, bool uniform)
      : delay_(delay), seed_(seed), uniform_(uniform) {}

  // The planes wait in a small buffer and are hashed a group at a time.
  void PushInput(EncodedPlanes&& input) override {
    pending_[pending_count_++] = input;
    // Emptying the buffer as soon as it is full keeps the index above in range.
    if (pending_count_ == kGroup) HashPending();
  }

  void Evaluate() override {
    // Of six inputs, the fourth push hashed four and the last two are hashed here. The accessors
    // index hashes_, so they need this call first.
    HashPending();
    if (delay_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_));
  }

  int InputCount() const override { return static_cast<int>(hashes_.size()) + pending_count_; }

  float QValue(int sample) const override {
    assert(sample >= 0 && sample < static_cast<int>(hashes_.size()));
    if (uniform_) return 0.0f;
    // The remainder is 0 .. 199999: 150000 gives 0.5, and 0 gives -1.
    const int32_t r = static_cast<int32_t>(hashes_[sample] % 200000);
    return static_cast<float>((r - 100000) / 100000.0);
  }

  float DValue(int sample) const override {
    assert(sample >= 0 && sample < static_cast<int>(hashes_.size()));
    if (uniform_) return 0.0f;
    const float q = QValue(sample);
    // t is 0 .. 9999 and picks a share of the room Q leaves below 1: with Q = 0.5 and t = 5000, D
    // is 0.25.
    const float t = static_cast<float>(HashWordList({hashes_[sample], 1234}) % 10000);
    const float m = 1.0f - static_cast<float>(std::fabs(static_cast<double>(q)));
    return static_cast<float>((t * m) / 10000.0);
  }

  float PValue(int sample, int move_index) const override {
    assert(sample >= 0 && sample < static_cast<int>(hashes_.size()));
    if (uniform_) return 1.0f;
    // Going through uint32_t keeps a negative index from being sign-extended: -1 enters the hash
    // as 4294967295.
    const uint64_t k = static_cast<uint32_t>(move_index);
    const uint64_t t = HashWordList({hashes_[sample], k}) % 10000;
    return static_cast<float>(t) * 0.0003f;
  }

  float MValue(int) const override { return 0.0f; }

 private:
  static constexpr int kGroup = 4;

  void HashPending() {
    const size_t first = hashes_.size();
    hashes_.resize(first + pending_count_);
    // The output span is taken after the resize, which may move the storage. With nothing pending
    // both spans are empty and nothing changes.
    RandomBackendInputHashes(std::span<const EncodedPlanes>(pending_.data(), pending_count_), seed_,
                             std::span<uint64_t>(hashes_).subspan(first));
    pending_count_ = 0;
  }

  std::vector<uint64_t> hashes_;               // of the inputs hashed so far, in push order
  std::array<EncodedPlanes, kGroup> pending_;  // inputs not hashed yet
  int pending_count_ = 0;
  const int delay_;
  const int seed_;
  const bool uniform_;
};

class RandomNetwork final : public Network {
 public:
  RandomNetwork(const OptionsDict& options, bool input_mode_option)
      : delay_(options.GetIntOr("delay", 0)),
        seed_(options.GetIntOr("seed", 0)),
        uniform_(options.GetBoolOr("uniform", false)) {
    capabilities_.input_format = input_mode_option
                                     ? options.GetIntOr("input_mode", kInputClassical112Plane)
                                     : kInputClassical112Plane;
    capabilities_.mlh_format = 0;
    // Refused here, on the loading thread, rather than by the first encode.
    RequireSupportedInputFormat(capabilities_.input_format);
  }

  const BackendCapabilities& Capabilities() const override { return capabilities_; }

  std::unique_ptr<NetworkComputation> CreateComputation() override {
    return std::make_unique<RandomNetworkComputation>(delay_, seed_, uniform_);
  }

 private:
  const int delay_;
  const int seed_;
  const bool uniform_;
  BackendCapabilities capabilities_;
};

// The programs whose profile says so have no input_mode option.
const BackendRegistration kRandomRegistration(
    "random",
    [](const std::shared_ptr<const NetworkDescription>& network, const OptionsDict& options) {
      // The profile is looked up each time a backend is created, not when it is registered.
      return CreateRandomBackend(network, options,
                                 BackendFactory::Instance().profile().random_backend_input_mode);
    },
    0);

}  // namespace

uint64_t RandomBackendInputHash(const EncodedPlanes& planes, int seed) {
  // Sign-extends the seed, so -1 starts the chain at 0xFFFFFFFFFFFFFFFF. The batch version must
  // use the same start.
  uint64_t h = static_cast<uint64_t>(static_cast<int64_t>(seed));
  for (const auto& plane : planes) h = HashPlane(h, plane);
  return h;
}

void RandomBackendInputHashes(std::span<const EncodedPlanes> planes, int seed,
                              std::span<uint64_t> out) {
  assert(out.size() == planes.size());
  const uint64_t start = static_cast<uint64_t>(static_cast<int64_t>(seed));
  size_t i = 0;
  for (; i + 4 <= planes.size(); i += 4) HashLanes<4>(&planes[i], start, &out[i]);
  // The lane count is a template argument, so each remainder needs a call of its own. Seven inputs
  // make one group of four and then case 3.
  switch (planes.size() - i) {
    case 3:
      HashLanes<3>(&planes[i], start, &out[i]);
      break;
    case 2:
      HashLanes<2>(&planes[i], start, &out[i]);
      break;
    case 1:
      HashLanes<1>(&planes[i], start, &out[i]);
      break;
    default:
      break;
  }
}

std::unique_ptr<Network> CreateRandomBackend(const std::shared_ptr<const NetworkDescription>&,
                                             const OptionsDict& options, bool input_mode_option) {
  return std::make_unique<RandomNetwork>(options, input_mode_option);
}

}  // namespace vantal
