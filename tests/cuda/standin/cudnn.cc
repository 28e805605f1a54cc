// The cuDNN entry points the cuDNN network calls, answered on the host
// (standin.h): handles of a device, descriptors as plain records (each a
// tracked library object), direct convolutions in N, C, H, W and N, H, W, C
// computing y = act(alpha1 * conv(x) + alpha2 * z + bias), and an accurate
// softmax per instance.
//
// Argument checks as the library makes them: shapes or element types that do
// not fit one another are CUDNN_STATUS_BAD_PARAM, and so is a workspace
// smaller than the query asks for; what the library does not run is
// CUDNN_STATUS_NOT_SUPPORTED: the fused call with an activation other than
// ReLU, or with the identity outside the implicit precomputed GEMM
// algorithm, and Winograd for filters other than 3x3 and 5x5. Beyond what the
// networks use (forward algorithms IMPLICIT_GEMM, IMPLICIT_PRECOMP_GEMM and
// WINOGRAD_NONFUSED; softmax FAST and ACCURATE per instance) everything is
// CUDNN_STATUS_NOT_SUPPORTED too.
//
// Sums are taken in double precision and rounded once to the output type.
// NaN always propagates (the library's NOT_PROPAGATE_NAN ReLU would turn it
// into 0): a NaN only ever comes from memory nobody wrote, and that must
// show.

#include <cuda_fp16.h>
#include <cudnn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "standin.h"

// cudnn.h declares its handle and descriptors as pointers to structs of these names, which is why
// they sit in the global namespace and must keep their names. The device is fixed at creation.
struct cudnnContext {
  int device;
};
// A new descriptor has set = false and is refused until its setter has run. The setter assigns all
// fields by position, so their order here must match the braces there.
struct cudnnTensorStruct {
  bool set = false;
  cudnnTensorFormat_t format = CUDNN_TENSOR_NCHW;
  cudnnDataType_t type = CUDNN_DATA_FLOAT;
  int n = 0, c = 0, h = 0, w = 0;
};
// k is the number of filters, which is the output's channel count, and c is the input's. Type
// comes before format here, the other way round from the tensor, and the setter's braces follow
// that order.
struct cudnnFilterStruct {
  bool set = false;
  cudnnDataType_t type = CUDNN_DATA_FLOAT;
  cudnnTensorFormat_t format = CUDNN_TENSOR_NCHW;
  int k = 0, c = 0, h = 0, w = 0;
};
// The math type has a setter of its own and may be chosen before or after the other fields;
// setting those carries it over.
struct cudnnConvolutionStruct {
  bool set = false;
  int pad_h = 0, pad_w = 0, stride_h = 1, stride_w = 1, dilation_h = 1, dilation_w = 1;
  cudnnConvolutionMode_t mode = CUDNN_CROSS_CORRELATION;
  cudnnDataType_t compute = CUDNN_DATA_FLOAT;
  cudnnMathType_t math = CUDNN_DEFAULT_MATH;
};
struct cudnnActivationStruct {
  bool set = false;
  cudnnActivationMode_t mode = CUDNN_ACTIVATION_RELU;
};

namespace vantal::cuda_standin {
namespace {

// These texts tag the objects in the live table and also appear in violation messages. Create,
// Usable and Destroy must use the same one for a type, or a live object is reported as dead.
constexpr const char* kHandle = "cudnnHandle";
constexpr const char* kTensor = "cudnnTensorDescriptor";
constexpr const char* kFilter = "cudnnFilterDescriptor";
constexpr const char* kConvolution = "cudnnConvolutionDescriptor";
constexpr const char* kActivation = "cudnnActivationDescriptor";

// Counts the call as well as looking for a fault, so an entry point goes through it once. Those
// that use HandleProblem or Prepare must not call it again.
std::optional<cudnnStatus_t> Fault(const char* function) {
  if (auto fault = TakeInjectedFault(function)) return static_cast<cudnnStatus_t>(*fault);
  return std::nullopt;
}

// A handle usable on the calling thread's current device.
std::optional<cudnnStatus_t> HandleProblem(const char* function, cudnnHandle_t handle) {
  if (auto fault = Fault(function)) return fault;
  // Null is only a bad parameter. A handle that was destroyed is also recorded as a violation, and
  // its memory is not read, because IsLive comes before the device is looked at.
  if (!handle || !IsLive(handle, kHandle)) return CUDNN_STATUS_BAD_PARAM;
  if (handle->device != CurrentDevice()) {
    RecordViolation(std::string(function) + ": handle of device " + std::to_string(handle->device) +
                    " used on device " + std::to_string(CurrentDevice()));
    return CUDNN_STATUS_EXECUTION_FAILED;
  }
  return std::nullopt;
}

bool KnownType(cudnnDataType_t type) { return type == CUDNN_DATA_FLOAT || type == CUDNN_DATA_HALF; }
bool KnownFormat(cudnnTensorFormat_t format) {
  return format == CUDNN_TENSOR_NCHW || format == CUDNN_TENSOR_NHWC;
}
// Anything but half counts as 4 bytes. That holds because the tensor and filter setters let only
// float and half through.
size_t ElementBytes(cudnnDataType_t type) { return type == CUDNN_DATA_HALF ? 2 : 4; }

// The new object belongs to the caller until the matching destroy call. On a fault or a null out
// pointer nothing is created or tracked.
template <class S>
cudnnStatus_t Create(const char* function, const char* kind, S** out) {
  if (auto fault = Fault(function)) return *fault;
  if (!out) return CUDNN_STATUS_BAD_PARAM;
  *out = new S();
  TrackObject(*out, kind);
  return CUDNN_STATUS_SUCCESS;
}

template <class S>
cudnnStatus_t Destroy(const char* function, const char* kind, S* object) {
  // The fault is taken first so that the call is counted, but it is only returned at the end,
  // after the object is gone.
  const auto fault = Fault(function);
  if (!object) return fault.value_or(CUDNN_STATUS_SUCCESS);
  // The table is asked before the delete, so destroying an object twice ends here with a bad
  // parameter and does not free it again.
  if (!UntrackObject(object, kind)) return CUDNN_STATUS_BAD_PARAM;
  delete object;  // even when a fault is reported: the stand-in leaks nothing
  return fault.value_or(CUDNN_STATUS_SUCCESS);
}

// Yields the descriptor, or null if it cannot be used. The order matters: null is no violation,
// and the set flag is read only after the object is known to be live.
template <class S>
const S* Usable(const S* object, const char* kind) {
  if (!object || !IsLive(object, kind) || !object->set) return nullptr;
  return object;
}

// The cast on the first factor makes the whole product size_t, so it is not computed in int.
size_t Elements(const cudnnTensorStruct& t) { return static_cast<size_t>(t.n) * t.c * t.h * t.w; }

// The element type is part of the match, so a byte count worked out for one tensor also holds for
// the other.
bool SameShape(const cudnnTensorStruct& a, const cudnnTensorStruct& b) {
  return a.n == b.n && a.c == b.c && a.h == b.h && a.w == b.w && a.type == b.type;
}

// Element (n, c, y, x) of a 4-d tensor in its format.
size_t TensorIndex(cudnnTensorFormat_t format, int C, int H, int W, int n, int c, int y, int x) {
  // For C = 3, H = 4, W = 5, the element n = 0, c = 1, y = 2, x = 3 is at (2 * 5 + 3) * 3 + 1 = 40
  // here, and at (1 * 4 + 2) * 5 + 3 = 33 in the channels-first layout below.
  if (format == CUDNN_TENSOR_NHWC) return ((static_cast<size_t>(n) * H + y) * W + x) * C + c;
  return ((static_cast<size_t>(n) * C + c) * H + y) * W + x;
}

// The index counts elements, not bytes. Half and float both fit in double exactly, so nothing is
// lost on reading.
double Load(const void* p, cudnnDataType_t type, size_t i) {
  if (type == CUDNN_DATA_HALF) return __half2float(static_cast<const __half*>(p)[i]);
  return static_cast<const float*>(p)[i];
}

void Store(void* p, cudnnDataType_t type, size_t i, double v) {
  if (type == CUDNN_DATA_HALF) {
    static_cast<__half*>(p)[i] = __float2half(static_cast<float>(v));
  } else {
    static_cast<float*>(p)[i] = static_cast<float>(v);
  }
}

// A convolution the descriptors agree on.
struct Convolution {
  // These pointers are borrowed from the caller's descriptors for the length of one call. Each is
  // null if its descriptor was not usable, so Check must pass before anything else follows them.
  const cudnnTensorStruct* x;
  const cudnnFilterStruct* w;
  const cudnnConvolutionStruct* conv;
  const cudnnTensorStruct* y;
  cudnnConvolutionFwdAlgo_t algo;
};

int OutputSize(int input, int pad, int filter, int stride, int dilation) {
  // The filter covers dilation * (filter - 1) + 1 inputs, and the division drops a last step that
  // does not fit. Input 224, pad 3, filter 7, stride 2, dilation 1 gives (224 + 6 - 6 - 1) / 2 + 1
  // = 112.
  return (input + 2 * pad - dilation * (filter - 1) - 1) / stride + 1;
}

cudnnStatus_t Check(const Convolution& c) {
  // Described leaves null for a descriptor that is missing, destroyed or never set, and this line
  // turns each of those into a bad parameter.
  if (!c.x || !c.w || !c.conv || !c.y) return CUDNN_STATUS_BAD_PARAM;
  const auto& x = *c.x;
  const auto& w = *c.w;
  const auto& conv = *c.conv;
  const auto& y = *c.y;
  // The filter must span all input channels, so grouped convolutions are refused here. Input,
  // filter and output share one element type.
  if (x.c != w.c || y.c != w.k || y.n != x.n || x.type != w.type || y.type != x.type) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  if (y.h != OutputSize(x.h, conv.pad_h, w.h, conv.stride_h, conv.dilation_h) ||
      y.w != OutputSize(x.w, conv.pad_w, w.w, conv.stride_w, conv.dilation_w)) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  // Float data computes in float; half data in half or in float.
  if (x.type == CUDNN_DATA_FLOAT && conv.compute != CUDNN_DATA_FLOAT) {
    return CUDNN_STATUS_NOT_SUPPORTED;
  }
  // Shape errors have been returned by now, so a convolution that is both badly shaped and
  // unsupported reports the bad parameter.
  switch (c.algo) {
    case CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM:
    case CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM:
      return CUDNN_STATUS_SUCCESS;
    case CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD_NONFUSED:
      // Winograd runs only for square 3x3 or 5x5 filters with stride 1 and dilation 1; padding is
      // free.
      if (w.h != w.w || (w.h != 3 && w.h != 5) || conv.stride_h != 1 || conv.stride_w != 1 ||
          conv.dilation_h != 1 || conv.dilation_w != 1) {
        return CUDNN_STATUS_NOT_SUPPORTED;
      }
      return CUDNN_STATUS_SUCCESS;
    default:
      return CUDNN_STATUS_NOT_SUPPORTED;
  }
}

// The workspace an algorithm asks for: none for the implicit GEMM, a table
// of input offsets for its precomputed form, and for Winograd (4x4 output
// tiles of 6x6 values) the transformed input, output and filters.
size_t Workspace(const Convolution& c) {
  const auto& x = *c.x;
  const auto& w = *c.w;
  const auto& y = *c.y;
  switch (c.algo) {
    case CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM:
      // Eight bytes per filter position and input channel: 64 channels with a 3x3 filter ask for
      // 64 * 9 * 8 = 4608 bytes, whatever the image size.
      return static_cast<size_t>(w.c) * w.h * w.w * 8;
    case CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD_NONFUSED: {
      // Rounds up to whole tiles: an output 8 wide needs 2, one 9 wide needs 3. A float 8x8 output
      // with one image, 16 channels in and 32 out asks for 4 * 36 * (4 * 48 + 32 * 16) = 101376
      // bytes.
      const size_t tiles = static_cast<size_t>((y.h + 3) / 4) * ((y.w + 3) / 4);
      return ElementBytes(x.type) * 36 *
             (static_cast<size_t>(x.n) * tiles * (x.c + y.c) + static_cast<size_t>(w.k) * w.c);
    }
    default:
      return 0;
  }
}

// The convolution's raw sums, y's shape and layout, from the inputs in
// their own layouts.
std::vector<double> Convolve(const Convolution& c, const void* xp, const void* wp) {
  const auto& x = *c.x;
  const auto& w = *c.w;
  const auto& conv = *c.conv;
  const auto& y = *c.y;
  // The sums go to a vector of their own, so the caller's output is untouched until every input
  // has been read.
  std::vector<double> sums(Elements(y), 0.0);
  for (int n = 0; n < y.n; ++n) {
    for (int k = 0; k < y.c; ++k) {
      for (int oy = 0; oy < y.h; ++oy) {
        for (int ox = 0; ox < y.w; ++ox) {
          double sum = 0.0;
          for (int r = 0; r < w.h; ++r) {
            // Where the filter's row r falls in the input. With pad 3 and stride 2, output row 0
            // starts at -3 and output row 2 at 1. Positions outside the input are skipped, which
            // equals padding with zeros.
            const int iy = oy * conv.stride_h - conv.pad_h + r * conv.dilation_h;
            if (iy < 0 || iy >= x.h) continue;
            for (int s = 0; s < w.w; ++s) {
              const int ix = ox * conv.stride_w - conv.pad_w + s * conv.dilation_w;
              if (ix < 0 || ix >= x.w) continue;
              // True convolution reads the filter turned round.
              const int fr = conv.mode == CUDNN_CONVOLUTION ? w.h - 1 - r : r;
              const int fs = conv.mode == CUDNN_CONVOLUTION ? w.w - 1 - s : s;
              for (int ch = 0; ch < x.c; ++ch) {
                // Input and filter are indexed each in its own layout, so the two may differ. A
                // zero weight does not hide an unwritten input, since 0 times NaN is NaN.
                sum += Load(xp, x.type, TensorIndex(x.format, x.c, x.h, x.w, n, ch, iy, ix)) *
                       Load(wp, w.type, TensorIndex(w.format, w.c, w.h, w.w, k, ch, fr, fs));
              }
            }
          }
          sums[TensorIndex(y.format, y.c, y.h, y.w, n, k, oy, ox)] = sum;
        }
      }
    }
  }
  return sums;
}

// The scale factors are read as float even when the tensors are half. Callers check for null
// before this.
double Scalar(const void* p) { return *static_cast<const float*>(p); }

// Every array of a convolution call in device memory of the current device,
// and a workspace as large as the query asks for.
cudnnStatus_t CheckMemory(const char* function, const Convolution& c, const void* x, const void* w,
                          const void* y, const void* workspace, size_t workspace_bytes) {
  const std::string name(function);
  const size_t required = Workspace(c);
  // A larger workspace than needed is fine. A smaller one is a bad parameter and leaves no
  // violation, unlike memory out of range below.
  if (workspace_bytes < required) return CUDNN_STATUS_BAD_PARAM;
  // This is still the number of filter values; the element size is multiplied in at the call
  // below.
  const size_t filter_bytes = static_cast<size_t>(c.w->k) * c.w->c * c.w->h * c.w->w;
  // The checks stop at the first bad range, so one call records one violation. Where no workspace
  // is required its pointer is not looked at and may be null.
  if (!RequireRange(x, Elements(*c.x) * ElementBytes(c.x->type), (name + " x").c_str()) ||
      !RequireRange(w, filter_bytes * ElementBytes(c.w->type), (name + " w").c_str()) ||
      !RequireRange(y, Elements(*c.y) * ElementBytes(c.y->type), (name + " y").c_str()) ||
      (required > 0 && !RequireRange(workspace, required, (name + " workspace").c_str()))) {
    return CUDNN_STATUS_EXECUTION_FAILED;
  }
  return CUDNN_STATUS_SUCCESS;
}

// The checks every convolution call starts with: a usable handle,
// descriptors that agree, the algorithm, and the memory it touches.
cudnnStatus_t Prepare(const char* function, cudnnHandle_t handle, const Convolution& c,
                      const void* x, const void* w, const void* y, const void* workspace,
                      size_t workspace_bytes) {
  // The order is needed: Check rules out null descriptors before CheckMemory follows them. An
  // injected fault comes first and so hides any error in the descriptors or memory.
  if (auto problem = HandleProblem(function, handle)) return *problem;
  if (const cudnnStatus_t status = Check(c); status != CUDNN_STATUS_SUCCESS) return status;
  return CheckMemory(function, c, x, w, y, workspace, workspace_bytes);
}

Convolution Described(const cudnnTensorStruct* x, const cudnnFilterStruct* w,
                      const cudnnConvolutionStruct* conv, const cudnnTensorStruct* y,
                      cudnnConvolutionFwdAlgo_t algo) {
  // Usable runs here, before Prepare. A destroyed descriptor is thus recorded as a violation even
  // if the call goes on to return an injected fault.
  return {Usable(x, kTensor), Usable(w, kFilter), Usable(conv, kConvolution), Usable(y, kTensor),
          algo};
}

// The texts are literals, so the caller must not free them and they stay valid.
const char* StatusName(cudnnStatus_t status) {
  switch (status) {
    case CUDNN_STATUS_SUCCESS:
      return "CUDNN_STATUS_SUCCESS";
    case CUDNN_STATUS_NOT_INITIALIZED:
      return "CUDNN_STATUS_NOT_INITIALIZED";
    case CUDNN_STATUS_BAD_PARAM:
      return "CUDNN_STATUS_BAD_PARAM";
    case CUDNN_STATUS_NOT_SUPPORTED:
      return "CUDNN_STATUS_NOT_SUPPORTED";
    case CUDNN_STATUS_INTERNAL_ERROR:
      return "CUDNN_STATUS_INTERNAL_ERROR";
    case CUDNN_STATUS_INTERNAL_ERROR_HOST_ALLOCATION_FAILED:
      return "CUDNN_STATUS_INTERNAL_ERROR_HOST_ALLOCATION_FAILED";
    case CUDNN_STATUS_EXECUTION_FAILED:
      return "CUDNN_STATUS_EXECUTION_FAILED";
    default:
      return "CUDNN_STATUS_UNKNOWN";
  }
}

}  // namespace
}  // namespace vantal::cuda_standin

using namespace vantal::cuda_standin;

extern "C" {

// Takes no fault and is not counted, so it answers even when other calls are set to fail.
size_t cudnnGetVersion(void) { return CudnnVersion(); }

const char* cudnnGetErrorString(cudnnStatus_t status) { return StatusName(status); }

cudnnStatus_t cudnnCreate(cudnnHandle_t* handle) {
  if (auto fault = Fault("cudnnCreate")) return *fault;
  if (!handle) return CUDNN_STATUS_BAD_PARAM;
  // Create cannot be used here, as a handle needs a device to exist and stores which one is
  // current. A thread that switches devices needs another handle.
  if (!DeviceAvailable()) return CUDNN_STATUS_NOT_INITIALIZED;
  *handle = new cudnnContext{CurrentDevice()};
  TrackObject(*handle, kHandle);
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnDestroy(cudnnHandle_t handle) {
  return Destroy("cudnnDestroy", kHandle, handle);
}

cudnnStatus_t cudnnCreateTensorDescriptor(cudnnTensorDescriptor_t* desc) {
  return Create("cudnnCreateTensorDescriptor", kTensor, desc);
}

cudnnStatus_t cudnnDestroyTensorDescriptor(cudnnTensorDescriptor_t desc) {
  return Destroy("cudnnDestroyTensorDescriptor", kTensor, desc);
}

cudnnStatus_t cudnnSetTensor4dDescriptor(cudnnTensorDescriptor_t desc, cudnnTensorFormat_t format,
                                         cudnnDataType_t type, int n, int c, int h, int w) {
  if (auto fault = Fault("cudnnSetTensor4dDescriptor")) return *fault;
  // All checks come before the assignment, so a failed call leaves the descriptor as it was. Sizes
  // of at least 1 mean a set tensor is never empty.
  if (!desc || !IsLive(desc, kTensor) || n < 1 || c < 1 || h < 1 || w < 1) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  if (!KnownType(type) || !KnownFormat(format)) return CUDNN_STATUS_NOT_SUPPORTED;
  // The product is taken in double because it could overflow an int: 65536 x 65536 x 1 x 1 is
  // 4294967296, over the limit of 2147483647, and is refused.
  if (static_cast<double>(n) * c * h * w > std::numeric_limits<int32_t>::max()) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  *desc = {true, format, type, n, c, h, w};
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnCreateFilterDescriptor(cudnnFilterDescriptor_t* desc) {
  return Create("cudnnCreateFilterDescriptor", kFilter, desc);
}

cudnnStatus_t cudnnDestroyFilterDescriptor(cudnnFilterDescriptor_t desc) {
  return Destroy("cudnnDestroyFilterDescriptor", kFilter, desc);
}

cudnnStatus_t cudnnSetFilter4dDescriptor(cudnnFilterDescriptor_t desc, cudnnDataType_t type,
                                         cudnnTensorFormat_t format, int k, int c, int h, int w) {
  if (auto fault = Fault("cudnnSetFilter4dDescriptor")) return *fault;
  if (!desc || !IsLive(desc, kFilter) || k < 1 || c < 1 || h < 1 || w < 1) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  // As with tensors, an unknown type or layout is unsupported, not a bad parameter, and the
  // descriptor keeps its earlier values.
  if (!KnownType(type) || !KnownFormat(format)) return CUDNN_STATUS_NOT_SUPPORTED;
  *desc = {true, type, format, k, c, h, w};
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnCreateConvolutionDescriptor(cudnnConvolutionDescriptor_t* desc) {
  return Create("cudnnCreateConvolutionDescriptor", kConvolution, desc);
}

cudnnStatus_t cudnnDestroyConvolutionDescriptor(cudnnConvolutionDescriptor_t desc) {
  return Destroy("cudnnDestroyConvolutionDescriptor", kConvolution, desc);
}

cudnnStatus_t cudnnSetConvolution2dDescriptor(cudnnConvolutionDescriptor_t desc, int pad_h,
                                              int pad_w, int u, int v, int dilation_h,
                                              int dilation_w, cudnnConvolutionMode_t mode,
                                              cudnnDataType_t compute) {
  if (auto fault = Fault("cudnnSetConvolution2dDescriptor")) return *fault;
  // u is stored as the vertical stride and v as the horizontal one. Strides below 1 must be
  // refused because OutputSize divides by them.
  if (!desc || !IsLive(desc, kConvolution) || pad_h < 0 || pad_w < 0 || u < 1 || v < 1 ||
      dilation_h < 1 || dilation_w < 1 ||
      (mode != CUDNN_CONVOLUTION && mode != CUDNN_CROSS_CORRELATION)) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  if (!KnownType(compute)) return CUDNN_STATUS_NOT_SUPPORTED;
  // Saved first because the assignment below replaces the whole struct and would put a math type
  // chosen earlier back to the default.
  const cudnnMathType_t math = desc->math;
  *desc = {true, pad_h, pad_w, u, v, dilation_h, dilation_w, mode, compute, math};
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnSetConvolutionMathType(cudnnConvolutionDescriptor_t desc, cudnnMathType_t math) {
  if (auto fault = Fault("cudnnSetConvolutionMathType")) return *fault;
  // A range test on the enum's values: anything between the default and the FMA type is accepted
  // and stored.
  if (!desc || !IsLive(desc, kConvolution) || math < CUDNN_DEFAULT_MATH || math > CUDNN_FMA_MATH) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  desc->math = math;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnCreateActivationDescriptor(cudnnActivationDescriptor_t* desc) {
  return Create("cudnnCreateActivationDescriptor", kActivation, desc);
}

cudnnStatus_t cudnnDestroyActivationDescriptor(cudnnActivationDescriptor_t desc) {
  return Destroy("cudnnDestroyActivationDescriptor", kActivation, desc);
}

// The NaN mode and the coefficient are accepted but have no effect. Any activation mode can be
// stored; the fused convolution is what refuses those it does not run.
cudnnStatus_t cudnnSetActivationDescriptor(cudnnActivationDescriptor_t desc,
                                           cudnnActivationMode_t mode, cudnnNanPropagation_t,
                                           double) {
  if (auto fault = Fault("cudnnSetActivationDescriptor")) return *fault;
  if (!desc || !IsLive(desc, kActivation)) return CUDNN_STATUS_BAD_PARAM;
  *desc = {true, mode};
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnGetConvolutionForwardWorkspaceSize(
    cudnnHandle_t handle, const cudnnTensorDescriptor_t x, const cudnnFilterDescriptor_t w,
    const cudnnConvolutionDescriptor_t conv, const cudnnTensorDescriptor_t y,
    cudnnConvolutionFwdAlgo_t algo, size_t* bytes) {
  if (auto problem = HandleProblem("cudnnGetConvolutionForwardWorkspaceSize", handle)) {
    return *problem;
  }
  const Convolution c = Described(x, w, conv, y, algo);
  // This is the same Check the convolution calls use, so an algorithm refused there is refused
  // here already, and the size returned is the one CheckMemory demands.
  if (const cudnnStatus_t status = Check(c); status != CUDNN_STATUS_SUCCESS) return status;
  if (!bytes) return CUDNN_STATUS_BAD_PARAM;
  *bytes = Workspace(c);
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnConvolutionForward(cudnnHandle_t handle, const void* alpha,
                                      const cudnnTensorDescriptor_t x_desc, const void* x,
                                      const cudnnFilterDescriptor_t w_desc, const void* w,
                                      const cudnnConvolutionDescriptor_t conv,
                                      cudnnConvolutionFwdAlgo_t algo, void* workspace,
                                      size_t workspace_bytes, const void* beta,
                                      const cudnnTensorDescriptor_t y_desc, void* y) {
  // A call without its scale factors returns before Prepare, so it is not counted and uses up no
  // injected fault.
  if (!alpha || !beta) return CUDNN_STATUS_BAD_PARAM;
  const Convolution c = Described(x_desc, w_desc, conv, y_desc, algo);
  if (const cudnnStatus_t status =
          Prepare("cudnnConvolutionForward", handle, c, x, w, y, workspace, workspace_bytes);
      status != CUDNN_STATUS_SUCCESS) {
    return status;
  }
  // From here on nothing can fail: y is written completely or, after an error above, not at all.
  const std::vector<double> sums = Convolve(c, x, w);
  const double a = Scalar(alpha), b = Scalar(beta);
  for (size_t i = 0; i < sums.size(); ++i) {
    // A beta of 0 reads nothing of y, as in the library.
    const double old = b == 0 ? 0.0 : b * Load(y, y_desc->type, i);
    Store(y, y_desc->type, i, a * sums[i] + old);
  }
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnConvolutionBiasActivationForward(
    cudnnHandle_t handle, const void* alpha1, const cudnnTensorDescriptor_t x_desc, const void* x,
    const cudnnFilterDescriptor_t w_desc, const void* w, const cudnnConvolutionDescriptor_t conv,
    cudnnConvolutionFwdAlgo_t algo, void* workspace, size_t workspace_bytes, const void* alpha2,
    const cudnnTensorDescriptor_t z_desc, const void* z, const cudnnTensorDescriptor_t bias_desc,
    const void* bias, const cudnnActivationDescriptor_t activation_desc,
    const cudnnTensorDescriptor_t y_desc, void* y) {
  const char* function = "cudnnConvolutionBiasActivationForward";
  const Convolution c = Described(x_desc, w_desc, conv, y_desc, algo);
  if (const cudnnStatus_t status =
          Prepare(function, handle, c, x, w, y, workspace, workspace_bytes);
      status != CUDNN_STATUS_SUCCESS) {
    return status;
  }
  // Prepare has covered only x, w, y and the workspace, so z, the bias and the activation get
  // their checks here.
  const cudnnTensorStruct* zd = Usable(z_desc, kTensor);
  const cudnnTensorStruct* bd = Usable(bias_desc, kTensor);
  const cudnnActivationStruct* act = Usable(activation_desc, kActivation);
  if (!zd || !bd || !act || !alpha1 || !alpha2 || !z || !bias) return CUDNN_STATUS_BAD_PARAM;
  const cudnnTensorStruct& yd = *c.y;
  // z must match the output exactly, and the bias is one value per output channel, shaped 1 x C x
  // 1 x 1.
  if (!SameShape(*zd, yd) || bd->n != 1 || bd->c != yd.c || bd->h != 1 || bd->w != 1 ||
      bd->type != yd.type) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  if (act->mode != CUDNN_ACTIVATION_RELU && act->mode != CUDNN_ACTIVATION_IDENTITY) {
    return CUDNN_STATUS_NOT_SUPPORTED;
  }
  // The identity is accepted with just one algorithm, so a network that picks another must add its
  // bias without the fused call.
  if (act->mode == CUDNN_ACTIVATION_IDENTITY &&
      algo != CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM) {
    return CUDNN_STATUS_NOT_SUPPORTED;
  }
  const std::string name(function);
  const double a1 = Scalar(alpha1), a2 = Scalar(alpha2);
  // With alpha2 at 0 the memory of z is neither checked nor read, though its pointer and
  // descriptor must still be given.
  if ((a2 != 0 &&
       !RequireRange(z, Elements(*zd) * ElementBytes(zd->type), (name + " z").c_str())) ||
      !RequireRange(bias, bd->c * ElementBytes(bd->type), (name + " bias").c_str())) {
    return CUDNN_STATUS_EXECUTION_FAILED;
  }
  const std::vector<double> sums = Convolve(c, x, w);
  for (int n = 0; n < yd.n; ++n) {
    for (int k = 0; k < yd.c; ++k) {
      for (int oy = 0; oy < yd.h; ++oy) {
        for (int ox = 0; ox < yd.w; ++ox) {
          // One index serves the sum, z and the output, which is what lets z and y be the same
          // memory.
          const size_t i = TensorIndex(yd.format, yd.c, yd.h, yd.w, n, k, oy, ox);
          // z may be y itself: each element is read before it is written.
          const double residual = a2 == 0 ? 0.0 : a2 * Load(z, zd->type, i);
          // With height and width 1, the bias for channel k is element k in either layout.
          double v = a1 * sums[i] + residual + Load(bias, bd->type, k);
          // Written as a comparison because NaN < 0 is false, so a NaN goes through. A sum of -3
          // with a residual of 1 and a bias of 0.5 gives -1.5 and is stored as 0.
          if (act->mode == CUDNN_ACTIVATION_RELU && v < 0) v = 0;
          Store(y, yd.type, i, v);
        }
      }
    }
  }
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnSoftmaxForward(cudnnHandle_t handle, cudnnSoftmaxAlgorithm_t algo,
                                  cudnnSoftmaxMode_t mode, const void* alpha,
                                  const cudnnTensorDescriptor_t x_desc, const void* x,
                                  const void* beta, const cudnnTensorDescriptor_t y_desc, void* y) {
  const char* function = "cudnnSoftmaxForward";
  if (auto problem = HandleProblem(function, handle)) return *problem;
  const cudnnTensorStruct* xd = Usable(x_desc, kTensor);
  const cudnnTensorStruct* yd = Usable(y_desc, kTensor);
  // x and y must agree in sizes and type, which allows the one byte count below to serve for both.
  if (!xd || !yd || !SameShape(*xd, *yd) || !alpha || !beta) return CUDNN_STATUS_BAD_PARAM;
  if ((algo != CUDNN_SOFTMAX_FAST && algo != CUDNN_SOFTMAX_ACCURATE) ||
      mode != CUDNN_SOFTMAX_MODE_INSTANCE) {
    return CUDNN_STATUS_NOT_SUPPORTED;
  }
  const size_t bytes = Elements(*xd) * ElementBytes(xd->type);
  if (!RequireRange(x, bytes, "cudnnSoftmaxForward x") ||
      !RequireRange(y, bytes, "cudnnSoftmaxForward y")) {
    return CUDNN_STATUS_EXECUTION_FAILED;
  }
  // One instance is all C x H x W values of a position, contiguous in
  // either layout.
  const size_t size = static_cast<size_t>(xd->c) * xd->h * xd->w;
  // The result is alpha times the softmax plus beta times what y held before.
  const double a = Scalar(alpha), b = Scalar(beta);
  std::vector<double> e(size);
  for (int n = 0; n < xd->n; ++n) {
    // Instances lie one after the other: with C x H x W = 10, instance 2 covers elements 20 to 29.
    // Each is normalized on its own.
    const size_t base = static_cast<size_t>(n) * size;
    double largest = -std::numeric_limits<double>::infinity();
    if (algo == CUDNN_SOFTMAX_ACCURATE) {
      // Subtracting the largest value keeps each exponent at 0 or below, so nothing overflows.
      // Inputs 1000 and 1001 become e^-1 and 1, total 1.368, and give 0.269 and 0.731. std::max
      // passes over a NaN here, but the exponential below still carries it into the total.
      for (size_t i = 0; i < size; ++i) largest = std::max(largest, Load(x, xd->type, base + i));
    } else {
      // The fast form shifts nothing. The results agree for moderate inputs, but a value above
      // about 709 overflows exp in double, and infinity divided by infinity gives NaN.
      largest = 0;
    }
    double total = 0;
    // All exponentials of the instance are stored before any output is written, so y may be the
    // same memory as x.
    for (size_t i = 0; i < size; ++i)
      total += e[i] = std::exp(Load(x, xd->type, base + i) - largest);
    for (size_t i = 0; i < size; ++i) {
      // As in the convolution, a beta of 0 must not read y: fresh device memory holds NaN, and 0
      // times NaN would spoil the result.
      const double old = b == 0 ? 0.0 : b * Load(y, yd->type, base + i);
      Store(y, yd->type, base + i, a * e[i] / total + old);
    }
  }
  return CUDNN_STATUS_SUCCESS;
}

}  // extern "C"
