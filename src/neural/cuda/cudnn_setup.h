#pragma once

// The rules by which the cuDNN network settles its layout, its convolution
// paths and its memory, as functions of the device, the network's size and
// the backend options; no device is touched here.

#include <cstddef>
#include <string>
#include <vector>

#include "neural/cuda/gpu_info.h"

namespace vantal {

class OptionsDict;

namespace cudnn_backend {

// What the network runs on.
struct CudnnPaths {
  bool tensor_cores = false;          // half on a device with tensor cores: tensor-op math
  bool nhwc = false;                  // cuDNN layers in N, H, W, C (half only)
  bool custom_winograd = false;       // the tower on the backend's Winograd layers
  bool res_block_fusing = false;      // one ResidualBlock per block (custom Winograd only)
  std::vector<std::string> warnings;  // low-memory lines, in order
};

// Byte counts of the tower's filters (element size 4 or 2).
struct TowerBytes {
  size_t conv = 0;         // one 3x3 convolution: filters^2 x 9
  size_t tower = 0;        // two convolutions per block
  size_t transformed = 0;  // the tower in the Winograd domain: 4 x tower
};
TowerBytes TowerBytesOf(int filters, int blocks, size_t element);

// Reads the backend options the way the chosen path needs them, each only
// when given as a boolean below the root of `options` (LeftAtDefault), so an
// option the path never reads stays unread and is refused afterwards:
// - "nhwc", half only; defaults to tensor cores; forced off by custom
//   Winograd.
// - "custom_winograd": float on; half off on tensor cores with fewer than
//   256 filters (or on 7.5 with a runtime older than 11.0), else on. When it
//   is not given, on, and the transformed tower needs more than half the
//   device's memory, it is turned off with a warning.
// - "res_block_fusing", only with custom Winograd: half on up to 384
//   filters, float off. Never on without residual blocks.
// Warnings: the tower above 0.6 of the memory; turning custom Winograd off;
// custom Winograd on with the transformed tower above 0.4 of it.
CudnnPaths ChooseCudnnPaths(bool half, const GpuInfo& gpu, int runtime_version, int filters,
                            int blocks, const OptionsDict& options);

// Channels of the workspace query's convolution: the widest convolution of
// the network (the 112 input planes at least).
int WorkspaceChannels(int filters, int policy_conv_channels);

// One Winograd-transformed activation tensor of `filters` channels for
// max_batch positions (36 values per 4x4 tile: 2.25 per square), truncated.
size_t TransformedTensorBytes(int max_batch, int filters, size_t element);

// The scratch every layer shares: the cuDNN workspace, three 3x3
// convolutions' filters, 128 MiB, and with custom Winograd two transformed
// tensors; and room to stage the largest weights while loading.
size_t CudnnScratchBytes(size_t workspace, const TowerBytes& tower, size_t transformed_tensor,
                         bool custom_winograd, size_t loading);

// The three activation buffers: the expanded input, the largest layer
// output, and with block fusing a transformed tensor.
size_t CudnnActivationBytes(int max_batch, size_t element, size_t largest_layer_output,
                            size_t transformed_tensor, bool res_block_fusing);

}  // namespace cudnn_backend
}  // namespace vantal
