#pragma once

// The OpenCL C texts of the backend's program, compiled at run time. The
// program is, in this order: kOpenCLSourceHeader, kConvolve1Source,
// kWinogradSource, kSqueezeExcitationSource, SgemmSource(), kXgemvSource,
// kPolicyMapSource. The tuner compiles SgemmSource() alone.
//
// Layouts the kernels share (floats): activations (n, c, s) at
// (n * channels + c) * 64 + s, square s = rank * 8 + file; transformed
// Winograd input V (xi, c, tile) at xi * Cpad * Ppad + c * Ppad + tile;
// products M (xi, tile, o) at xi * Kpad * Ppad + tile * Kpad + o; padded
// filters (xi, c, o) at xi * Kpad * Cpad + c * Kpad + o.

#include <string>
#include <string_view>

namespace vantal::opencl {

// Compiler options of every build of the program.
inline constexpr std::string_view kOpenCLBuildOptions =
    "-cl-mad-enable -cl-fast-relaxed-math -cl-no-signed-zeros -cl-denorms-are-zero";

// net_t, vload_net_t, vstore_net_t, BOARD_SIZE, BOARD_SQUARES.
extern const std::string_view kOpenCLSourceHeader;
// convolve1, merge_bn: 1x1 convolution in two steps.
extern const std::string_view kConvolve1Source;
// in_transform, out_transform_fused_bn, out_transform_fused_bn_in.
extern const std::string_view kWinogradSource;
// global_avg_pooling, apply_se.
extern const std::string_view kSqueezeExcitationSource;
// policymap: gather of a convolutional policy head's outputs.
extern const std::string_view kPolicyMapSource;
// Xgemv: batched matrix-vector product with bias and optional ReLU. Needs
// the common definitions at the start of SgemmSource().
extern const std::string_view kXgemvSource;

// XgemmBatched, the batched, tunable matrix product: its five pieces
// (common definitions; tuning parameters and tile moves; multiply-add and
// store; body; entry point) joined once.
const std::string& SgemmSource();

// The whole program text in program order.
std::string OpenCLProgramSource();

}  // namespace vantal::opencl
