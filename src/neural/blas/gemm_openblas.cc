#include "neural/blas/gemm_openblas.h"

#include <cblas.h>

namespace vantal::blas {
namespace {

class OpenBlas final : public Gemm {
 public:
  std::string Name() const override { return "OpenBLAS"; }

  void Multiply(bool transpose_a, int m, int n, int k, const float* a, int lda, const float* b,
                int ldb, float* c, int ldc) const override {
    cblas_sgemm(CblasColMajor, transpose_a ? CblasTrans : CblasNoTrans, CblasNoTrans, m, n, k, 1.0f,
                a, lda, b, ldb, 0.0f, c, ldc);
  }

  void MatVec(int rows, int cols, const float* a, const float* x, float* y) const override {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, rows, cols, 1.0f, a, cols, x, 1, 0.0f, y, 1);
  }

  float Dot(int n, const float* x, const float* y) const override {
    return cblas_sdot(n, x, 1, y, 1);
  }
};

}  // namespace

const Gemm& OpenBlasGemm() {
  static const OpenBlas gemm;
  return gemm;
}

void SetOpenBlasThreads(int threads) { openblas_set_num_threads(threads); }
int OpenBlasProcessorCount() { return openblas_get_num_procs(); }
std::string OpenBlasConfig() { return openblas_get_config(); }
std::string OpenBlasCoreName() { return openblas_get_corename(); }

}  // namespace vantal::blas
