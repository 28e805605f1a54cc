#pragma once

// The one place that includes the OpenCL C++ object wrapper: exceptions on
// (every failing call throws cl::Error carrying the call's name and status),
// OpenCL 1.2 calls only, so the backend runs on any 1.2 device.

#define CL_HPP_ENABLE_EXCEPTIONS
#define CL_HPP_TARGET_OPENCL_VERSION 120
#define CL_HPP_MINIMUM_OPENCL_VERSION 120

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#pragma GCC diagnostic ignored "-Wignored-attributes"
#include <CL/opencl.hpp>
#pragma GCC diagnostic pop
