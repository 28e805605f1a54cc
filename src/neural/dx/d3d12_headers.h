#pragma once

// The Direct3D 12 headers of the platform (on Linux: Debian's
// directx-headers-dev with its COM adapter), and the interface ids of
// __uuidof / IID_PPV_ARGS. Every file of the backend includes them through
// this one.

#include <wsl/winadapter.h>
// winadapter first: d3d12.h needs its COM definitions.
#include <d3d12.h>
#include <dxguids/dxguids.h>
