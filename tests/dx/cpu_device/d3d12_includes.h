#pragma once

// The Direct3D 12 and DXGI declarations the CPU device implements: the same
// headers the backend is compiled against.

#include "neural/dx/d3d12_headers.h"
#include "neural/dx/dxgi_minimal.h"
