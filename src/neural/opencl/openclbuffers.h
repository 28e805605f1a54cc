#pragma once

// The device side of a loaded network (its layer list with the weights in
// device buffers) and the execution state with which one computation runs
// the network: a command queue of its own, its own kernel instances and the
// scratch buffers for the largest batch.
//
// Layouts on the device (floats): activations (n, c, s) at
// (n * channels + c) * 64 + s; V, M and padded filters as in
// kernel_sources.h; Kpad = m_ceil(outputs), Cpad = k_ceil(channels),
// Ppad = n_ceil(b) (see PaddedSizes).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "neural/opencl/cl_headers.h"
#include "neural/opencl/opencl.h"

namespace vantal::opencl {

class OpenCLBuffers;

// One entry of the device network: its kind (exactly one flag set), sizes
// and device buffers (in the order the forward pass reads them).
struct OpenCLLayerSpec {
  unsigned channels = 0;     // input channels
  unsigned outputs = 0;      // output channels (a head: its convolution's)
  unsigned se_size = 0;      // hidden width of an SE unit
  unsigned ip_in_size = 0;   // input width of a head's dense or gather step
  unsigned ip_out_size = 0;  // its output width
  bool is_input_convolution = false;
  bool is_residual_block = false;
  bool is_se_unit = false;
  bool is_policy = false;
  bool is_conv_policy = false;
  bool is_value = false;
  std::vector<cl::Buffer> weights;
};

// The roundings of the matrix product's padded sizes for one tile set:
// m_ceil for outputs, k_ceil for input channels, n_ceil for b positions'
// tiles (16 b).
struct PaddedSizes {
  explicit PaddedSizes(const SgemmTiles& tiles) : tiles_(tiles) {}
  size_t MCeil(size_t x) const;
  size_t KCeil(size_t x) const;
  size_t NCeil(size_t positions) const;

 private:
  SgemmTiles tiles_;
};

// Floats the Winograd scratch buffers (transformed input V, products M, and
// the 1x1 convolution's partial sums, which share V's buffer) must hold for
// every layer of the list at batches up to max_batch_size.
size_t WinogradScratchFloats(std::span<const OpenCLLayerSpec> layers, const SgemmTiles& tiles,
                             size_t max_batch_size);

// Zero-padded copy of Winograd filters U (16 x channels x outputs, as
// WinogradFilterTransform gives them): U(xi, c, o) at
// (xi * channels_pad + c) * outputs_pad + o of 16 x channels_pad x
// outputs_pad floats.
std::vector<float> PadWinogradFilters(std::span<const float> u, size_t outputs, size_t channels,
                                      size_t outputs_pad, size_t channels_pad);

// The device network of one OpenCLNetwork, with the pool of execution
// states its computations borrow. Threads: the layer list is written only
// while the network is built; afterwards only the pool changes, under its
// lock, so AcquireBuffers and ReleaseBuffers may be called from any thread.
class OpenCLNetDescription {
 public:
  explicit OpenCLNetDescription(const OpenCLContext& opencl_context) : context(opencl_context) {}
  ~OpenCLNetDescription();
  OpenCLNetDescription(const OpenCLNetDescription&) = delete;
  OpenCLNetDescription& operator=(const OpenCLNetDescription&) = delete;

  // Appends a read-only device buffer holding `values` to layer `layer`,
  // appending an empty layer first when `layer` is past the end.
  void PushWeights(size_t layer, std::span<const float> values);
  void PushIndices(size_t layer, std::span<const int16_t> values);

  // The most recently returned idle execution state, or a new one (built
  // under the pool lock).
  std::unique_ptr<OpenCLBuffers> AcquireBuffers();
  // Returns a state to the pool; never throws.
  void ReleaseBuffers(std::unique_ptr<OpenCLBuffers> buffers) noexcept;
  // The number of idle states (for tests).
  size_t PoolSize() const;

  const OpenCLContext& context;
  size_t max_batch_size = 1;
  std::vector<OpenCLLayerSpec> layers;
  bool wdl = false;

 private:
  OpenCLLayerSpec& LayerForPush(size_t layer);

  mutable std::mutex pool_mutex_;
  std::vector<std::unique_ptr<OpenCLBuffers>> pool_;
};

// What a 3x3 convolution (OpenCLBuffers::Convolve3) does around its
// product. A step left out is off.
struct Convolve3Steps {
  bool skip_in_transform = false;  // V already holds the transformed input
  // The output transform also writes V, transformed, for the next
  // convolution (and always applies ReLU), and writes `output` only with
  // store_output.
  bool fuse_in_transform = false;
  bool store_output = false;
  bool relu = false;  // without fuse_in_transform
};

// One computation's execution state. Used by one thread at a time; states
// of one network run concurrently on their own queues.
class OpenCLBuffers {
 public:
  explicit OpenCLBuffers(const OpenCLNetDescription& description);
  ~OpenCLBuffers();

  // One forward pass over b positions: input holds at least b x 112 x 64
  // floats (at most max_batch_size x 112 x 64 are written); fills b x Fp
  // policy floats and b x Fv value floats (the value head's hidden layer
  // after its ReLU), Fp and Fv the ip_out_size of the last two layers.
  // Blocks until the results are copied. OpenCL failures throw cl::Error.
  void Forward(const std::vector<float>& input, std::vector<float>& output_pol,
               std::vector<float>& output_val, int batch_size);

  // The layer steps, enqueued on this state's queue (in order).
  // 3x3 convolution with bias, optional residual and, as `steps` say, ReLU
  // and the transforms shared with its neighbours.
  void Convolve3(int channels, int outputs, const cl::Buffer& input, const cl::Buffer& output,
                 const cl::Buffer& v, const cl::Buffer& m, const cl::Buffer& filters,
                 const cl::Buffer* residual, const cl::Buffer& biases, const Convolve3Steps& steps,
                 int batch_size);
  // 1x1 convolution with bias and ReLU; merge holds the partial sums.
  void Convolve1(int channels, int outputs, const cl::Buffer& input, const cl::Buffer& output,
                 const cl::Buffer& merge, const cl::Buffer& filters, const cl::Buffer& biases,
                 int batch_size);
  // SE unit over input; the result replaces residual.
  void SqueezeExcitation(int channels, int se_size, const cl::Buffer& input, const cl::Buffer& pool,
                         const cl::Buffer& scratch, std::span<const cl::Buffer> weights,
                         const cl::Buffer& residual, int batch_size);
  // Dense layer: output[b] = W input[b] + biases, ReLU when asked.
  void InnerProduct(const cl::Buffer& input, const cl::Buffer& weights, const cl::Buffer& biases,
                    const cl::Buffer& output, int inputs, int outputs, bool relu, int batch_size);
  // Gather of a convolutional policy head through the index buffer.
  void PolicyMap(int batch_size, const cl::Buffer& input, const cl::Buffer& output,
                 const cl::Buffer& indices, int input_size, int used_size, int output_size);

  cl::CommandQueue& queue() { return queue_; }

 private:
  const OpenCLNetDescription& description_;
  const OpenCLContext& context_;
  cl::CommandQueue queue_;
  cl::Kernel convolve1_kernel_;
  cl::Kernel merge_kernel_;
  cl::Kernel in_transform_kernel_;
  cl::Kernel sgemm_kernel_;
  cl::Kernel xgemv_kernel_;
  cl::Kernel out_transform_bn_kernel_;
  cl::Kernel out_transform_bn_in_kernel_;
  cl::Kernel global_avg_pooling_kernel_;
  cl::Kernel apply_se_kernel_;
  cl::Kernel policymap_kernel_;
  cl::Buffer in_buffer_a_;
  cl::Buffer in_buffer_b_;
  cl::Buffer winograd_in_buffer_;
  cl::Buffer winograd_out_buffer_;
  cl::Buffer pool_buffer_;
  cl::Buffer pinned_out_pol_;
  cl::Buffer pinned_out_val_;
  size_t policy_floats_ = 0;  // Fp
  size_t value_floats_ = 0;   // Fv
};

}  // namespace vantal::opencl
