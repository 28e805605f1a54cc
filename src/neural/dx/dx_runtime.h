#pragma once

// The three entry points of the Direct3D 12 and DXGI runtime that the backend
// calls. The program loads the platform's runtime (LoadSystemDxRuntime);
// tests give a device of their own through the same interface.

#include <functional>
#include <memory>

#include "neural/dx/d3d12_headers.h"

namespace vantal::dx_backend {

// Threads: each call may come from any thread (the backend creates networks
// on the thread that applies the options).
class DxRuntime {
 public:
  virtual ~DxRuntime() = default;
  // CreateDXGIFactory2(flags, riid, factory).
  virtual HRESULT CreateDxgiFactory(UINT flags, REFIID riid, void** factory) = 0;
  // D3D12CreateDevice(adapter, minimum feature level, riid, device).
  virtual HRESULT CreateDevice(IUnknown* adapter, D3D_FEATURE_LEVEL level, REFIID riid,
                               void** device) = 0;
  // D3D12SerializeRootSignature(description, version, blob, error blob).
  virtual HRESULT SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* description,
                                         D3D_ROOT_SIGNATURE_VERSION version, ID3DBlob** blob,
                                         ID3DBlob** error_blob) = 0;
};

// Gives the runtime a network is built on; throws Exception ("Dx error: ...")
// when there is none. Called once per network construction.
using DxRuntimeLoader = std::function<std::shared_ptr<DxRuntime>()>;

// The platform's runtime, loaded on first use and kept for the process:
// libd3d12.so for Direct3D 12 and libdxgi.so (else libd3d12.so) for
// CreateDXGIFactory2. Throws Exception "Dx error: ..." naming what could not
// be loaded, on every call while it cannot.
std::shared_ptr<DxRuntime> LoadSystemDxRuntime();

}  // namespace vantal::dx_backend
