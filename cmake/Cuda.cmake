# The CUDA toolkit, in two parts:
#   ZQ4_CUDA_TOOLKIT  its headers and libraries were found (FindCUDAToolkit):
#                     the host code and the emulation tests build.
#   ZQ4_CUDA_KERNELS  nvcc works too (check_language): the real kernels, the
#                     program zq4-cuda and the gpu tests build.
# and cuDNN 9, in the toolkit's folders or the system's:
#   ZQ4_CUDNN         cudnn.h was found: the cuDNN network's host code and its
#                     emulation tests build.
#   ZQ4_CUDNN_LIBRARY the library too; with ZQ4_CUDA_KERNELS, zq4-cudnn builds.
# The sanitizer builds leave nvcc out (it does not take their flags); they
# build and run the emulation only.
set(ZQ4_CUDA_TOOLKIT OFF)
set(ZQ4_CUDA_KERNELS OFF)
set(ZQ4_CUDNN OFF)
find_package(CUDAToolkit QUIET)
if(NOT CUDAToolkit_FOUND)
  message(STATUS "CUDA toolkit not found: zq4-cuda and zq4-cudnn are not built")
  return()
endif()
set(ZQ4_CUDA_TOOLKIT ON)

find_path(ZQ4_CUDNN_INCLUDE_DIR cudnn_version.h HINTS ${CUDAToolkit_INCLUDE_DIRS})
find_library(ZQ4_CUDNN_LIBRARY cudnn HINTS ${CUDAToolkit_LIBRARY_DIR})
if(ZQ4_CUDNN_INCLUDE_DIR)
  file(STRINGS ${ZQ4_CUDNN_INCLUDE_DIR}/cudnn_version.h cudnn_major REGEX "#define CUDNN_MAJOR ")
  string(REGEX REPLACE ".*CUDNN_MAJOR +([0-9]+).*" "\\1" cudnn_major "${cudnn_major}")
  if(cudnn_major EQUAL 9)
    set(ZQ4_CUDNN ON)
  else()
    message(STATUS "cuDNN ${cudnn_major} found, 9 needed: zq4-cudnn is not built")
  endif()
else()
  message(STATUS "cuDNN not found: zq4-cudnn is not built")
endif()

if(ZQ4_SANITIZE)
  message(STATUS "Sanitizer build: the CUDA kernels and programs are left out, the emulation tests run")
  return()
endif()
include(CheckLanguage)
if(NOT CMAKE_CUDA_COMPILER)
  set(CMAKE_CUDA_COMPILER ${CUDAToolkit_NVCC_EXECUTABLE})
endif()
check_language(CUDA)
if(NOT CMAKE_CUDA_COMPILER)
  message(STATUS "No working nvcc: zq4-cuda and zq4-cudnn are not built")
  return()
endif()
# nvcc 13 builds for compute capability 7.5 and newer only: machine code for
# the architectures up to 9.0, and PTX for 7.5 that newer drivers compile.
set(CMAKE_CUDA_ARCHITECTURES 75-real 80-real 86-real 89-real 90-real 75-virtual)
if(CCACHE_PROGRAM)
  set(CMAKE_CUDA_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()
# The shared runtime, as CUDA::cudart; the link of a program that carries
# CUDA objects adds the toolkit's implicit libraries, found here.
set(CMAKE_CUDA_RUNTIME_LIBRARY Shared)
enable_language(CUDA)
link_directories(${CUDAToolkit_LIBRARY_DIR})
set(ZQ4_CUDA_KERNELS ON)
