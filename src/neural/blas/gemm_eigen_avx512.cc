// Builds the Eigen products as eigen_avx512::Products, with Eigen renamed Eigen_avx512.
#define ZQ4_EIGEN_LEVEL avx512
#include "neural/blas/gemm_eigen_impl.h"
