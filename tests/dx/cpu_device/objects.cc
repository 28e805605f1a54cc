/*
 * Runs the D3D12 and DXGI object model in host memory: the runtime hands out a factory and
 * devices, and a device hands out queues, lists, pipelines, buffers, heaps and fences. The
 * runtime, its factories and its devices share one RuntimeState, which holds the configuration,
 * the journal and the call counts behind injected failures. Buffers, descriptor heaps and fences
 * register with their device when constructed and unregister when destroyed, so that a bare
 * address or handle can be turned back into an object. Removing a device sets a flag that later
 * calls test, and moves its registered fences to UINT64_MAX. Misuse goes to the journal, which is
 * the only report from calls that return nothing.
 */
#include "cpu_device/objects.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "neural/dx/shader_bytecode.h"
#include "vulkan/vulkan_executor.h"

namespace vantal::dx_cpu {
namespace {

// The status that calls give once the device is removed. The configured reason comes from
// GetDeviceRemovedReason instead.
HRESULT Removed() { return DXGI_ERROR_DEVICE_REMOVED; }

std::string Hex(uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

// The root signature's serialised form: per parameter one byte of kind and
// two 32-bit words (register, count).
std::vector<uint8_t> SerializeParameters(const std::vector<CpuRootSignature::Parameter>& params) {
  // A four-byte tag, then nine bytes per parameter, so two parameters make 22 bytes.
  // ParseParameters relies on exactly this layout.
  std::vector<uint8_t> bytes = {'Z', 'Q', 'R', 'S'};
  for (const auto& p : params) {
    bytes.push_back(static_cast<uint8_t>(p.kind));
    for (uint32_t word : {p.reg, p.count}) {
      // Lowest byte first, whatever the host's order: 0x0102 is written as 02 01 00 00.
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
    }
  }
  return bytes;
}

bool ParseParameters(const uint8_t* bytes, size_t size,
                     std::vector<CpuRootSignature::Parameter>* params) {
  // The length is tested first, so that memcmp stays inside the blob and size - 4 cannot wrap. A
  // blob of the tag alone is valid and gives no parameters; a partial record of fewer than nine
  // bytes is refused.
  if (size < 4 || std::memcmp(bytes, "ZQRS", 4) != 0 || (size - 4) % 9 != 0) return false;
  for (size_t at = 4; at < size; at += 9) {
    CpuRootSignature::Parameter p;
    p.kind = static_cast<CpuRootSignature::Kind>(bytes[at]);
    uint32_t words[2] = {0, 0};
    for (int w = 0; w < 2; ++w) {
      for (int i = 0; i < 4; ++i)
        words[w] |= static_cast<uint32_t>(bytes[at + 1 + 4 * w + i]) << (8 * i);
    }
    p.reg = words[0];
    p.count = words[1];
    params->push_back(p);
  }
  return true;
}

// DXGI: an adapter and a factory that enumerates the configured count. Their
// IDXGIObject methods are never called.
template <class Interface>
class DxgiObject : public ComObject<Interface> {
 public:
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetParent(REFIID, void**) override { return E_NOTIMPL; }
};

// Carries no state. Its type is what matters: CreateDevice accepts an adapter only if it is one of
// these.
class CpuDxgiAdapter : public DxgiObject<IDXGIAdapter> {
 protected:
  std::span<const GUID> Interfaces() const override {
    static const GUID ids[] = {__uuidof(IUnknown), __uuidof(IDXGIObject), __uuidof(IDXGIAdapter)};
    return ids;
  }
};

class CpuDxgiFactory : public DxgiObject<IDXGIFactory4> {
 public:
  // Shares ownership of the state, so a factory stays usable after the runtime object that made it
  // is gone.
  explicit CpuDxgiFactory(std::shared_ptr<RuntimeState> state) : state_(std::move(state)) {}
  HRESULT STDMETHODCALLTYPE EnumAdapters(UINT index, IDXGIAdapter** adapter) override {
    if (!adapter) return DXGI_ERROR_INVALID_CALL;
    *adapter = nullptr;
    if (state_->ShouldFail("EnumAdapters")) return state_->config.fail_status;
    if (index >= static_cast<UINT>(state_->config.adapters)) {
      // With two adapters configured, indices 0 and 1 succeed and index 2 ends the enumeration.
      // The alternative end, S_OK with a null adapter, exercises callers that look at the status
      // alone.
      return state_->config.null_adapter_past_end ? S_OK : DXGI_ERROR_NOT_FOUND;
    }
    *adapter = new CpuDxgiAdapter();
    return S_OK;
  }

 protected:
  std::span<const GUID> Interfaces() const override {
    static const GUID ids[] = {__uuidof(IUnknown), __uuidof(IDXGIObject), __uuidof(IDXGIFactory4)};
    return ids;
  }

 private:
  std::shared_ptr<RuntimeState> state_;
};

}  // namespace

// Makes one chosen call of a given name fail. With a configured value of 2 the second call fails,
// while the first and third go through. Calls are counted only for names in fail_call, and the
// lock keeps two threads from both taking the same count.
bool RuntimeState::ShouldFail(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto it = config.fail_call.find(call);
  if (it == config.fail_call.end()) return false;
  return ++calls[call] == it->second;
}

// ---------------------------------------------------------------------------
// Runtime

CpuDxRuntime::CpuDxRuntime(CpuDeviceConfig config) : state_(std::make_shared<RuntimeState>()) {
  state_->config = std::move(config);
}

CpuDxRuntime::~CpuDxRuntime() = default;

Journal& CpuDxRuntime::journal() { return *state_->journal; }
const CpuDeviceConfig& CpuDxRuntime::config() const { return state_->config; }

HRESULT CpuDxRuntime::CreateDxgiFactory(UINT, REFIID riid, void** factory) {
  if (!factory) return E_POINTER;
  *factory = nullptr;
  if (state_->ShouldFail("CreateDXGIFactory2")) return state_->config.fail_status;
  return HandOut(new CpuDxgiFactory(state_), riid, factory);
}

HRESULT CpuDxRuntime::CreateDevice(IUnknown* adapter, D3D_FEATURE_LEVEL, REFIID riid,
                                   void** device) {
  if (!device) return E_POINTER;
  *device = nullptr;
  // The cast also yields null for a null adapter, so asking for a default adapter is refused along
  // with foreign ones.
  if (!dynamic_cast<CpuDxgiAdapter*>(adapter)) return E_INVALIDARG;
  if (state_->ShouldFail("D3D12CreateDevice")) return state_->config.fail_status;
  // Asking for the executor here makes a machine without Vulkan fail at device creation, with the
  // reason in the journal, rather than at the first dispatch.
  if (state_->config.shaders == CpuDeviceConfig::Shaders::kVulkan) {
    std::string why;
    if (!dx_vulkan::VulkanExecutor::Instance(&why)) {
      state_->journal->Fault("no Vulkan device for the shaders: " + why);
      return DXGI_ERROR_UNSUPPORTED;
    }
  }
  return HandOut(new CpuDevice(state_), riid, device);
}

HRESULT CpuDxRuntime::SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* description,
                                             D3D_ROOT_SIGNATURE_VERSION version, ID3DBlob** blob,
                                             ID3DBlob** error_blob) {
  // Cleared before any check and not filled later, so a caller sees a null error blob even when
  // the call fails and has only the status to go by.
  if (error_blob) *error_blob = nullptr;
  if (!blob || !description || version != D3D_ROOT_SIGNATURE_VERSION_1) return E_INVALIDARG;
  std::vector<CpuRootSignature::Parameter> params;
  for (UINT i = 0; i < description->NumParameters; ++i) {
    const D3D12_ROOT_PARAMETER& p = description->pParameters[i];
    CpuRootSignature::Parameter out;
    // Each parameter is reduced to a kind, a first register and a count. A table with one UAV
    // range of 4 descriptors from register 3 becomes {kTable, 3, 4}, and a block of root constants
    // counts its 32-bit values.
    switch (p.ParameterType) {
      case D3D12_ROOT_PARAMETER_TYPE_UAV:
        out = {CpuRootSignature::Kind::kRootUav, p.Descriptor.ShaderRegister, 1};
        break;
      case D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS:
        out = {CpuRootSignature::Kind::kConstants, p.Constants.ShaderRegister,
               p.Constants.Num32BitValues};
        break;
      case D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE:
        // One record has room for a single register and count, so a table may hold just one range.
        // The count is tested before the first range is read, as a table without ranges may have
        // no array.
        if (p.DescriptorTable.NumDescriptorRanges != 1 ||
            p.DescriptorTable.pDescriptorRanges[0].RangeType != D3D12_DESCRIPTOR_RANGE_TYPE_UAV) {
          return E_INVALIDARG;
        }
        out = {CpuRootSignature::Kind::kTable,
               p.DescriptorTable.pDescriptorRanges[0].BaseShaderRegister,
               p.DescriptorTable.pDescriptorRanges[0].NumDescriptors};
        break;
      default:
        return E_INVALIDARG;
    }
    params.push_back(out);
  }
  *blob = new CpuBlob(SerializeParameters(params));
  return S_OK;
}

bool CpuDxRuntime::ShouldFail(const std::string& call) { return state_->ShouldFail(call); }

void CpuDxRuntime::RemoveDevices() {
  std::vector<CpuDevice*> devices;
  {
    // The list is copied so that Remove, which takes the device's own lock, runs after the
    // runtime's lock is released and the two never nest here.
    std::lock_guard<std::mutex> lock(state_->mutex);
    devices = state_->devices;
  }
  for (CpuDevice* device : devices) device->Remove();
}

// ---------------------------------------------------------------------------
// Device

CpuDevice::CpuDevice(std::shared_ptr<RuntimeState> state) : state_(std::move(state)) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // A plain pointer without a reference, so the list does not keep a device alive. The destructor
  // must take it out again, or RemoveDevices would call into freed memory.
  state_->devices.push_back(this);
}

CpuDevice::~CpuDevice() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::erase(state_->devices, this);
}

std::span<const GUID> CpuDevice::Interfaces() const {
  static const GUID ids[] = {__uuidof(IUnknown),      __uuidof(ID3D12Object),
                             __uuidof(ID3D12Device),  __uuidof(ID3D12Device1),
                             __uuidof(ID3D12Device2), __uuidof(ID3D12Device3),
                             __uuidof(ID3D12Device4), __uuidof(ID3D12Device5)};
  return ids;
}

HRESULT CpuDevice::CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc, REFIID riid,
                                      void** out) {
  // Removal is tested first, then the arguments, then the configured failure, so a call refused
  // for bad arguments does not reach Fails.
  if (removed()) return Removed();
  if (!desc || !out || desc->Type != D3D12_COMMAND_LIST_TYPE_DIRECT) return E_INVALIDARG;
  if (Fails("CreateCommandQueue")) return config().fail_status;
  return HandOut(new CpuQueue(this), riid, out);
}

HRESULT CpuDevice::CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid, void** out) {
  if (removed()) return Removed();
  if (!out || type != D3D12_COMMAND_LIST_TYPE_DIRECT) return E_INVALIDARG;
  if (Fails("CreateCommandAllocator")) return config().fail_status;
  return HandOut(new CpuAllocator(this), riid, out);
}

HRESULT CpuDevice::CreateCommandList(UINT, D3D12_COMMAND_LIST_TYPE type,
                                     ID3D12CommandAllocator* allocator, ID3D12PipelineState*,
                                     REFIID riid, void** out) {
  if (removed()) return Removed();
  // A null allocator and one of another implementation both cast to null and are refused below.
  // The initial pipeline state argument is ignored.
  auto* cpu_allocator = dynamic_cast<CpuAllocator*>(allocator);
  if (!out || !cpu_allocator || type != D3D12_COMMAND_LIST_TYPE_DIRECT) return E_INVALIDARG;
  if (Fails("CreateCommandList")) return config().fail_status;
  return HandOut(new CpuCommandList(this, cpu_allocator), riid, out);
}

HRESULT CpuDevice::CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc,
                                              REFIID riid, void** out) {
  if (removed()) return Removed();
  if (!desc || !out) return E_INVALIDARG;
  auto* root = dynamic_cast<CpuRootSignature*>(desc->pRootSignature);
  if (!root) return E_INVALIDARG;
  if (Fails("CreateComputePipelineState")) return config().fail_status;
  // The tag: "ZQ4-SHADER\nentry=<name>\nthreads=<count>\n".
  const std::string text(static_cast<const char*>(desc->CS.pShaderBytecode),
                         desc->CS.BytecodeLength);
  std::istringstream lines(text);
  std::string magic, entry, threads;
  std::getline(lines, magic);
  std::getline(lines, entry);
  std::getline(lines, threads);
  // rfind with position 0 can match only at the start, so each test asks whether the line begins
  // with its key.
  if (magic != "ZQ4-SHADER" || entry.rfind("entry=", 0) != 0 || threads.rfind("threads=", 0) != 0) {
    return E_INVALIDARG;
  }
  entry = entry.substr(6);
  // Skips the 8 characters of the key, so "threads=64" gives 64. Text that is no number gives 0
  // and has to fail the lookups below.
  const int count = std::atoi(threads.c_str() + 8);
  const ShaderFunction function = FindShader(entry, count);
  int index = 0;
  // Entry and thread count must both match, so one entry name may appear with several thread
  // counts. Running to kShaderCount means the shader is not in the table.
  while (index < dx_backend::kShaderCount &&
         (dx_backend::Shader(index).entry != entry || dx_backend::Shader(index).threads != count)) {
    ++index;
  }
  // The shader must be known twice: as a function to run on the processor and as an entry in the
  // backend's table, whose index the pipeline keeps.
  if (!function || index == dx_backend::kShaderCount) return E_INVALIDARG;
  ++journal().pipelines_created;
  return HandOut(new CpuPipeline(this, entry, count, index, function, root), riid, out);
}

HRESULT CpuDevice::CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc, REFIID riid,
                                        void** out) {
  if (removed()) return Removed();
  if (!desc || !out || desc->Type != D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV) return E_INVALIDARG;
  if (Fails("CreateDescriptorHeap")) return config().fail_status;
  uint64_t base;
  {
    // The lock covers only the serial number and must be gone before the heap is constructed,
    // because that constructor calls AddHeap, which takes the same non-recursive mutex. Serial 1
    // gives base 0xfff0000100000000 and serial 2 gives 0xfff0000200000000, so the bases lie 4 GiB
    // apart and a handle offset within one heap does not run into the next.
    std::lock_guard<std::mutex> lock(mutex_);
    // GPU handles live far from every host address, so that a CPU handle
    // used as a GPU one (or the reverse) finds nothing.
    base = 0xfff0000000000000ull + (uint64_t{++heap_serial_} << 32);
  }
  return HandOut(new CpuDescriptorHeap(this, *desc, base), riid, out);
}

UINT CpuDevice::GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE type) {
  return type == D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV ? CpuDescriptorHeap::kIncrement : 0;
}

HRESULT CpuDevice::CreateRootSignature(UINT, const void* blob, SIZE_T size, REFIID riid,
                                       void** out) {
  if (removed()) return Removed();
  if (!blob || !out) return E_INVALIDARG;
  if (Fails("CreateRootSignature")) return config().fail_status;
  std::vector<CpuRootSignature::Parameter> params;
  // Accepts the bytes that SerializeRootSignature produces and nothing in another format, so a
  // real runtime's serialised signature is refused here.
  if (!ParseParameters(static_cast<const uint8_t*>(blob), size, &params)) return E_INVALIDARG;
  return HandOut(new CpuRootSignature(this, std::move(params)), riid, out);
}

void CpuDevice::CreateUnorderedAccessView(ID3D12Resource* resource, ID3D12Resource* counter,
                                          const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc,
                                          D3D12_CPU_DESCRIPTOR_HANDLE handle) {
  auto* cpu = dynamic_cast<CpuResource*>(resource);
  // The call returns nothing, so each refusal shows only in the journal and leaves the slot as it
  // was. A null resource is refused as well, which rules out null descriptors.
  if (!cpu || counter || !desc || desc->ViewDimension != D3D12_UAV_DIMENSION_BUFFER) {
    journal().Fault("CreateUnorderedAccessView: unsupported view");
    return;
  }
  const DXGI_FORMAT format = desc->Format;
  // Bytes per element of the four float formats supported; 0 marks any other format and is refused
  // next.
  const uint64_t element = format == DXGI_FORMAT_R16_FLOAT            ? 2
                           : format == DXGI_FORMAT_R32_FLOAT          ? 4
                           : format == DXGI_FORMAT_R16G16B16A16_FLOAT ? 8
                           : format == DXGI_FORMAT_R32G32B32A32_FLOAT ? 16
                                                                      : 0;
  if (element == 0) {
    journal().Fault("CreateUnorderedAccessView: format " + std::to_string(format));
    return;
  }
  // A view may end exactly at the buffer's end: first element 8 and 8 elements of 8 bytes need 128
  // bytes. A longer one is recorded and still written to its slot.
  if ((desc->Buffer.FirstElement + desc->Buffer.NumElements) * element > cpu->bytes()) {
    journal().Fault("CreateUnorderedAccessView: view past the end of " + cpu->name);
  }
  // Held across the search so that no heap can unregister in the middle of it. Write then takes
  // the heap's own lock, so the order is device first, heap second, as in FindView; taking them
  // the other way round could deadlock.
  std::lock_guard<std::mutex> lock(mutex_);
  for (CpuDescriptorHeap* heap : heaps_) {
    size_t slot;
    if (heap->SlotOfCpu(handle.ptr, &slot)) {
      heap->Write(slot, {cpu, format, desc->Buffer.FirstElement, desc->Buffer.NumElements});
      return;
    }
  }
  journal().Fault("CreateUnorderedAccessView: handle " + Hex(handle.ptr) + " is in no heap");
}

HRESULT CpuDevice::CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap, D3D12_HEAP_FLAGS,
                                           const D3D12_RESOURCE_DESC* desc,
                                           D3D12_RESOURCE_STATES state,
                                           const D3D12_CLEAR_VALUE* clear, REFIID riid,
                                           void** out) {
  if (removed()) return Removed();
  if (!heap || !desc || !out || clear || desc->Dimension != D3D12_RESOURCE_DIMENSION_BUFFER ||
      desc->Width == 0 || desc->Height != 1 || desc->Layout != D3D12_TEXTURE_LAYOUT_ROW_MAJOR) {
    return E_INVALIDARG;
  }
  const bool uav = desc->Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  switch (heap->Type) {
    case D3D12_HEAP_TYPE_DEFAULT:
      break;
    case D3D12_HEAP_TYPE_UPLOAD:
      // Upload memory stays in GENERIC_READ and is never a UAV.
      if (uav || state != D3D12_RESOURCE_STATE_GENERIC_READ) return E_INVALIDARG;
      break;
    // A custom heap is accepted only as write-back memory in pool L0, which the processor can
    // reach, so Map works on it. Unlike upload memory it may be a UAV and start in another state.
    case D3D12_HEAP_TYPE_CUSTOM:
      if (heap->CPUPageProperty != D3D12_CPU_PAGE_PROPERTY_WRITE_BACK ||
          heap->MemoryPoolPreference != D3D12_MEMORY_POOL_L0) {
        return E_INVALIDARG;
      }
      break;
    default:
      return E_INVALIDARG;
  }
  if (Fails("CreateCommittedResource")) return config().fail_status;
  auto* resource = new CpuResource(this, *desc, heap->Type, state);
  // A constructor cannot return a status, so failed allocation shows as null memory. Such a
  // resource was never registered, and its destructor returns at once for the same reason.
  if (!resource->memory()) {
    resource->Release();
    return E_OUTOFMEMORY;
  }
  return HandOut(resource, riid, out);
}

HRESULT CpuDevice::CreateFence(UINT64 initial, D3D12_FENCE_FLAGS, REFIID riid, void** out) {
  if (removed()) return Removed();
  if (!out) return E_INVALIDARG;
  if (Fails("CreateFence")) return config().fail_status;
  return HandOut(new CpuFence(this, initial), riid, out);
}

HRESULT CpuDevice::GetDeviceRemovedReason() { return removed() ? config().removed_reason : S_OK; }

HRESULT CpuDevice::CreateMetaCommand(REFGUID id, UINT, const void* data, SIZE_T size, REFIID riid,
                                     void** out) {
  if (removed()) return Removed();
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  // Most drivers offer neither meta-command: the common case is the default.
  if (!config().meta_commands) return DXGI_ERROR_UNSUPPORTED;
  MetaShape shape;
  std::string error;
  // A description that does not parse is both a fault and an error, while a device configured
  // without meta-commands refuses quietly above.
  if (!ParseMetaDescription(id, data, size, &shape, &error)) {
    journal().Fault("CreateMetaCommand: " + error);
    return E_INVALIDARG;
  }
  ++journal().meta_commands_created;
  return HandOut(new CpuMetaCommand(this, shape), riid, out);
}

void CpuDevice::AddResource(CpuResource* resource) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Keyed by the start address. FindResource depends on the map's ordering, and on RemoveResource
  // being called while memory() still gives the same address.
  resources_[reinterpret_cast<uint64_t>(resource->memory())] = resource;
}

void CpuDevice::RemoveResource(CpuResource* resource) {
  std::lock_guard<std::mutex> lock(mutex_);
  resources_.erase(reinterpret_cast<uint64_t>(resource->memory()));
}

CpuResource* CpuDevice::FindResource(uint64_t address, uint64_t* available) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // upper_bound finds the first buffer that starts beyond the address, so the one before it is the
  // only candidate. For a buffer at 0x1000 of 256 bytes, address 0x1040 leaves 192 bytes
  // available, and 0x1100, one past the end, finds nothing. The result carries no added reference,
  // so the caller must keep the resource alive.
  auto it = resources_.upper_bound(address);
  if (it == resources_.begin()) return nullptr;
  --it;
  CpuResource* resource = it->second;
  if (address >= it->first + resource->bytes()) return nullptr;
  *available = it->first + resource->bytes() - address;
  return resource;
}

void CpuDevice::AddHeap(CpuDescriptorHeap* heap) {
  std::lock_guard<std::mutex> lock(mutex_);
  heaps_.push_back(heap);
}

void CpuDevice::RemoveHeap(CpuDescriptorHeap* heap) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase(heaps_, heap);
}

bool CpuDevice::FindView(uint64_t gpu_handle, View* view) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (CpuDescriptorHeap* heap : heaps_) {
    size_t slot;
    if (heap->SlotOfGpu(gpu_handle, &slot)) {
      *view = heap->Read(slot);
      // A slot whose view has no resource counts as not found, although the handle itself lies in
      // a heap.
      return view->resource != nullptr;
    }
  }
  return false;
}

void CpuDevice::AddFence(CpuFence* fence) {
  std::lock_guard<std::mutex> lock(mutex_);
  fences_.push_back(fence);
  // Remove sets the flag and walks the fences under this same lock. A fence created meanwhile is
  // therefore either in the list in time or sees the flag here, and nobody waits on it forever.
  if (removed()) fence->Set(UINT64_MAX);
}

void CpuDevice::RemoveFence(CpuFence* fence) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase(fences_, fence);
}

void CpuDevice::Remove() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set before the fences move, so a thread woken by a fence already finds the device removed.
  // Fences are set with the lock held, so Set must not call back into a member that takes it.
  removed_.store(true);
  // A removed device's fences read UINT64_MAX, past every value waited for.
  for (CpuFence* fence : fences_) fence->Set(UINT64_MAX);
}

void CpuDevice::CountList() {
  const int run = ++lists_run_;
  ++journal().lists_executed;
  // With remove_after_lists at 3 the device goes when the third list is counted. A negative value
  // turns this off, and both 0 and 1 remove it at the first list.
  if (config().remove_after_lists >= 0 && run >= config().remove_after_lists) Remove();
}

// ---------------------------------------------------------------------------
// Resources, heaps, fences, small objects

CpuResource::CpuResource(CpuDevice* device, const D3D12_RESOURCE_DESC& desc, D3D12_HEAP_TYPE heap,
                         D3D12_RESOURCE_STATES initial)
    : DeviceChild(device), state(initial), desc_(desc), heap_(heap) {
  // Zeroed, as a committed resource is. Large buffers (the 256 MiB staging
  // buffer) come from the kernel's zero pages, touched only where written.
  // For the Vulkan executor whole pages, which it can import.
  const bool vulkan = device->config().shaders == CpuDeviceConfig::Shaders::kVulkan;
  // Also the unit to which the size is rounded up below: with 256, a width of 1000 allocates 1024
  // bytes. std::aligned_alloc wants a size that is a multiple of the alignment.
  const uint64_t align = vulkan ? dx_vulkan::VulkanExecutor::kImportAlignment : 256;
  allocated_ = std::max<uint64_t>((desc.Width + align - 1) / align * align, align);
  // The destructor repeats this comparison to choose between munmap and free, so allocated_ must
  // not change afterwards.
  if (allocated_ >= kMappedBytes) {
    void* pages =
        mmap(nullptr, allocated_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    memory_ = pages == MAP_FAILED ? nullptr : static_cast<uint8_t*>(pages);
  } else {
    memory_ = static_cast<uint8_t*>(std::aligned_alloc(align, allocated_));
    // Unlike fresh anonymous pages, memory from aligned_alloc has undefined contents and must be
    // cleared by hand.
    if (memory_) std::memset(memory_, 0, allocated_);
  }
  // Leaves the resource unregistered; CreateCommittedResource tests memory() and gives up on it.
  if (!memory_) return;
  name = "resource@" + Hex(reinterpret_cast<uint64_t>(memory_)) + " (" +
         std::to_string(desc.Width) + " bytes)";
  if (vulkan) {
    std::string why;
    dx_vulkan::VulkanExecutor* executor = dx_vulkan::VulkanExecutor::Instance(&why);
    if (executor) vulkan_ = executor->Import(memory_, allocated_, &why);
    // A failed import is recorded, yet the buffer is still registered and its host memory remains
    // usable.
    if (!vulkan_) device->journal().Fault(name + " could not be imported into Vulkan: " + why);
  }
  // Comes last, because from here on other threads can find the resource and must see its name and
  // import complete.
  device->AddResource(this);
}

CpuResource::~CpuResource() {
  if (!memory_) return;
  if (maps_.load() != 0) device_->journal().Fault(name + " released while mapped");
  // Unregistering must precede freeing. Otherwise a new buffer could be given the same address and
  // register under it, and this call would then erase the newcomer.
  device_->RemoveResource(this);
  vulkan_.reset();  // before the memory it imported goes
  if (allocated_ >= kMappedBytes) {
    munmap(memory_, allocated_);
  } else {
    std::free(memory_);
  }
}

std::span<const GUID> CpuResource::Interfaces() const { return PageableIds<ID3D12Resource>(); }

HRESULT CpuResource::Map(UINT subresource, const D3D12_RANGE*, void** data) {
  if (device_->removed()) return Removed();
  if (subresource != 0 || heap_ == D3D12_HEAP_TYPE_DEFAULT) {
    device_->journal().Fault("Map of " + name + ", which the processor cannot reach");
    return E_INVALIDARG;
  }
  if (device_->Fails("Map")) return device_->config().fail_status;
  // Maps are counted rather than flagged, so nested maps are allowed and each needs its own Unmap.
  // The destructor reports a count that is not back at zero.
  ++maps_;
  // The pointer is the buffer's own memory, not a copy, so writes take effect without Unmap and
  // the ranges can be ignored. A null data pointer still counts as a map.
  if (data) *data = memory_;
  return S_OK;
}

void CpuResource::Unmap(UINT, const D3D12_RANGE*) {
  if (--maps_ < 0) device_->journal().Fault("Unmap of " + name + " without Map");
}

CpuDescriptorHeap::CpuDescriptorHeap(CpuDevice* device, const D3D12_DESCRIPTOR_HEAP_DESC& desc,
                                     uint64_t gpu_base)
    : DeviceChild(device), desc_(desc), gpu_base_(gpu_base), slots_(desc.NumDescriptors) {
  device->AddHeap(this);
}

CpuDescriptorHeap::~CpuDescriptorHeap() { device_->RemoveHeap(this); }

std::span<const GUID> CpuDescriptorHeap::Interfaces() const {
  return PageableIds<ID3D12DescriptorHeap>();
}

// Turns a handle into an index by arithmetic alone: the base plus 3 * kIncrement is slot 3. A
// handle below the base, between two slots or at the end is refused. The slot may be overwritten
// even when the result is false.
bool CpuDescriptorHeap::SlotOfCpu(SIZE_T handle, size_t* slot) const {
  const auto base = reinterpret_cast<SIZE_T>(slots_.data());
  if (handle < base || (handle - base) % kIncrement != 0) return false;
  *slot = (handle - base) / kIncrement;
  return *slot < slots_.size();
}

bool CpuDescriptorHeap::SlotOfGpu(uint64_t handle, size_t* slot) const {
  if (handle < gpu_base_ || (handle - gpu_base_) % kIncrement != 0) return false;
  *slot = (handle - gpu_base_) / kIncrement;
  return *slot < slots_.size();
}

void CpuDescriptorHeap::Write(size_t slot, const CpuDevice::View& view) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Not range-checked, so the index must come from a successful SlotOfCpu or SlotOfGpu.
  slots_[slot] = view;
}

CpuDevice::View CpuDescriptorHeap::Read(size_t slot) const {
  // The view is copied out under the lock, so a reader never gets half of one view and half of
  // another.
  std::lock_guard<std::mutex> lock(mutex_);
  return slots_[slot];
}

CpuFence::CpuFence(CpuDevice* device, uint64_t initial) : DeviceChild(device), value_(initial) {
  // On a device already removed, this call sets the fence to UINT64_MAX at once, overriding the
  // initial value.
  device->AddFence(this);
}

CpuFence::~CpuFence() { device_->RemoveFence(this); }

std::span<const GUID> CpuFence::Interfaces() const { return PageableIds<ID3D12Fence>(); }

HRESULT CpuFence::Signal(UINT64 value) {
  // Refusing here keeps a late signal from pulling the fence back down from UINT64_MAX.
  if (device_->removed()) return Removed();
  Set(value);
  return S_OK;
}

std::span<const GUID> CpuRootSignature::Interfaces() const {
  // Listed by hand rather than through PageableIds, because a root signature is a device child but
  // not an ID3D12Pageable.
  static const GUID ids[] = {__uuidof(IUnknown), __uuidof(ID3D12Object),
                             __uuidof(ID3D12DeviceChild), __uuidof(ID3D12RootSignature)};
  return ids;
}

std::span<const GUID> CpuPipeline::Interfaces() const { return PageableIds<ID3D12PipelineState>(); }

std::span<const GUID> CpuMetaCommand::Interfaces() const {
  return PageableIds<ID3D12MetaCommand>();
}

UINT64 CpuMetaCommand::GetRequiredParameterResourceSize(D3D12_META_COMMAND_PARAMETER_STAGE stage,
                                                        UINT index) {
  // Only execution needs extra memory. Indices 4 and 5 follow the four tensor views, 0 to 3, that
  // RunMetaCommand takes; a tensor index gives 0.
  if (stage != D3D12_META_COMMAND_PARAMETER_STAGE_EXECUTION) return 0;
  if (index == 4) return kPersistentBytes;
  if (index == 5) return kTemporaryBytes;
  return 0;
}

std::span<const GUID> CpuAllocator::Interfaces() const {
  return PageableIds<ID3D12CommandAllocator>();
}

HRESULT CpuAllocator::Reset() {
  if (device_->removed()) return Removed();
  // A refused reset changes nothing, so the caller can try again once the count has dropped to
  // zero.
  if (in_flight.load() != 0) {
    // The queue still runs lists recorded on this allocator.
    device_->journal().Fault("command allocator reset while its lists are in flight");
    return E_FAIL;
  }
  return S_OK;
}

std::span<const GUID> CpuBlob::Interfaces() const {
  // ID3D10Blob (ID3DBlob): its id is not among the adapter's.
  static const GUID ids[] = {
      __uuidof(IUnknown),
      {0x8ba5fb08, 0x5195, 0x40e2, {0xac, 0x58, 0x0d, 0x98, 0x9c, 0x3a, 0x01, 0x02}}};
  return ids;
}

}  // namespace vantal::dx_cpu
