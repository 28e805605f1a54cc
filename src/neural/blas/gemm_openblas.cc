/*
 * Forwards the Gemm interface to CBLAS functions reached through the object that OpenBlas()
 * returns.
 */
#include "neural/blas/gemm_openblas.h"

#include <cblas.h>

#include "neural/blas/openblas_library.h"

namespace vantal::blas {
namespace {

class OpenBlasProducts final : public Gemm {
 public:
  explicit OpenBlasProducts(const OpenBlasLibrary& lib) : lib_(lib) {}

  std::string Name() const override { return "OpenBLAS"; }

  void Multiply(bool transpose_a, int m, int n, int k, const float* a, int lda, const float* b,
                int ldb, float* c, int ldc) const override {
    // With beta 0 the old contents of c do not enter the result, so c may be uninitialised
    // scratch.
    lib_.sgemm(CblasColMajor, transpose_a ? CblasTrans : CblasNoTrans, CblasNoTrans, m, n, k, 1.0f,
               a, lda, b, ldb, 0.0f, c, ldc);
  }

  void MatVec(int rows, int cols, const float* a, const float* x, float* y) const override {
    // Row-major order makes the leading dimension cols: with 2 x 3 weights, y[1] uses a[3] to
    // a[5].
    lib_.sgemv(CblasRowMajor, CblasNoTrans, rows, cols, 1.0f, a, cols, x, 1, 0.0f, y, 1);
  }

  float Dot(int n, const float* x, const float* y) const override {
    return lib_.sdot(n, x, 1, y, 1);
  }

 private:
  // Held by reference, so the library object must outlive this one.
  const OpenBlasLibrary& lib_;
};

}  // namespace

const Gemm& OpenBlasGemm() {
  // If OpenBlas() throws, the static stays unbuilt and the next call tries again.
  static const OpenBlasProducts gemm(OpenBlas());
  return gemm;
}

void SetOpenBlasThreads(int threads) { OpenBlas().set_num_threads(threads); }
int OpenBlasProcessorCount() { return OpenBlas().get_num_procs(); }
std::string OpenBlasConfig() { return OpenBlas().get_config(); }
std::string OpenBlasCoreName() { return OpenBlas().get_corename(); }

}  // namespace vantal::blas
