// The cuBLAS entry points the backends call: handles with a device and a
// math mode, and GEMMs as an exact column-major reference with the
// library's argument checks (standin.h).

#include <cublas_v2.h>
#include <cuda_fp16.h>

#include <string>
#include <type_traits>
#include <vector>

#include "standin.h"

// Runs the cuBLAS calls on the CPU, reading and writing the matrices directly through the pointers
// given. A handle remembers the device current at its creation and stays registered until it is
// destroyed. Calls that use a handle first pass Precheck, which yields an injected fault or
// refuses a dead or foreign handle. The GEMM variants then reduce their arguments to one
// GemmShape, and RunGemm checks shape and memory ranges before it computes. The work is finished
// when the call returns, and failures come back as cuBLAS statuses.
struct cublasContext {
  int device;
  cublasMath_t mode;
};

namespace vantal::cuda_standin {
namespace {

// An empty result means the call may go on; otherwise the caller returns the status as it is. The
// injected fault comes first, so it is reported whatever the handle.
std::optional<cublasStatus_t> Precheck(const char* function, cublasHandle_t handle) {
  if (auto fault = TakeInjectedFault(function)) return static_cast<cublasStatus_t>(*fault);
  // Must come before the device comparison, which reads through the handle: a destroyed one points
  // to freed memory.
  if (!handle || !IsLive(handle, "cublasHandle")) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (handle->device != CurrentDevice()) {
    RecordViolation(std::string(function) + ": handle of device " + std::to_string(handle->device) +
                    " used on device " + std::to_string(CurrentDevice()));
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  return std::nullopt;
}

// These overloads let RunGemm do its arithmetic in double for both element types. Widening a half
// to float and then double is exact; rounding happens in Store.
float Load(const float* p, long long i) { return p[i]; }
float Load(const __half* p, long long i) { return __half2float(p[i]); }
void Store(float* p, long long i, double v) { p[i] = static_cast<float>(v); }
void Store(__half* p, long long i, double v) { p[i] = __float2half(static_cast<float>(v)); }

// Strides count elements, not bytes. Callers fill this with brace lists, so the order of the
// fields matters.
struct GemmShape {
  cublasOperation_t transa, transb;
  int m, n, k, lda, ldb, ldc;
  long long stride_a, stride_b, stride_c;
  int batch;
};

// The library's own checks of the shape and leading dimensions.
bool ValidShape(const GemmShape& g) {
  if (g.m < 0 || g.n < 0 || g.k < 0 || g.batch < 0) return false;
  // The product needs op(A) as m x k, so a transposed A is stored as k x m. With m = 4 and k = 3,
  // lda must then be at least 3 instead of 4.
  const int a_rows = g.transa == CUBLAS_OP_N ? g.m : g.k;
  const int b_rows = g.transb == CUBLAS_OP_N ? g.k : g.n;
  if (g.transa != CUBLAS_OP_N && g.transa != CUBLAS_OP_T) return false;
  if (g.transb != CUBLAS_OP_N && g.transb != CUBLAS_OP_T) return false;
  // Sizes of zero are valid, but a leading dimension must still be at least 1.
  return g.lda >= std::max(1, a_rows) && g.ldb >= std::max(1, b_rows) && g.ldc >= std::max(1, g.m);
}

// Bytes a column-major rows x cols matrix with leading dimension ld spans.
size_t Extent(int rows, int cols, int ld, size_t element) {
  // Without this, zero columns would turn cols - 1 into a huge size_t.
  if (rows == 0 || cols == 0) return 0;
  // The last column counts only its rows, not the full leading dimension. For 3 x 2 floats with ld
  // 4 that is (1 * 4 + 3) * 4 = 28 bytes, so a buffer may end right there.
  return (static_cast<size_t>(cols - 1) * ld + rows) * element;
}

// Computes C = alpha * op(A) * op(B) + beta * C for each batch item, one column of C at a time,
// summing in double.
template <class T>
cublasStatus_t RunGemm(const char* function, const GemmShape& g, const T* a, const T* b, T* c,
                       double alpha, double beta) {
  // Comes first because Extent relies on sizes that are not negative.
  if (!ValidShape(g)) return CUBLAS_STATUS_INVALID_VALUE;
  const int a_rows = g.transa == CUBLAS_OP_N ? g.m : g.k;
  const int a_cols = g.transa == CUBLAS_OP_N ? g.k : g.m;
  const int b_rows = g.transb == CUBLAS_OP_N ? g.k : g.n;
  const int b_cols = g.transb == CUBLAS_OP_N ? g.n : g.k;
  const std::string name(function);
  for (int batch = 0; batch < g.batch; ++batch) {
    const T* ab = a + batch * g.stride_a;
    const T* bb = b + batch * g.stride_b;
    T* cb = c + batch * g.stride_c;
    // Each item's ranges are checked before it is read or written. If a later item fails, the
    // results of the earlier ones stay in C.
    if (!RequireRange(ab, Extent(a_rows, a_cols, g.lda, sizeof(T)), (name + " A").c_str()) ||
        !RequireRange(bb, Extent(b_rows, b_cols, g.ldb, sizeof(T)), (name + " B").c_str()) ||
        !RequireRange(cb, Extent(g.m, g.n, g.ldc, sizeof(T)), (name + " C").c_str())) {
      return CUBLAS_STATUS_EXECUTION_FAILED;
    }
    std::vector<double> column(g.m);
    for (int j = 0; j < g.n; ++j) {
      std::fill(column.begin(), column.end(), 0.0);
      for (int l = 0; l < g.k; ++l) {
        // This is op(B) at row l, column j. With ldb 4, l = 1 and j = 2 it reads element 9
        // untransposed and element 6 transposed. The casts keep large offsets from overflowing
        // int.
        const double bv = g.transb == CUBLAS_OP_N ? Load(bb, l + static_cast<long long>(j) * g.ldb)
                                                  : Load(bb, j + static_cast<long long>(l) * g.ldb);
        // A zero factor skips the whole column of op(A), so a NaN or infinity there does not reach
        // the sum.
        if (bv == 0) continue;
        if (g.transa == CUBLAS_OP_N) {
          const T* col = ab + static_cast<long long>(l) * g.lda;
          for (int i = 0; i < g.m; ++i) column[i] += Load(col, i) * bv;
        } else {
          // Row i of op(A) is column i of the stored A, hence the swapped index.
          for (int i = 0; i < g.m; ++i) {
            column[i] += Load(ab, l + static_cast<long long>(i) * g.lda) * bv;
          }
        }
      }
      for (int i = 0; i < g.m; ++i) {
        const long long index = i + static_cast<long long>(j) * g.ldc;
        // As in BLAS, a beta of zero means C is not read, so uninitialised memory or a NaN in it
        // has no effect.
        const double old = beta == 0 ? 0.0 : Load(cb, index);
        double value = alpha * column[i] + beta * old;
        // Half products accumulate in single precision.
        if (std::is_same_v<T, __half>) value = static_cast<float>(value);
        Store(cb, index, value);
      }
    }
  }
  return CUBLAS_STATUS_SUCCESS;
}

}  // namespace
}  // namespace vantal::cuda_standin

using namespace vantal::cuda_standin;

extern "C" {

cublasStatus_t cublasCreate_v2(cublasHandle_t* handle) {
  if (auto fault = TakeInjectedFault("cublasCreate_v2")) return static_cast<cublasStatus_t>(*fault);
  if (!DeviceAvailable()) return CUBLAS_STATUS_NOT_INITIALIZED;
  *handle = new cublasContext{CurrentDevice(), CUBLAS_DEFAULT_MATH};
  // Registration is what lets Precheck and cublasDestroy_v2 accept the handle later.
  TrackObject(*handle, "cublasHandle");
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasDestroy_v2(cublasHandle_t handle) {
  if (auto fault = TakeInjectedFault("cublasDestroy_v2")) {
    // The stand-in leaks nothing even when it reports a failure.
    if (handle && UntrackObject(handle, "cublasHandle")) delete handle;
    return static_cast<cublasStatus_t>(*fault);
  }
  // Unregistering comes before the delete, so destroying a handle twice returns an error instead
  // of freeing it again. The current device is not compared here.
  if (!handle || !UntrackObject(handle, "cublasHandle")) return CUBLAS_STATUS_NOT_INITIALIZED;
  delete handle;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetMathMode(cublasHandle_t handle, cublasMath_t mode) {
  if (auto status = Precheck("cublasSetMathMode", handle)) return *status;
  // The mode is only remembered for cublasGetMathMode; the GEMMs do not read it, so it does not
  // change their results.
  handle->mode = mode;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasGetMathMode(cublasHandle_t handle, cublasMath_t* mode) {
  if (auto status = Precheck("cublasGetMathMode", handle)) return *status;
  *mode = handle->mode;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                              cublasOperation_t transb, int m, int n, int k, const float* alpha,
                              const float* a, int lda, const float* b, int ldb, const float* beta,
                              float* c, int ldc) {
  if (auto status = Precheck("cublasSgemm_v2", handle)) return *status;
  // Strides of 0 and a batch of 1 make RunGemm's loop run once on the pointers as given. Alpha and
  // beta are read here as host pointers.
  return RunGemm<float>("cublasSgemm_v2", {transa, transb, m, n, k, lda, ldb, ldc, 0, 0, 0, 1}, a,
                        b, c, *alpha, *beta);
}

cublasStatus_t cublasHgemm(cublasHandle_t handle, cublasOperation_t transa,
                           cublasOperation_t transb, int m, int n, int k, const __half* alpha,
                           const __half* a, int lda, const __half* b, int ldb, const __half* beta,
                           __half* c, int ldc) {
  if (auto status = Precheck("cublasHgemm", handle)) return *status;
  return RunGemm<__half>("cublasHgemm", {transa, transb, m, n, k, lda, ldb, ldc, 0, 0, 0, 1}, a, b,
                         c, __half2float(*alpha), __half2float(*beta));
}

cublasStatus_t cublasSgemmStridedBatched(cublasHandle_t handle, cublasOperation_t transa,
                                         cublasOperation_t transb, int m, int n, int k,
                                         const float* alpha, const float* a, int lda,
                                         long long stride_a, const float* b, int ldb,
                                         long long stride_b, const float* beta, float* c, int ldc,
                                         long long stride_c, int batch) {
  if (auto status = Precheck("cublasSgemmStridedBatched", handle)) return *status;
  return RunGemm<float>(
      "cublasSgemmStridedBatched",
      {transa, transb, m, n, k, lda, ldb, ldc, stride_a, stride_b, stride_c, batch}, a, b, c,
      *alpha, *beta);
}

// The matrices come untyped, so atype, btype and ctype decide how they are read, while compute
// decides the type of alpha and beta. The algorithm argument is ignored.
cublasStatus_t cublasGemmStridedBatchedEx(cublasHandle_t handle, cublasOperation_t transa,
                                          cublasOperation_t transb, int m, int n, int k,
                                          const void* alpha, const void* a, cudaDataType atype,
                                          int lda, long long stride_a, const void* b,
                                          cudaDataType btype, int ldb, long long stride_b,
                                          const void* beta, void* c, cudaDataType ctype, int ldc,
                                          long long stride_c, int batch,
                                          cublasComputeType_t compute, cublasGemmAlgo_t) {
  if (auto status = Precheck("cublasGemmStridedBatchedEx", handle)) return *status;
  if (atype != btype || btype != ctype) return CUBLAS_STATUS_NOT_SUPPORTED;
  const GemmShape shape{transa, transb, m,        n,        k,        lda,
                        ldb,    ldc,    stride_a, stride_b, stride_c, batch};
  const bool compute16 = compute == CUBLAS_COMPUTE_16F || compute == CUBLAS_COMPUTE_16F_PEDANTIC;
  const bool compute32 = compute == CUBLAS_COMPUTE_32F || compute == CUBLAS_COMPUTE_32F_PEDANTIC;
  // Float matrices go only with 32-bit compute; with a 16-bit compute type they fall through to
  // the refusal at the end.
  if (atype == CUDA_R_32F && compute32) {
    return RunGemm<float>("cublasGemmStridedBatchedEx", shape, static_cast<const float*>(a),
                          static_cast<const float*>(b), static_cast<float*>(c),
                          *static_cast<const float*>(alpha), *static_cast<const float*>(beta));
  }
  if (atype == CUDA_R_16F && (compute16 || compute32)) {
    // The scalars have the compute type.
    const double al = compute16 ? __half2float(*static_cast<const __half*>(alpha))
                                : *static_cast<const float*>(alpha);
    // Half matrices with 32-bit compute carry float scalars. Reading those as half would take two
    // of their four bytes: on a little-endian host 1.0f would become 0.
    const double be = compute16 ? __half2float(*static_cast<const __half*>(beta))
                                : *static_cast<const float*>(beta);
    return RunGemm<__half>("cublasGemmStridedBatchedEx", shape, static_cast<const __half*>(a),
                           static_cast<const __half*>(b), static_cast<__half*>(c), al, be);
  }
  return CUBLAS_STATUS_NOT_SUPPORTED;
}

}  // extern "C"
