#pragma once

// The text of a COM status code, as the platform's COM error class gives it
// on Windows (where this backend's error messages come from): the system's
// message without a trailing line break; "IDispatch error #N" for the
// interface-defined codes 0x80040200..0x8004FFFF; "Unknown error 0x..." for a
// code the table does not know.

#include <string>

#include "neural/dx/d3d12_headers.h"

namespace vantal::dx_backend {

std::string HresultText(HRESULT code);

}  // namespace vantal::dx_backend
