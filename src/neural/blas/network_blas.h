#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "neural/blas/forward_pass.h"
#include "neural/blas/gemm.h"
#include "neural/float_weights.h"
#include "neural/network.h"
#include "neural/network_description.h"
#include "neural/shared/outputs.h"

namespace vantal {

class OptionsDict;

namespace blas {

// One program's form of the CPU backend: its registry name, its matrix
// library and what differs between the programs that carry it (zq4-dx12:
// `eigen` on Eigen with a moves-left head; zq4-opencl: `blas` on Eigen;
// zq4-blas: `blas` on OpenBLAS). backend_eigen.cc and backend_openblas.cc
// build them.
struct BlasBackendForm {
  std::string name;              // registry name, used in messages
  const Gemm* gemm = nullptr;    // the matrix products
  bool moves_left_head = false;  // evaluates a moves-left head (option "mlh")
  std::string batch_size_line;   // "Eigen max batch size is " or "BLAS max batch size is "
  // Reads the library's own options, sets the library up and returns the
  // lines to log before the batch-size line. Called once per network, on
  // the constructing thread.
  std::function<std::vector<std::string>(const OptionsDict&)> setup_library;
};

// A network evaluated on the processor. Holds its own copy of the decoded
// weights with the 3x3 filters turned into Winograd tiles; read-only once
// built, so any number of computations may evaluate at once on different
// threads. It has no threads, queues or locks of its own.
class BlasNetwork : public Network {
 public:
  // Throws Exception for weights that could not be decoded, whose layer sizes
  // do not fit the format, or a batch_size of 0. The formats are checked by
  // CreateBlasNetwork.
  BlasNetwork(const BlasBackendForm& form, const NetworkDescription& network,
              const OptionsDict& options);

  const BackendCapabilities& Capabilities() const override { return capabilities_; }
  std::unique_ptr<NetworkComputation> CreateComputation() override;

  uint64_t max_batch_size() const { return max_batch_size_; }

 private:
  friend class BlasComputation;

  BackendCapabilities capabilities_;
  FloatWeights weights_;
  uint64_t max_batch_size_ = 256;
  bool wdl_ = false;
  bool moves_left_ = false;
  bool conv_policy_ = false;
  const Gemm* gemm_;
  NetworkLayers layers_;  // views into weights_
  ForwardConfig config_;
};

// One batch of positions for a BlasNetwork, which must outlive it. Evaluate
// runs the forward pass on the calling thread.
class BlasComputation : public NetworkComputation {
 public:
  explicit BlasComputation(const BlasNetwork& network);

  void PushInput(EncodedPlanes&& input) override;
  void Evaluate() override;
  int InputCount() const override { return static_cast<int>(planes_.size()); }
  float QValue(int sample) const override;
  float DValue(int sample) const override;
  float PValue(int sample, int move_index) const override;
  float MValue(int sample) const override;

 private:
  BatchOutputs Outputs() const;

  const BlasNetwork& network_;
  std::vector<EncodedPlanes> planes_;
  std::vector<float> policies_;  // 1858 per evaluated position, in push order
  std::vector<float> q_values_;  // W, D, L per position, or one value
  std::vector<float> m_values_;
};

// The registry creator: checks the formats (RequireFormats with the label
// "BLAS"), then builds the network. Throws Exception "The <name> backend
// requires a network file." without weights.
std::unique_ptr<Network> CreateBlasNetwork(const BlasBackendForm& form,
                                           const std::shared_ptr<const NetworkDescription>& network,
                                           const OptionsDict& options);

// The form builders (backend_eigen.cc, backend_openblas.cc).
BlasBackendForm EigenBackendForm();      // zq4-dx12: `eigen`
BlasBackendForm EigenBlasBackendForm();  // zq4-opencl: `blas` on Eigen
BlasBackendForm OpenBlasBackendForm();   // zq4-blas: `blas` on OpenBLAS

}  // namespace blas
}  // namespace vantal
