#include "neural/blas/gemm_eigen.h"

#include <Eigen/Core>

namespace vantal::blas {
namespace {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
using ConstMap = Eigen::Map<const Matrix, Eigen::Unaligned, Eigen::OuterStride<>>;
using MutableMap = Eigen::Map<Matrix, Eigen::Unaligned, Eigen::OuterStride<>>;
using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vector = Eigen::Matrix<float, Eigen::Dynamic, 1>;

class Eigen3 final : public Gemm {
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

const Gemm& EigenGemm() {
  static const Eigen3 gemm;
  return gemm;
}

std::string EigenVersion() {
  return std::to_string(EIGEN_WORLD_VERSION) + "." + std::to_string(EIGEN_MAJOR_VERSION) + "." +
         std::to_string(EIGEN_MINOR_VERSION);
}

}  // namespace vantal::blas
