/*
 * Opens the Direct3D 12 and DXGI shared libraries, looks up three entry points and wraps them in
 * an object that forwards each call unchanged. One static pointer holds that object, so after the
 * first success no further loading takes place. A failed load throws before the pointer is set, so
 * the next call tries again.
 */
#include "neural/dx/dx_runtime.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "neural/dx/dx_error.h"
#include "neural/dx/dxgi_minimal.h"

namespace vantal::dx_backend {
namespace {

constexpr const char* kD3d12Library = "libd3d12.so";
constexpr const char* kDxgiLibrary = "libdxgi.so";

class SystemDxRuntime : public DxRuntime {
 public:
  SystemDxRuntime(PFN_CREATE_DXGI_FACTORY2 create_factory, PFN_D3D12_CREATE_DEVICE create_device,
                  PFN_D3D12_SERIALIZE_ROOT_SIGNATURE serialize)
      : create_factory_(create_factory), create_device_(create_device), serialize_(serialize) {}

  HRESULT CreateDxgiFactory(UINT flags, REFIID riid, void** factory) override {
    return create_factory_(flags, riid, factory);
  }
  HRESULT CreateDevice(IUnknown* adapter, D3D_FEATURE_LEVEL level, REFIID riid,
                       void** device) override {
    return create_device_(adapter, level, riid, device);
  }
  HRESULT SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* description,
                                 D3D_ROOT_SIGNATURE_VERSION version, ID3DBlob** blob,
                                 ID3DBlob** error_blob) override {
    return serialize_(description, version, blob, error_blob);
  }

 private:
  PFN_CREATE_DXGI_FACTORY2 create_factory_;
  PFN_D3D12_CREATE_DEVICE create_device_;
  PFN_D3D12_SERIALIZE_ROOT_SIGNATURE serialize_;
};

// dlerror hands out the latest loader error and clears it, so it is read once into a local; when
// it gives null, the text is `what` alone.
std::string LoaderError(const char* what) {
  const char* detail = dlerror();
  return std::string(what) + (detail ? std::string(": ") + detail : std::string());
}

// The libraries stay loaded for the process: networks and their devices may
// call into them until the last one is gone.
std::shared_ptr<DxRuntime> TryLoad() {
  // RTLD_NOW resolves the library's symbols here, so an unresolved one fails the load and not some
  // later call.
  void* d3d12 = dlopen(kD3d12Library, RTLD_NOW | RTLD_LOCAL);
  if (!d3d12) {
    ThrowDxError(LoaderError("no Direct3D 12 runtime could be loaded"), __FILE__, __LINE__);
  }
  auto create_device = reinterpret_cast<PFN_D3D12_CREATE_DEVICE>(dlsym(d3d12, "D3D12CreateDevice"));
  auto serialize = reinterpret_cast<PFN_D3D12_SERIALIZE_ROOT_SIGNATURE>(
      dlsym(d3d12, "D3D12SerializeRootSignature"));
  if (!create_device || !serialize) {
    ThrowDxError(LoaderError("the Direct3D 12 runtime lacks an entry point"), __FILE__, __LINE__);
  }
  void* dxgi = dlopen(kDxgiLibrary, RTLD_NOW | RTLD_LOCAL);
  // Without a DXGI library the export is looked up through the Direct3D 12 handle, which is known
  // to be non-null here.
  auto create_factory =
      reinterpret_cast<PFN_CREATE_DXGI_FACTORY2>(dlsym(dxgi ? dxgi : d3d12, "CreateDXGIFactory2"));
  if (!create_factory) {
    ThrowDxError(LoaderError("no DXGI runtime (CreateDXGIFactory2) could be loaded"), __FILE__,
                 __LINE__);
  }
  return std::make_shared<SystemDxRuntime>(create_factory, create_device, serialize);
}

}  // namespace

std::shared_ptr<DxRuntime> LoadSystemDxRuntime() {
  static std::mutex mutex;
  static std::shared_ptr<DxRuntime> loaded;
  // The lock is held across the load, so threads that arrive together wait and then share one
  // runtime.
  std::lock_guard<std::mutex> lock(mutex);
  if (!loaded) loaded = TryLoad();
  return loaded;
}

}  // namespace vantal::dx_backend
