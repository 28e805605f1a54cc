#pragma once

// The OpenCL backend: a network evaluated on an OpenCL device in single
// precision, with the program compiled at run time (opencl.h), a tuned
// batched matrix product (opencltuner.h) and pooled execution states
// (openclbuffers.h). The value head's last layer runs on the processor.
//
// Threads: the network is read-only once built, except for its pool of
// execution states (locked only to take or return one); any number of
// computations may evaluate at once on different threads, each on its own
// queue, without a lock. Computations must be destroyed before the network.

#include <cstdint>
#include <memory>
#include <vector>

#include "neural/network.h"
#include "neural/network_description.h"
#include "neural/opencl/opencl.h"
#include "neural/opencl/openclbuffers.h"
#include "neural/shared/outputs.h"

namespace vantal {

class OptionsDict;

namespace opencl {

// The value head's last layer, kept on the processor.
struct OpenCLHostWeights {
  std::vector<float> ip2_val_w;  // one row of value_width floats per output (1, or 3 for WDL)
  std::vector<float> ip2_val_b;
  size_t policy_outputs = kPolicyOutputs;
  size_t value_width = 0;  // the value head's hidden width, produced by the device
};

class OpenCLNetwork : public Network {
 public:
  // Reads the backend's options, chooses the device, tunes or loads the
  // tuning, builds the program and uploads the weights. Throws Exception
  // (OpenCL failures included) for anything it cannot run.
  OpenCLNetwork(const NetworkDescription& network, const OptionsDict& options);
  ~OpenCLNetwork() override;

  const BackendCapabilities& Capabilities() const override { return capabilities_; }
  std::unique_ptr<NetworkComputation> CreateComputation() override;

  // For tests: the device network and its pool.
  const OpenCLNetDescription& description() const { return *description_; }
  uint64_t max_batch_size() const { return description_->max_batch_size; }

 private:
  friend class OpenCLComputation;

  void UploadLayers(const NetworkDescription& network);

  BackendCapabilities capabilities_;
  OpenCLHostWeights host_weights_;
  OpenCLParams params_;
  OpenCLContext context_;
  std::unique_ptr<OpenCLNetDescription> description_;
};

// One batch of positions for an OpenCLNetwork. Evaluate runs the device pass
// in chunks of at most the maximum batch size on the calling thread.
class OpenCLComputation : public NetworkComputation {
 public:
  explicit OpenCLComputation(OpenCLNetwork& network);
  ~OpenCLComputation() override;

  void PushInput(EncodedPlanes&& input) override;
  // Throws Exception for a failing OpenCL call.
  void Evaluate() override;
  int InputCount() const override { return static_cast<int>(planes_.size()); }
  float QValue(int sample) const override;
  float DValue(int sample) const override;
  float PValue(int sample, int move_index) const override;
  // This backend has no moves-left head.
  float MValue(int) const override { return 0.0f; }

 private:
  BatchOutputs Outputs() const;

  OpenCLNetDescription& description_;
  const OpenCLHostWeights& host_weights_;
  std::vector<EncodedPlanes> planes_;
  std::vector<float> policies_;  // 1858 per evaluated position, in push order
  std::vector<float> q_values_;  // W, D, L per position, or one value
  std::unique_ptr<OpenCLBuffers> buffers_;
  bool wdl_;
};

// The registry creator. Throws Exception "The opencl backend requires a
// network file." without weights, "Network format ", "Policy format ",
// "Value format " + value + " is not supported by OpenCL backend." for
// formats it does not run, and Exception for every other failure (device,
// program, tuning, OpenCL calls, shapes its kernels cannot take).
std::unique_ptr<Network> CreateOpenCLBackend(
    const std::shared_ptr<const NetworkDescription>& network, const OptionsDict& options);

}  // namespace opencl
}  // namespace vantal
