/*
 * Works out the cuDNN network's paths and buffer sizes by plain arithmetic on the device's data,
 * the network's size and the options. The filter byte counts feed both the memory thresholds of
 * the path choice and the scratch size, and the chosen Winograd and fusing flags then decide which
 * transformed tensors the buffers must hold.
 */
#include "neural/cuda/cudnn_setup.h"

#include <algorithm>

#include "neural/cuda/layers.h"
#include "neural/network.h"
#include "utils/optionsdict.h"

namespace vantal::cudnn_backend {

TowerBytes TowerBytesOf(int filters, int blocks, size_t element) {
  TowerBytes b;
  b.conv = static_cast<size_t>(filters) * filters * 9 * element;
  b.tower = b.conv * blocks * 2;
  // A 3x3 filter's 9 weights become 36. With 256 filters, 20 blocks and 2-byte elements, conv is
  // 1,179,648 bytes, tower 47,185,920 and transformed 188,743,680.
  b.transformed = 4 * b.tower;
  return b;
}

CudnnPaths ChooseCudnnPaths(bool half, const GpuInfo& gpu, int runtime_version, int filters,
                            int blocks, const OptionsDict& options) {
  auto given = [&](const char* key) { return !options.LeftAtDefault(key); };
  CudnnPaths p;
  if (half) {
    p.tensor_cores = HasTensorCores(gpu.major, gpu.name);
    p.nhwc = p.tensor_cores;
    if (given("nhwc")) p.nhwc = options.ReadBool("nhwc");
    const bool turing_on_old_runtime = gpu.major == 7 && gpu.minor == 5 && runtime_version < 11000;
    // On tensor cores 128 filters give false and 256 give true, unless the device is 7.5 with a
    // runtime below 11000.
    p.custom_winograd = !(p.tensor_cores && (filters < 256 || turing_on_old_runtime));
  } else {
    p.custom_winograd = true;
  }

  const TowerBytes bytes = TowerBytesOf(filters, blocks, half ? 2 : 4);
  const double total = static_cast<double>(gpu.total_memory);
  if (static_cast<double>(bytes.tower) > 0.6 * total) {
    p.warnings.push_back(
        "Low video memory detected. You may run into OOM errors. Please consider using a smaller "
        "network.");
  }
  if (given("custom_winograd")) {
    // An explicit choice skips the automatic switch-off, however little memory there is.
    p.custom_winograd = options.ReadBool("custom_winograd");
  } else if (p.custom_winograd && static_cast<double>(bytes.transformed) > 0.5 * total) {
    p.warnings.push_back(
        "WARNING: Low GPU video memory. Turning off custom_winograd path. You may still run into "
        "OOM errors. Please consider using a smaller network.");
    p.custom_winograd = false;
  }
  // By default this covers only the span from 0.4 to 0.5 of the memory; beyond that, the path is
  // still on only if the option asked for it.
  if (p.custom_winograd && static_cast<double>(bytes.transformed) > 0.4 * total) {
    p.warnings.push_back(
        "WARNING: Low GPU video memory. You may still run into OOM errors. Try with "
        "backend-opts=custom_winograd=false, or using a smaller network.");
  }
  if (p.custom_winograd) {
    // Overrides even a given "nhwc", which was already read above.
    p.nhwc = false;
    p.res_block_fusing = half && filters <= 384;
    if (given("res_block_fusing")) p.res_block_fusing = options.ReadBool("res_block_fusing");
  }
  // Without residual blocks there is nothing to fuse, and the input
  // convolution must write where the heads read.
  if (blocks == 0) p.res_block_fusing = false;
  return p;
}

int WorkspaceChannels(int filters, int policy_conv_channels) {
  return std::max({filters, kInputPlanes, policy_conv_channels});
}

size_t TransformedTensorBytes(int max_batch, int filters, size_t element) {
  // Computed in double for the factor 2.25 (36 / 16): 1024 positions, 256 filters and 2 bytes give
  // 75,497,472.
  return static_cast<size_t>(static_cast<double>(max_batch) * filters * 64 * 2.25 *
                             static_cast<double>(element));
}

size_t CudnnScratchBytes(size_t workspace, const TowerBytes& tower, size_t transformed_tensor,
                         bool custom_winograd, size_t loading) {
  // The largest need, not the sum: users of the scratch share the same bytes and cannot keep data
  // there across one another.
  size_t bytes = std::max({workspace, 3 * tower.conv, kMinScratchBytes, loading});
  if (custom_winograd) bytes = std::max(bytes, 2 * transformed_tensor);
  return bytes;
}

size_t CudnnActivationBytes(int max_batch, size_t element, size_t largest_layer_output,
                            size_t transformed_tensor, bool res_block_fusing) {
  size_t bytes = static_cast<size_t>(max_batch) * kInputPlanes * 64 * element;
  bytes = std::max(bytes, largest_layer_output);
  // Fused blocks pass activations on in transformed form, 2.25 times the plain size.
  if (res_block_fusing) bytes = std::max(bytes, transformed_tensor);
  return bytes;
}

}  // namespace vantal::cudnn_backend
