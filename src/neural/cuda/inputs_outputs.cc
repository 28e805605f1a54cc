/*
 * Carries one batch from pushed positions to readable results through a pooled buffer set. A
 * computation acquires a set when built, fills its input arrays position by position, hands it to
 * the runner, reads the outputs from its host arrays and gives the set back when destroyed.
 * Positions must be pushed before Evaluate, and their values read after it.
 */
#include "neural/cuda/inputs_outputs.h"

#include <string>

#include "utils/exception.h"

namespace vantal::cudnn_backend {

InputsOutputs::InputsOutputs(int batch, bool has_wdl, bool has_moves_left)
    : max_batch(batch),
      input_masks(static_cast<size_t>(batch) * kInputPlanes, cudaHostAllocMapped),
      input_values(static_cast<size_t>(batch) * kInputPlanes, cudaHostAllocMapped),
      policy_host(static_cast<size_t>(batch) * kPolicyOutputs, cudaHostAllocDefault),
      policy_dev(static_cast<size_t>(batch) * kPolicyOutputs),
      value(static_cast<size_t>(batch) * (has_wdl ? 3 : 1), cudaHostAllocMapped) {
  // Without the head the array keeps its default construction, and Outputs passes has_moves_left_
  // along with it.
  if (has_moves_left) moves_left = PinnedArray<float>(batch, cudaHostAllocMapped);
}

std::unique_ptr<InputsOutputs> InputsOutputsPool::Acquire() {
  std::lock_guard lock(mutex_);
  // A reused set is not cleared: its arrays keep the previous batch until new inputs and results
  // overwrite them.
  if (free_.empty()) return std::make_unique<InputsOutputs>(max_batch_, has_wdl_, has_moves_left_);
  std::unique_ptr<InputsOutputs> front = std::move(free_.front());
  free_.pop_front();
  return front;
}

void InputsOutputsPool::Return(std::unique_ptr<InputsOutputs> buffers) {
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(buffers));
}

size_t InputsOutputsPool::size() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

GpuNetworkComputation::GpuNetworkComputation(ForwardRunner& runner, InputsOutputsPool& pool,
                                             bool has_wdl, bool has_moves_left)
    : runner_(runner),
      pool_(pool),
      buffers_(pool.Acquire()),
      has_wdl_(has_wdl),
      has_moves_left_(has_moves_left) {}

GpuNetworkComputation::~GpuNetworkComputation() { pool_.Return(std::move(buffers_)); }

void GpuNetworkComputation::PushInput(EncodedPlanes&& input) {
  // With a max_batch of 2, the third push throws here, before anything is written or counted.
  if (input_count_ >= buffers_->max_batch) {
    throw Exception("Too many positions in one batch: the backend's max_batch is " +
                    std::to_string(buffers_->max_batch) + ".");
  }
  // The position at index 2 starts at slot 224 in both arrays, so masks and values stay paired
  // plane by plane.
  uint64_t* masks = buffers_->input_masks.host() + input_count_ * kInputPlanes;
  float* values = buffers_->input_values.host() + input_count_ * kInputPlanes;
  for (int k = 0; k < kInputPlanes; ++k) {
    masks[k] = input[k].mask;
    values[k] = input[k].value;
  }
  ++input_count_;
}

void GpuNetworkComputation::Evaluate() {
  if (input_count_ == 0) return;
  runner_.RunForward(*buffers_, input_count_);
}

BatchOutputs GpuNetworkComputation::Outputs() const {
  const InputsOutputs& io = *buffers_;
  // The sizes are those of the full capacity, not of input_count_, so samples beyond the pushed
  // positions hold no result of this batch.
  return {{io.value.host(), io.value.size()},
          {io.policy_host.host(), io.policy_host.size()},
          {io.moves_left.host(), io.moves_left.size()},
          has_wdl_,
          has_moves_left_};
}

float GpuNetworkComputation::QValue(int sample) const { return Outputs().Q(sample); }
float GpuNetworkComputation::DValue(int sample) const { return Outputs().D(sample); }
float GpuNetworkComputation::PValue(int sample, int move_index) const {
  return Outputs().P(sample, move_index);
}
float GpuNetworkComputation::MValue(int sample) const { return Outputs().M(sample); }

}  // namespace vantal::cudnn_backend
