// The Eigen matrix products, compiled once per instruction-set level: each
// gemm_eigen_<level>.cc defines ZQ4_EIGEN_LEVEL and includes this file with
// its own -march. Eigen picks its vector code from the compiler's target
// macros, so one translation unit serves one level. Its namespace is renamed
// per level, so no Eigen template built for one level can stand in for the
// same template of another at link time (the kernel-objects test checks that
// nothing else is shared either).

#ifndef ZQ4_EIGEN_LEVEL
#error "define ZQ4_EIGEN_LEVEL before including gemm_eigen_impl.h"
#endif

#define ZQ4_EIGEN_CONCAT2(a, b) a##b
#define ZQ4_EIGEN_CONCAT(a, b) ZQ4_EIGEN_CONCAT2(a, b)
#define Eigen ZQ4_EIGEN_CONCAT(Eigen_, ZQ4_EIGEN_LEVEL)
#define ZQ4_EIGEN_NAMESPACE ZQ4_EIGEN_CONCAT(eigen_, ZQ4_EIGEN_LEVEL)

#include <Eigen/Core>

#include "neural/blas/gemm_eigen_levels.h"

namespace vantal::blas::ZQ4_EIGEN_NAMESPACE {
namespace {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
using ConstMap = Eigen::Map<const Matrix, Eigen::Unaligned, Eigen::OuterStride<>>;
using MutableMap = Eigen::Map<Matrix, Eigen::Unaligned, Eigen::OuterStride<>>;
using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vector = Eigen::Matrix<float, Eigen::Dynamic, 1>;

class EigenProducts final : public Gemm {
 public:
  std::string Name() const override { return "Eigen"; }

  void Multiply(bool transpose_a, int m, int n, int k, const float* a, int lda, const float* b,
                int ldb, float* c, int ldc) const override {
    MutableMap cm(c, m, n, Eigen::OuterStride<>(ldc));
    ConstMap bm(b, k, n, Eigen::OuterStride<>(ldb));
    if (transpose_a) {
      ConstMap am(a, k, m, Eigen::OuterStride<>(lda));
      cm.noalias() = am.transpose() * bm;
    } else {
      ConstMap am(a, m, k, Eigen::OuterStride<>(lda));
      cm.noalias() = am * bm;
    }
  }

  void MatVec(int rows, int cols, const float* a, const float* x, float* y) const override {
    Eigen::Map<const RowMatrix> am(a, rows, cols);
    Eigen::Map<const Vector> xv(x, cols);
    Eigen::Map<Vector> yv(y, rows);
    yv.noalias() = am * xv;
  }

  float Dot(int n, const float* x, const float* y) const override {
    return Eigen::Map<const Vector>(x, n).dot(Eigen::Map<const Vector>(y, n));
  }
};

}  // namespace

const Gemm& Products() {
  static const EigenProducts gemm;
  return gemm;
}

}  // namespace vantal::blas::ZQ4_EIGEN_NAMESPACE

#undef Eigen
#undef ZQ4_EIGEN_NAMESPACE
