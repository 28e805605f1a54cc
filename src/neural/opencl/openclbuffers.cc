/*
 * Runs the network's layers on the device, with the weights in a shared OpenCLNetDescription and
 * the kernels, queue and scratch buffers in an OpenCLBuffers per running evaluation. Weights are
 * pushed layer by layer first; afterwards AcquireBuffers hands out a state, Forward runs a batch
 * on it and ReleaseBuffers returns it to the pool. Within Forward, buffer a carries the
 * activations from layer to layer, the second buffer holds intermediate results, and 3x3
 * convolutions pass through the Winograd buffers V and M. The kernels are only enqueued, and the
 * in-order queue makes each see the results of those before it.
 */
#include "neural/opencl/openclbuffers.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "neural/network.h"
#include "utils/logging.h"

namespace vantal::opencl {
namespace {

// An 8x8 plane is cut into 16 tiles of 4 squares each. The literal 16 elsewhere in the Winograd
// code counts the transformed elements, a different quantity that happens to be equal.
constexpr size_t kTilesPerPlane = 16;
constexpr size_t kSquares = 64;
constexpr size_t kInputFloats = size_t{kInputPlanes} * kSquares;

// Rounds x up to a multiple of q, which must not be 0: x = 100 and q = 16 give 115 / 16 * 16 =
// 112. Exact multiples and 0 stay as they are.
size_t CeilMultiple(size_t x, size_t q) { return (x + q - 1) / q * q; }

// Runs one step; an OpenCL failure is reported with the step's prefix and
// thrown on.
template <class Step>
void Reported(const char* prefix, Step&& step) {
  try {
    // The steps set arguments and enqueue, or create a buffer, so what is caught here is a refused
    // call. A kernel runs later, and the wait for it is in Forward.
    step();
  } catch (const cl::Error& e) {
    CERR << prefix << e.what() << ": " << e.err();
    throw;
  }
}

// A buffer argument that may be null (the kernel tests for it).
struct BufferOrNull {
  const cl::Buffer* buffer;
};

void SetArg(cl::Kernel& kernel, cl_uint index, const BufferOrNull& arg) {
  if (arg.buffer) {
    kernel.setArg(index, *arg.buffer);
  } else {
    // OpenCL takes a null value with the size of a cl_mem as a null buffer argument. Leaving the
    // argument unset would fail at enqueue, or keep the buffer from an earlier call on the same
    // kernel.
    kernel.setArg(index, sizeof(cl_mem), nullptr);
  }
}

// The overload above is not a template and therefore wins for BufferOrNull; other argument types,
// cl::Local included, come here.
template <class T>
void SetArg(cl::Kernel& kernel, cl_uint index, const T& arg) {
  kernel.setArg(index, arg);
}

// Sets the kernel's arguments in order; sizes are passed as int, as the
// kernels declare them.
template <class... Args>
void SetArgs(cl::Kernel& kernel, const Args&... args) {
  // The comma fold runs from left to right, so index++ numbers the arguments exactly in the order
  // in which the caller lists them.
  cl_uint index = 0;
  (SetArg(kernel, index++, args), ...);
}

bool IsConvolution3(const OpenCLLayerSpec& layer) {
  return layer.is_input_convolution || layer.is_residual_block || layer.is_conv_policy;
}

}  // namespace

// Pads the output channels, the first dimension of the matrix product. With MWG = 16 and VWM = 4,
// 100 becomes 112, and the second rounding changes nothing because 112 is already a multiple of 4.
size_t PaddedSizes::MCeil(size_t x) const {
  return CeilMultiple(CeilMultiple(x, tiles_.mwg), tiles_.vwm);
}

// Pads the input channels, the dimension that is summed over. The filters and V have to use the
// same result, or the product would read with the wrong stride.
size_t PaddedSizes::KCeil(size_t x) const {
  return CeilMultiple(CeilMultiple(x, tiles_.kwg), tiles_.vwm);
}

// Takes positions, not tiles. Three positions have 48 tiles; with NWG = 32 and VWN = 4 they are
// padded to 64.
size_t PaddedSizes::NCeil(size_t positions) const {
  return CeilMultiple(CeilMultiple(kTilesPerPlane * positions, tiles_.nwg), tiles_.vwn);
}

// Finds one size that serves both Winograd buffers in every role Forward gives them: V and M of
// the convolutions, the partial sums of Convolve1 and the squeezed values of an SE unit. It starts
// from 1 because a buffer cannot be empty. A layer with 64 channels and outputs that need no
// padding, at 256 padded tiles, asks for 16 * 64 * 256 = 262144 floats.
size_t WinogradScratchFloats(std::span<const OpenCLLayerSpec> layers, const SgemmTiles& tiles,
                             size_t max_batch_size) {
  const PaddedSizes pad(tiles);
  const size_t tiles_padded = pad.NCeil(max_batch_size);
  size_t floats = 1;
  for (const OpenCLLayerSpec& layer : layers) {
    if (IsConvolution3(layer)) {
      // V of this convolution, M of its products, and V of the next
      // convolution when the output transform writes it (Cpad of outputs).
      std::vector<size_t> rows = {pad.KCeil(layer.channels), pad.MCeil(layer.outputs),
                                  pad.KCeil(layer.outputs)};
      if (layer.is_conv_policy) {
        // Its first convolution is C -> C, the second C -> P.
        rows.push_back(pad.MCeil(layer.channels));
        rows.push_back(pad.KCeil(layer.channels));
      }
      floats = std::max(floats, 16 * *std::max_element(rows.begin(), rows.end()) * tiles_padded);
    }
    if (layer.is_policy || layer.is_value) {
      // The 1x1 convolution's partial sums: groups of 8 input channels.
      floats = std::max(floats, max_batch_size * (layer.channels / 8) * kSquares * layer.outputs);
    }
    if (layer.is_se_unit) floats = std::max<size_t>(floats, max_batch_size * layer.se_size);
  }
  return floats;
}

// Copies the filters into a larger grid with the same order: element, then input channel, then
// output, the last running fastest. With 2 channels and 3 outputs padded to 4 and 4, element 1,
// channel 1, output 2 moves from (1 * 2 + 1) * 3 + 2 = 11 to (1 * 4 + 1) * 4 + 2 = 22. The added
// entries are zero weights. The pads must equal KCeil(channels) and MCeil(outputs), since
// Convolve3 passes those strides to the product.
std::vector<float> PadWinogradFilters(std::span<const float> u, size_t outputs, size_t channels,
                                      size_t outputs_pad, size_t channels_pad) {
  assert(u.size() == 16 * channels * outputs);
  std::vector<float> padded(16 * channels_pad * outputs_pad, 0.0f);
  for (size_t xi = 0; xi < 16; ++xi) {
    for (size_t c = 0; c < channels; ++c) {
      for (size_t o = 0; o < outputs; ++o) {
        padded[(xi * channels_pad + c) * outputs_pad + o] = u[(xi * channels + c) * outputs + o];
      }
    }
  }
  return padded;
}

// Defined here because deleting the pool's entries needs the complete OpenCLBuffers type.
OpenCLNetDescription::~OpenCLNetDescription() = default;

// Returns the newest layer, after appending one if the index lies past the end. Weights therefore
// have to be pushed in ascending layer order without gaps: once layer 1 exists, a push for layer 0
// would land in layer 1.
OpenCLLayerSpec& OpenCLNetDescription::LayerForPush(size_t layer) {
  if (layer >= layers.size()) layers.emplace_back();
  return layers.back();
}

// The order of the pushes is the order in which Forward indexes the weights. Convolutions expect
// filters and then biases for each convolution in turn; the 1x1 heads follow these with the
// weights and biases of their inner product. The host copy may go at the end, since
// CL_MEM_COPY_HOST_PTR copies the data when the buffer is created.
void OpenCLNetDescription::PushWeights(size_t layer, std::span<const float> values) {
  std::vector<float> copy(values.begin(), values.end());
  if (copy.empty()) copy.push_back(0.0f);  // OpenCL has no empty buffers
  LayerForPush(layer).weights.emplace_back(context.context(),
                                           CL_MEM_COPY_HOST_PTR | CL_MEM_READ_ONLY,
                                           copy.size() * sizeof(float), copy.data());
}

// The indices join the same list as the float weights and count in its order: Forward expects the
// policy map as the fifth entry of a convolutional policy layer.
void OpenCLNetDescription::PushIndices(size_t layer, std::span<const int16_t> values) {
  std::vector<int16_t> copy(values.begin(), values.end());
  if (copy.empty()) copy.push_back(-1);
  LayerForPush(layer).weights.emplace_back(context.context(),
                                           CL_MEM_COPY_HOST_PTR | CL_MEM_READ_ONLY,
                                           copy.size() * sizeof(int16_t), copy.data());
}

// Removing the state under the lock gives it a single owner. That matters because kernel arguments
// are stored in the kernel object, so two threads setting them on one state would mix their calls.
// An empty pool makes a new state, and the pool grows to the largest number in use at once.
std::unique_ptr<OpenCLBuffers> OpenCLNetDescription::AcquireBuffers() {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  if (pool_.empty()) return std::make_unique<OpenCLBuffers>(*this);
  std::unique_ptr<OpenCLBuffers> buffers = std::move(pool_.back());
  pool_.pop_back();
  return buffers;
}

void OpenCLNetDescription::ReleaseBuffers(std::unique_ptr<OpenCLBuffers> buffers) noexcept {
  // A null pointer is dropped here, so the pool never holds an entry that AcquireBuffers would
  // hand out as null.
  if (!buffers) return;
  std::lock_guard<std::mutex> lock(pool_mutex_);
  try {
    pool_.push_back(std::move(buffers));
  } catch (...) {
    // Out of memory for the pool entry: the state is deleted instead.
  }
}

// Counts idle states only; those handed out are not included.
size_t OpenCLNetDescription::PoolSize() const {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  return pool_.size();
}

OpenCLBuffers::OpenCLBuffers(const OpenCLNetDescription& description)
    : description_(description), context_(description.context) {
  const cl::Program& program = context_.program();
  convolve1_kernel_ = cl::Kernel(program, "convolve1");
  merge_kernel_ = cl::Kernel(program, "merge_bn");
  in_transform_kernel_ = cl::Kernel(program, "in_transform");
  sgemm_kernel_ = cl::Kernel(program, "XgemmBatched");
  out_transform_bn_kernel_ = cl::Kernel(program, "out_transform_fused_bn");
  out_transform_bn_in_kernel_ = cl::Kernel(program, "out_transform_fused_bn_in");
  global_avg_pooling_kernel_ = cl::Kernel(program, "global_avg_pooling");
  apply_se_kernel_ = cl::Kernel(program, "apply_se");
  policymap_kernel_ = cl::Kernel(program, "policymap");
  xgemv_kernel_ = cl::Kernel(program, "Xgemv");
  // Created without properties, the queue runs its commands in order. Forward relies on this, as
  // it passes no events between kernels that read each other's results.
  queue_ = cl::CommandQueue(context_.context(), context_.device());

  const std::vector<OpenCLLayerSpec>& layers = description_.layers;
  const size_t max_batch = std::max<size_t>(description_.max_batch_size, 1);
  // The input planes are written to the first activation buffer before any layer runs, so it needs
  // room for them even if the layers are narrower.
  size_t max_channels = kInputPlanes;
  for (const OpenCLLayerSpec& layer : layers) {
    max_channels = std::max<size_t>({max_channels, layer.channels, layer.outputs});
  }
  // The policy layer has to be the second to last and the value layer the last; the output sizes
  // are taken from these places, not from the layer flags.
  policy_floats_ = layers.size() >= 2 ? layers[layers.size() - 2].ip_out_size : 0;
  value_floats_ = layers.empty() ? 0 : layers.back().ip_out_size;
  const size_t winograd_floats = WinogradScratchFloats(layers, context_.tiles(), max_batch);

  const cl::Context& ctx = context_.context();
  // Room for the widest layer at the full batch: 256 channels and 16 positions need 256 * 16 * 64
  // * 4 = 1048576 bytes.
  const size_t activation_bytes = max_channels * max_batch * kSquares * sizeof(float);
  in_buffer_a_ = cl::Buffer(ctx, CL_MEM_READ_WRITE, activation_bytes);
  in_buffer_b_ = cl::Buffer(ctx, CL_MEM_READ_WRITE, activation_bytes);
  // Zero at first, so padding that no kernel has written yet reads 0.
  std::vector<float> zeros(winograd_floats, 0.0f);
  winograd_in_buffer_ =
      cl::Buffer(ctx, CL_MEM_READ_WRITE | CL_MEM_HOST_NO_ACCESS | CL_MEM_COPY_HOST_PTR,
                 winograd_floats * sizeof(float), zeros.data());
  // Needs no initial contents, because a matrix product or an inner product writes it before
  // another kernel reads it.
  winograd_out_buffer_ =
      cl::Buffer(ctx, CL_MEM_READ_WRITE | CL_MEM_HOST_NO_ACCESS, winograd_floats * sizeof(float));
  Reported("Error in m_pinnedOutBuffer_pol: ", [&] {
    // Write-only describes the kernels' access; the host still maps the buffer for reading. The
    // minimum of one float keeps the size valid when the output is empty.
    pinned_out_pol_ = cl::Buffer(ctx, CL_MEM_WRITE_ONLY | CL_MEM_ALLOC_HOST_PTR,
                                 std::max<size_t>(max_batch * policy_floats_, 1) * sizeof(float));
  });
  pinned_out_val_ = cl::Buffer(ctx, CL_MEM_WRITE_ONLY | CL_MEM_ALLOC_HOST_PTR,
                               std::max<size_t>(max_batch * value_floats_, 1) * sizeof(float));
  // The factor 2 is for the second inner product of an SE unit, which writes two values per
  // channel over the pooled averages.
  pool_buffer_ = cl::Buffer(ctx, CL_MEM_READ_WRITE | CL_MEM_HOST_NO_ACCESS,
                            max_channels * max_batch * 2 * sizeof(float));
}

OpenCLBuffers::~OpenCLBuffers() {
  try {
    // A pass that threw part way can leave commands queued, so they are waited for before the
    // members go. An error is swallowed since a destructor must not throw.
    queue_.finish();
  } catch (const cl::Error&) {
    // Nothing is pending after a failed pass that matters any more.
  }
}

void OpenCLBuffers::Forward(const std::vector<float>& input, std::vector<float>& output_pol,
                            std::vector<float>& output_val, int batch_size) {
  const size_t b = batch_size;
  const size_t max_batch = std::max<size_t>(description_.max_batch_size, 1);
  const size_t input_floats = std::min(input.size(), max_batch * kInputFloats);
  assert(input.size() >= b * kInputFloats && b <= max_batch);
  // The write does not block, so the caller's input must stay alive and unchanged until the first
  // finish below. The size is capped at a full batch, which the buffer is certain to hold, and may
  // cover more positions than batch_size.
  queue_.enqueueWriteBuffer(in_buffer_a_, CL_FALSE, 0, input_floats * sizeof(float), input.data());

  const std::vector<OpenCLLayerSpec>& layers = description_.layers;
  cl::Buffer& a = in_buffer_a_;
  cl::Buffer& bb = in_buffer_b_;
  // True when the previous layer's output transform has already written this layer's V, which
  // makes the input transform unnecessary.
  bool skip_in = false;
  for (size_t i = 0; i < layers.size(); ++i) {
    const OpenCLLayerSpec& layer = layers[i];
    const OpenCLLayerSpec* next = i + 1 < layers.size() ? &layers[i + 1] : nullptr;
    const bool next_residual = next && next->is_residual_block;
    const int channels = layer.channels;
    const int outputs = layer.outputs;
    const std::vector<cl::Buffer>& w = layer.weights;
    if (layer.is_input_convolution) {
      // Using one buffer as input and output works because the input is read only by the input
      // transform, which is over before the output transform writes. The output is stored even
      // when V is fused, since the next residual block adds it as its skip.
      Convolve3(channels, outputs, a, a, winograd_in_buffer_, winograd_out_buffer_, w[0], nullptr,
                w[1],
                {.skip_in_transform = skip_in,
                 .fuse_in_transform = next_residual,
                 .store_output = true,
                 .relu = true},
                batch_size);
      skip_in = next_residual;
    } else if (layer.is_residual_block) {
      // The first convolution hands its result to the second through V, so the second skips its
      // input transform. The block's input in a is left untouched, because it is still needed as
      // the skip.
      Convolve3(channels, outputs, a, bb, winograd_in_buffer_, winograd_out_buffer_, w[0], nullptr,
                w[1], {.skip_in_transform = skip_in, .fuse_in_transform = true, .relu = true},
                batch_size);
      if (next && next->is_se_unit) {
        // The SE unit takes the raw output, and adds the skip itself.
        Convolve3(channels, outputs, bb, bb, winograd_in_buffer_, winograd_out_buffer_, w[2],
                  nullptr, w[3], {.skip_in_transform = true}, batch_size);
      } else {
        Convolve3(channels, outputs, bb, a, winograd_in_buffer_, winograd_out_buffer_, w[2], &a,
                  w[3],
                  {.skip_in_transform = true,
                   .fuse_in_transform = next_residual,
                   .store_output = true,
                   .relu = true},
                  batch_size);
      }
      skip_in = next_residual;
    } else if (layer.is_se_unit) {
      // The result ends up in a, where the next layer looks for it. V was not prepared for that
      // layer, and skip_in is already false here because the block before was followed by the SE
      // unit, not by a residual block. M is free to serve as scratch once the output transform has
      // read it.
      SqueezeExcitation(outputs, layer.se_size, bb, pool_buffer_, winograd_out_buffer_, w, a,
                        batch_size);
    } else if (layer.is_conv_policy) {
      Convolve3(channels, channels, a, bb, winograd_in_buffer_, winograd_out_buffer_, w[0], nullptr,
                w[1], {.skip_in_transform = skip_in, .fuse_in_transform = true, .relu = true},
                batch_size);
      // Both policy variants work in the second buffer and leave a intact, because the value head
      // that follows starts from the same activations.
      Convolve3(channels, outputs, bb, bb, winograd_in_buffer_, winograd_out_buffer_, w[2], nullptr,
                w[3], {.skip_in_transform = true}, batch_size);
      PolicyMap(batch_size, bb, pinned_out_pol_, w[4], outputs * kSquares, layer.ip_in_size,
                layer.ip_out_size);
    } else if (layer.is_policy || layer.is_value) {
      const cl::Buffer& target = layer.is_policy ? pinned_out_pol_ : pinned_out_val_;
      Convolve1(channels, outputs, a, bb, winograd_in_buffer_, w[0], w[1], batch_size);
      // is_value doubles as the relu switch: the value layer computed here is a hidden one and is
      // activated, while the policy values go out raw.
      InnerProduct(bb, w[2], w[3], target, layer.ip_in_size, layer.ip_out_size, layer.is_value,
                   batch_size);
    }
  }

  const size_t pol_bytes = b * policy_floats_ * sizeof(float);
  const size_t val_bytes = b * value_floats_ * sizeof(float);
  // The maps do not block either, so the pointers may be read only after the finish below. Mapping
  // zero bytes is an error in OpenCL, hence the minimum of one float.
  void* pol = queue_.enqueueMapBuffer(pinned_out_pol_, CL_FALSE, CL_MAP_READ, 0,
                                      std::max<size_t>(pol_bytes, sizeof(float)));
  void* val = queue_.enqueueMapBuffer(pinned_out_val_, CL_FALSE, CL_MAP_READ, 0,
                                      std::max<size_t>(val_bytes, sizeof(float)));
  queue_.finish();
  // The vectors grow but never shrink, and entries past this batch keep their old contents. For 3
  // positions of 1858 policy values, 5574 floats are copied.
  if (output_pol.size() < b * policy_floats_) output_pol.resize(b * policy_floats_);
  if (output_val.size() < b * value_floats_) output_val.resize(b * value_floats_);
  std::memcpy(output_pol.data(), pol, pol_bytes);
  std::memcpy(output_val.data(), val, val_bytes);
  queue_.enqueueUnmapMemObject(pinned_out_pol_, pol);
  queue_.enqueueUnmapMemObject(pinned_out_val_, val);
  // Waits for the unmaps too, so the state has no command pending when it goes back to the pool.
  queue_.finish();
}

// Runs one 3x3 convolution as input transform to V, batched product of V and the filters to M, and
// output transform from M. The strides passed to the kernels are the padded sizes, and the filters
// must have been padded with the same tile sizes.
void OpenCLBuffers::Convolve3(int channels, int outputs, const cl::Buffer& input,
                              const cl::Buffer& output, const cl::Buffer& v, const cl::Buffer& m,
                              const cl::Buffer& filters, const cl::Buffer* residual,
                              const cl::Buffer& biases, const Convolve3Steps& steps,
                              int batch_size) {
  const SgemmTiles& t = context_.tiles();
  const PaddedSizes pad(t);
  const int kpad = static_cast<int>(pad.MCeil(outputs));
  const int ppad = static_cast<int>(pad.NCeil(batch_size));
  const int cpad = static_cast<int>(pad.KCeil(channels));
  // The 16 tiles are rounded up to whole wavefronts: a wavefront size of 64 gives 64 work items,
  // one of 8 gives 16.
  const size_t wgs = CeilMultiple(kTilesPerPlane, context_.wavefront_size());
  const size_t b = batch_size;

  if (!steps.skip_in_transform) {
    Reported("Error in convolve3/in: ", [&] {
      SetArgs(in_transform_kernel_, input, v, channels, cpad, ppad);
      queue_.enqueueNDRangeKernel(in_transform_kernel_, cl::NullRange,
                                  cl::NDRange(wgs, channels, b));
    });
  }

  Reported("Error in convolve3/sgemm: ", [&] {
    SetArgs(sgemm_kernel_, kpad, ppad, cpad, filters, v, m);
    // A work-group of MDIMC x NDIMC items covers a tile of MWG x NWG elements. With kpad = 64, MWG
    // = 16 and MDIMC = 8 the first range is 8 * 64 / 16 = 32, or 4 groups. The third dimension
    // runs one product for each of the 16 transformed elements.
    queue_.enqueueNDRangeKernel(sgemm_kernel_, cl::NullRange,
                                cl::NDRange(t.mdimc * kpad / t.mwg, t.ndimc * ppad / t.nwg, 16),
                                cl::NDRange(t.mdimc, t.ndimc, 1));
  });

  Reported("Error in convolve3/out: ", [&] {
    if (steps.fuse_in_transform) {
      // This layer's outputs are the next convolution's input channels, so V is written with the
      // cpad that the next call will compute. V can be overwritten because the product has already
      // read it. This kernel gets no relu flag; the fused calls in Forward all ask for relu.
      const int next_cpad = static_cast<int>(pad.KCeil(outputs));
      SetArgs(out_transform_bn_in_kernel_, m, BufferOrNull{steps.store_output ? &output : nullptr},
              v, outputs, kpad, ppad, next_cpad, BufferOrNull{residual}, biases,
              cl::Local(2 * kSquares * sizeof(float)));
      // Groups span two output planes, matching the local memory for 2 * 64 floats, so with
      // uniform groups the number of outputs must be even.
      queue_.enqueueNDRangeKernel(out_transform_bn_in_kernel_, cl::NullRange,
                                  cl::NDRange(outputs, wgs, b), cl::NDRange(2, wgs, 1));
    } else {
      SetArgs(out_transform_bn_kernel_, m, output, outputs, kpad, ppad, steps.relu ? 1 : 0,
              BufferOrNull{residual}, biases);
      queue_.enqueueNDRangeKernel(out_transform_bn_kernel_, cl::NullRange,
                                  cl::NDRange(outputs, wgs, b));
    }
  });
}

// Works in two passes: the first writes partial sums for groups of 8 input channels to merge, the
// second combines the channels / 8 groups and gets the biases. With uniform groups the channels
// must be a multiple of 8, and outputs above 16 a multiple of 16. For 64 channels the second pass
// combines 8 partial sums. Forward lends V as merge, which is free once the heads are reached.
void OpenCLBuffers::Convolve1(int channels, int outputs, const cl::Buffer& input,
                              const cl::Buffer& output, const cl::Buffer& merge,
                              const cl::Buffer& filters, const cl::Buffer& biases, int batch_size) {
  const size_t rows = std::min(outputs, 16);
  Reported("Error in convolve1: ", [&] {
    SetArgs(convolve1_kernel_, input, merge, filters, cl::Local(8 * 8 * sizeof(float)),
            cl::Local(rows * 8 * 7 * sizeof(float)));
    queue_.enqueueNDRangeKernel(convolve1_kernel_, cl::NullRange,
                                cl::NDRange(channels, outputs, 8 * batch_size),
                                cl::NDRange(8, rows, 1));
  });
  Reported("Error in merge: ", [&] {
    SetArgs(merge_kernel_, merge, output, channels / 8, biases);
    queue_.enqueueNDRangeKernel(merge_kernel_, cl::NullRange,
                                cl::NDRange(outputs, kSquares, batch_size),
                                cl::NDRange(std::min(outputs, 8), 8, 1));
  });
}

void OpenCLBuffers::SqueezeExcitation(int channels, int se_size, const cl::Buffer& input,
                                      const cl::Buffer& pool, const cl::Buffer& scratch,
                                      std::span<const cl::Buffer> weights,
                                      const cl::Buffer& residual, int batch_size) {
  const int planes = channels * batch_size;
  Reported("Error in squeeze_excitation/pooling: ", [&] {
    SetArgs(global_avg_pooling_kernel_, planes, input, pool);
    queue_.enqueueNDRangeKernel(global_avg_pooling_kernel_, cl::NullRange, cl::NDRange(8, planes),
                                cl::NDRange(8, 1));
  });
  // The squeezed values go to scratch with relu; the second product then reads them and can
  // overwrite pool, whose averages are no longer needed. It runs without relu and yields 2 *
  // channels values per position for apply_se.
  InnerProduct(pool, weights[0], weights[1], scratch, channels, se_size, true, batch_size);
  InnerProduct(scratch, weights[2], weights[3], pool, se_size, 2 * channels, false, batch_size);
  Reported("Error in squeeze_excitation/apply_se: ", [&] {
    SetArgs(apply_se_kernel_, channels, batch_size, input, residual, pool);
    queue_.enqueueNDRangeKernel(apply_se_kernel_, cl::NullRange, cl::NDRange(8, planes));
  });
}

void OpenCLBuffers::InnerProduct(const cl::Buffer& input, const cl::Buffer& weights,
                                 const cl::Buffer& biases, const cl::Buffer& output, int inputs,
                                 int outputs, bool relu, int batch_size) {
  Reported("Error in innerproduct: ", [&] {
    SetArgs(xgemv_kernel_, outputs, inputs, weights, 0, inputs, input, 0, output, 0, biases,
            relu ? 1 : 0);
    queue_.enqueueNDRangeKernel(xgemv_kernel_, cl::NullRange,
                                cl::NDRange(CeilMultiple(outputs, 64), batch_size),
                                cl::NDRange(64, 1));
  });
}

// Picks the policy values out of the convolution's planes by the index table, with one work item
// per used entry and position. For 80 output planes Forward passes an input_size of 80 * 64 = 5120
// per position.
void OpenCLBuffers::PolicyMap(int batch_size, const cl::Buffer& input, const cl::Buffer& output,
                              const cl::Buffer& indices, int input_size, int used_size,
                              int output_size) {
  Reported("Error in policymap: ", [&] {
    SetArgs(policymap_kernel_, input, output, indices, batch_size, input_size, used_size,
            output_size);
    queue_.enqueueNDRangeKernel(policymap_kernel_, cl::NullRange,
                                cl::NDRange(static_cast<size_t>(batch_size) * used_size));
  });
}

}  // namespace vantal::opencl
