// Builds the Eigen products as eigen_avx2::Products, with Eigen renamed Eigen_avx2.
#define ZQ4_EIGEN_LEVEL avx2
#include "neural/blas/gemm_eigen_impl.h"
