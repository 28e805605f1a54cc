#pragma once

// A Direct3D 12 device that runs on the processor, for tests of the dx12
// backend: the objects the backend calls (DXGI factory and adapters, device,
// queue, allocators, command lists, fences, descriptor heap, resources,
// root signature, pipeline states, meta-commands) with their real
// interfaces; what the backend never calls answers E_NOTIMPL.
//
// Resources are zeroed, aligned host memory whose address is the GPU virtual
// address. Command lists record; the queue runs the executed lists in order
// on a worker thread and advances a fence after the work it follows. Each
// pipeline's bytecode tag names its shader, which runs as its C++ form
// (cpu_shaders.cc) or, with CpuDeviceConfig::shaders, as the HLSL shader
// itself on the Vulkan executor (tests/dx/vulkan/). Barriers do nothing but
// are checked: the journal (journal.h) records every hazard and misuse.
//
// Threads: as Direct3D 12's own rules: the device is free-threaded, a list
// is recorded by one thread at a time.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cpu_device/d3d12_includes.h"
#include "cpu_device/journal.h"
#include "neural/dx/dx_runtime.h"

namespace vantal::dx_cpu {

struct CpuDeviceConfig {
  int adapters = 1;                    // DXGI_ERROR_NOT_FOUND past them
  bool null_adapter_past_end = false;  // EnumAdapters succeeds without an adapter instead
  bool meta_commands = false;          // CreateMetaCommand makes GEMM and convolution instances
  // Calls made to fail: name -> the number of the call that fails (1: the
  // first). Names: CreateDXGIFactory2, EnumAdapters, D3D12CreateDevice,
  // CreateCommandQueue, CreateCommandAllocator, CreateCommandList,
  // CreateDescriptorHeap, CreateFence, CreateRootSignature,
  // CreateComputePipelineState, CreateCommittedResource, Map, Signal, Close.
  std::map<std::string, int> fail_call;
  HRESULT fail_status = E_OUTOFMEMORY;
  // The device is removed once this many lists have run (-1: never).
  int remove_after_lists = -1;
  HRESULT removed_reason = DXGI_ERROR_DEVICE_HUNG;
  // What runs a dispatch: the C++ forms of the shaders (cpu_shaders.cc),
  // which also report every access outside a buffer or to an unbound
  // register, or the HLSL shaders themselves on the Vulkan executor
  // (tests/dx/vulkan/), on the resources' own memory, with robust buffer
  // access (outside a view: reads 0, writes dropped). Either way the hazard
  // and state checks see what the shader reads and writes. Creating a device
  // fails with DXGI_ERROR_UNSUPPORTED where there is no Vulkan device.
  enum class Shaders { kCppForms, kVulkan };
  Shaders shaders = Shaders::kCppForms;
};

class CpuDevice;
struct RuntimeState;

// The runtime entry points over CPU devices. Every device it makes shares
// its journal and its call counts.
class CpuDxRuntime : public dx_backend::DxRuntime {
 public:
  explicit CpuDxRuntime(CpuDeviceConfig config = {});
  ~CpuDxRuntime() override;

  HRESULT CreateDxgiFactory(UINT flags, REFIID riid, void** factory) override;
  HRESULT CreateDevice(IUnknown* adapter, D3D_FEATURE_LEVEL level, REFIID riid,
                       void** device) override;
  HRESULT SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* description,
                                 D3D_ROOT_SIGNATURE_VERSION version, ID3DBlob** blob,
                                 ID3DBlob** error_blob) override;

  // True when the call of that name is the one configured to fail.
  bool ShouldFail(const std::string& call);
  const CpuDeviceConfig& config() const;
  Journal& journal();
  // Removes every live device now: fences read UINT64_MAX, calls fail.
  void RemoveDevices();

 private:
  std::shared_ptr<RuntimeState> state_;
};

}  // namespace vantal::dx_cpu
