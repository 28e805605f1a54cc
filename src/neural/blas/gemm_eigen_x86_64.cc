// Builds the Eigen products as eigen_x86_64::Products, with Eigen renamed Eigen_x86_64.
#define ZQ4_EIGEN_LEVEL x86_64
#include "neural/blas/gemm_eigen_impl.h"
