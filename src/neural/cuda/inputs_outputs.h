#pragma once

// The per-computation host and device buffers of the GPU networks, their
// pool, and the computation object both GPU networks hand out.
//
// Position i owns slots i * 112 .. i * 112 + 111 of the two input arrays,
// the 1858 floats from i * 1858 of the policy arrays and the 3 floats from
// i * 3 (WDL) or the float i of the value array. Every host array is float,
// whatever the network's element type.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "neural/cuda/cuda_common.h"
#include "neural/network.h"
#include "neural/shared/outputs.h"

namespace vantal::cudnn_backend {

// The largest max_batch a GPU network accepts: every count a kernel
// receives stays a 32-bit integer.
inline constexpr int kMaxBatchLimit = 16384;

// Allocated on the device current at construction. Inputs, value and moves
// left are mapped page-locked memory that kernels read and write in place;
// only the policy goes through device memory and one copy per batch.
struct InputsOutputs {
  InputsOutputs(int max_batch, bool has_wdl, bool has_moves_left);

  const int max_batch;
  PinnedArray<uint64_t> input_masks;  // mapped; max_batch x 112
  PinnedArray<float> input_values;    // mapped; max_batch x 112
  PinnedArray<float> policy_host;     // not mapped; max_batch x 1858
  DeviceArray<float> policy_dev;      // max_batch x 1858
  PinnedArray<float> value;           // mapped; max_batch x 3 (WDL) or x 1
  PinnedArray<float> moves_left;      // mapped; max_batch, only with a moves-left head
};

// Buffer sets not in use by a computation, oldest returned first. Thread-safe.
class InputsOutputsPool {
 public:
  InputsOutputsPool(int max_batch, bool has_wdl, bool has_moves_left)
      : max_batch_(max_batch), has_wdl_(has_wdl), has_moves_left_(has_moves_left) {}

  // The front entry, or a new one (allocated while the lock is held) when
  // the pool is empty. Throws Exception when allocating fails.
  std::unique_ptr<InputsOutputs> Acquire();
  void Return(std::unique_ptr<InputsOutputs> buffers);
  size_t size() const;

 private:
  const int max_batch_;
  const bool has_wdl_;
  const bool has_moves_left_;
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<InputsOutputs>> free_;
};

// What a GPU network does for one batch: evaluates the first `batch`
// positions of `buffers` and returns when every result is in their host
// arrays. Throws Exception on device errors.
class ForwardRunner {
 public:
  virtual void RunForward(InputsOutputs& buffers, int batch) = 0;

 protected:
  ~ForwardRunner() = default;
};

// One batch of a GPU network, which must outlive it. Holds one buffer set
// from the pool from construction to destruction.
class GpuNetworkComputation final : public NetworkComputation {
 public:
  GpuNetworkComputation(ForwardRunner& runner, InputsOutputsPool& pool, bool has_wdl,
                        bool has_moves_left);
  ~GpuNetworkComputation() override;

  // Throws Exception when the buffers already hold max_batch positions.
  void PushInput(EncodedPlanes&& input) override;
  // Nothing to do, and no device work, without positions.
  void Evaluate() override;
  int InputCount() const override { return input_count_; }
  float QValue(int sample) const override;
  float DValue(int sample) const override;
  float PValue(int sample, int move_index) const override;
  float MValue(int sample) const override;

 private:
  BatchOutputs Outputs() const;

  ForwardRunner& runner_;
  InputsOutputsPool& pool_;
  std::unique_ptr<InputsOutputs> buffers_;
  int input_count_ = 0;
  const bool has_wdl_;
  const bool has_moves_left_;
};

}  // namespace vantal::cudnn_backend
