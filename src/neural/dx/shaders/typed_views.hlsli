// Direct3D 12 takes the element format of a typed UAV (RWBuffer) from its
// view, so one shader serves the half and the single-precision tensors. A
// compiler for Vulkan needs the format in the shader instead: it defines
// VK_TYPED_HALF (1: R16 and R16G16B16A16 float views, 0: R32 and
// R32G32B32A32) and builds one variant per precision. For dxc the two
// annotations are empty.

#ifndef TYPED_VIEWS_HLSLI
#define TYPED_VIEWS_HLSLI

#if !defined(VK_TYPED_HALF)
#define FORMAT_R
#define FORMAT_RGBA
#elif VK_TYPED_HALF
#define FORMAT_R [[spv::format_r16f]]
#define FORMAT_RGBA [[spv::format_rgba16f]]
#else
#define FORMAT_R [[spv::format_r32f]]
#define FORMAT_RGBA [[spv::format_rgba32f]]
#endif

#endif
