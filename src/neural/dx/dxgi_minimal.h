#pragma once

// The DXGI declarations the DirectX 12 backend uses, for a platform whose
// Direct3D headers come without DXGI's: an adapter factory that enumerates
// adapters by index, and its creation function. Only EnumAdapters is called;
// the interfaces declare the methods before it so that its table slot is the
// one a real DXGI runtime fills (IUnknown's three, IDXGIObject's four, then
// EnumAdapters first of IDXGIFactory).

#include "neural/dx/d3d12_headers.h"

MIDL_INTERFACE("aec22fb8-76f3-4639-9be0-28eb43a67a2e")
IDXGIObject : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID name, UINT size, const void* data) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID name,
                                                            const IUnknown* unknown) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID name, UINT * size, void* data) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetParent(REFIID riid, void** parent) = 0;
};
__CRT_UUID_DECL(IDXGIObject, 0xaec22fb8, 0x76f3, 0x4639, 0x9b, 0xe0, 0x28, 0xeb, 0x43, 0xa6, 0x7a,
                0x2e)

// An adapter: passed to D3D12CreateDevice and released; none of its own
// methods is called.
MIDL_INTERFACE("2411e7e1-12ac-4ccf-bd14-9798e8534dc0")
IDXGIAdapter : public IDXGIObject{};
__CRT_UUID_DECL(IDXGIAdapter, 0x2411e7e1, 0x12ac, 0x4ccf, 0xbd, 0x14, 0x97, 0x98, 0xe8, 0x53, 0x4d,
                0xc0)

// The factory of DXGI 1.4; of its methods only the first is declared.
MIDL_INTERFACE("1bc6ea02-ef36-464f-bf0c-21ca39e5168a")
IDXGIFactory4 : public IDXGIObject {
 public:
  // The adapter with that index (0 first); DXGI_ERROR_NOT_FOUND past the last.
  virtual HRESULT STDMETHODCALLTYPE EnumAdapters(UINT index, IDXGIAdapter * *adapter) = 0;
};
__CRT_UUID_DECL(IDXGIFactory4, 0x1bc6ea02, 0xef36, 0x464f, 0xbf, 0x0c, 0x21, 0xca, 0x39, 0xe5, 0x16,
                0x8a)

// CreateDXGIFactory2(flags, riid, factory): the signature of the runtime's export.
using PFN_CREATE_DXGI_FACTORY2 = HRESULT(WINAPI*)(UINT flags, REFIID riid, void** factory);
