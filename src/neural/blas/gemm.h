#pragma once

#include <string>

namespace vantal::blas {

// The matrix products of the CPU backend, behind one small interface so the
// same layer code runs on OpenBLAS or on Eigen. Every matrix is column-major
// with an explicit leading dimension. Implementations are stateless and
// thread-safe: any number of threads may call one instance at once.
class Gemm {
 public:
  virtual ~Gemm() = default;

  // "OpenBLAS" or "Eigen".
  virtual std::string Name() const = 0;

  // c (m x n, leading dimension ldc) = op(a) * b, with op(a) an m x k matrix:
  // a itself (m x k, leading dimension lda) or, with transpose_a, the
  // transpose of a stored k x m matrix (leading dimension lda). b is k x n
  // with leading dimension ldb. c is overwritten (beta = 0).
  virtual void Multiply(bool transpose_a, int m, int n, int k, const float* a, int lda,
                        const float* b, int ldb, float* c, int ldc) const = 0;

  // y (rows) = a * x, a being rows x cols in row-major order (the
  // outputs x inputs layout of dense weights); y is overwritten.
  virtual void MatVec(int rows, int cols, const float* a, const float* x, float* y) const = 0;

  // The dot product of two contiguous vectors of n floats.
  virtual float Dot(int n, const float* x, const float* y) const = 0;
};

}  // namespace vantal::blas
