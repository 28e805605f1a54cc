/*
 * Implements D3D12 objects on the CPU: reference-counted COM classes whose commands are recorded
 * as plain data and run later by a queue's worker thread. A device creates the objects and keeps
 * registries through which a raw GPU address or descriptor handle is turned back into a resource
 * or view. A command list gathers commands while open; once closed, it is submitted to the queue,
 * which holds lists and fence signals in one sequence. Device children hold a reference to their
 * device, so it outlives them. Several threads meet here, hence the mutexes around registries,
 * heap slots and queue items and the atomics for counters, flags and fence values.
 */
#pragma once

// The CPU device's objects (see cpu_device.h). Internal to the device.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cpu_device/cpu_device.h"
#include "cpu_device/d3d12_stubs.h"
#include "cpu_device/shader_context.h"
#include "vulkan/vulkan_executor.h"

namespace vantal::dx_cpu {

// The shared state of one runtime and the devices it made.
struct RuntimeState {
  // Devices share this state through a shared_ptr, so it stays valid for as long as one of them
  // lives, even after the runtime that made it has gone.
  CpuDeviceConfig config;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::mutex mutex;
  std::map<std::string, int> calls;
  // Plain pointers: an entry here adds no reference and does not keep a device alive.
  std::vector<CpuDevice*> devices;
  bool ShouldFail(const std::string& call);
};

// IUnknown for one object whose interfaces form one inheritance chain
// (every interface pointer is the object's address).
template <class Stub>
class ComObject : public Stub {
 public:
  // Virtual because Release deletes through this base class; without it the derived destructors,
  // which give back memory, registrations and the device reference, would not run.
  virtual ~ComObject() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // Checked before anything else, since both the hit and the miss path below write through
    // `out`.
    if (!out) return E_POINTER;
    for (const GUID& id : Interfaces()) {
      if (riid == id) {
        // The caller gets its own reference along with the pointer, so a successful query must be
        // matched by a Release.
        AddRef();
        *out = static_cast<IUnknown*>(this);
        return S_OK;
      }
    }
    *out = nullptr;
    // On a miss the count is untouched and `*out` is null, so the caller has nothing to release.
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The result of the atomic decrement is kept instead of reading refs_ again. When two threads
    // release a count of 2, one gets 1 and the other 0, so exactly one deletes. After the delete
    // `this` is gone, so only the local may be returned.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // The ids QueryInterface answers to. The span does not own its ids, so they must outlive the
  // call, as the static array in PageableIds does.
  virtual std::span<const GUID> Interfaces() const = 0;

 private:
  // Starts at 1, the creation reference, which HandOut drops once the object has been passed on.
  std::atomic<ULONG> refs_{1};
};

// Hands a new object (holding its creation reference) out as `riid`.
template <class T>
HRESULT HandOut(T* object, REFIID riid, void** out) {
  // On success the count goes 1, 2, then 1 after the Release, and the caller owns the object. When
  // the query fails, for an unknown id or a null `out`, it goes from 1 to 0 and the object is
  // destroyed, so creators need no cleanup of their own. `object` must not be used after this
  // function.
  const HRESULT status = object->QueryInterface(riid, out);
  object->Release();
  return status;
}

// The interface ids of a pageable device child: IUnknown up to `Interface`.
template <class Interface>
std::span<const GUID> PageableIds() {
  // Static, so the returned span stays valid after the return; each interface type gets its own
  // array.
  static const GUID ids[] = {__uuidof(IUnknown), __uuidof(ID3D12Object),
                             __uuidof(ID3D12DeviceChild), __uuidof(ID3D12Pageable),
                             __uuidof(Interface)};
  return ids;
}

class CpuResource;
class CpuDescriptorHeap;
class CpuFence;
class CpuAllocator;
class CpuMetaCommand;
class CpuPipeline;

class CpuDevice : public ComObject<StubID3D12Device5> {
 public:
  explicit CpuDevice(std::shared_ptr<RuntimeState> state);
  ~CpuDevice() override;

  HRESULT STDMETHODCALLTYPE CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc, REFIID riid,
                                               void** out) override;
  HRESULT STDMETHODCALLTYPE CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid,
                                                   void** out) override;
  HRESULT STDMETHODCALLTYPE CreateComputePipelineState(
      const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc, REFIID riid, void** out) override;
  HRESULT STDMETHODCALLTYPE CreateCommandList(UINT node_mask, D3D12_COMMAND_LIST_TYPE type,
                                              ID3D12CommandAllocator* allocator,
                                              ID3D12PipelineState* initial, REFIID riid,
                                              void** out) override;
  HRESULT STDMETHODCALLTYPE CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc,
                                                 REFIID riid, void** out) override;
  // CPU descriptor handles are real slot addresses, so callers that step through a heap depend on
  // this value matching the heap's slot size, CpuDescriptorHeap::kIncrement.
  UINT STDMETHODCALLTYPE GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE type) override;
  HRESULT STDMETHODCALLTYPE CreateRootSignature(UINT node_mask, const void* blob, SIZE_T size,
                                                REFIID riid, void** out) override;
  void STDMETHODCALLTYPE CreateUnorderedAccessView(ID3D12Resource* resource,
                                                   ID3D12Resource* counter,
                                                   const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc,
                                                   D3D12_CPU_DESCRIPTOR_HANDLE handle) override;
  HRESULT STDMETHODCALLTYPE CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap,
                                                    D3D12_HEAP_FLAGS flags,
                                                    const D3D12_RESOURCE_DESC* desc,
                                                    D3D12_RESOURCE_STATES state,
                                                    const D3D12_CLEAR_VALUE* clear, REFIID riid,
                                                    void** out) override;
  HRESULT STDMETHODCALLTYPE CreateFence(UINT64 initial, D3D12_FENCE_FLAGS flags, REFIID riid,
                                        void** out) override;
  HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason() override;
  UINT STDMETHODCALLTYPE GetNodeCount() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateMetaCommand(REFGUID id, UINT node_mask, const void* data,
                                              SIZE_T size, REFIID riid, void** out) override;

  // Registries (any thread).
  void AddResource(CpuResource* resource);
  // The registries hold plain pointers, so an object has to leave before its memory is freed, or a
  // later lookup would reach a dead object. Counted references would not work here: the children
  // already hold the device, and the cycle would keep both alive.
  void RemoveResource(CpuResource* resource);
  // The resource holding `address` and the bytes from there to its end.
  CpuResource* FindResource(uint64_t address, uint64_t* available) const;
  void AddHeap(CpuDescriptorHeap* heap);
  void RemoveHeap(CpuDescriptorHeap* heap);
  // What a descriptor slot holds. It is a small value that is copied in and out of heaps; the
  // defaults, with a null resource, describe an empty slot.
  struct View {
    CpuResource* resource = nullptr;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    uint64_t first = 0;
    uint32_t count = 0;
  };
  // The view stored in the slot of a GPU descriptor handle; false when none.
  bool FindView(uint64_t gpu_handle, View* view) const;
  void AddFence(CpuFence* fence);
  void RemoveFence(CpuFence* fence);

  bool removed() const { return removed_.load(); }
  void Remove();
  // Counts a list run on the queue; removes the device at the configured count.
  void CountList();
  // Asks the shared state whether the named call is to fail, so the answer can depend on calls
  // made through other devices of the same runtime.
  bool Fails(const std::string& call) { return state_->ShouldFail(call); }
  Journal& journal() const { return *state_->journal; }
  const CpuDeviceConfig& config() const { return state_->config; }

 protected:
  std::span<const GUID> Interfaces() const override;

 private:
  std::shared_ptr<RuntimeState> state_;
  // Atomic so that removed() can be asked from any thread without taking mutex_.
  std::atomic<bool> removed_{false};
  std::atomic<int> lists_run_{0};
  // Mutable because the const lookups FindResource and FindView read registries that other threads
  // may be changing.
  mutable std::mutex mutex_;
  std::map<uint64_t, CpuResource*> resources_;
  std::vector<CpuDescriptorHeap*> heaps_;
  std::vector<CpuFence*> fences_;
  uint32_t heap_serial_ = 0;
};

// A device child: holds a reference to its device.
template <class Stub>
class DeviceChild : public ComObject<Stub> {
 public:
  // `device` must not be null. The reference taken here keeps the device alive after the
  // application has released its own.
  explicit DeviceChild(CpuDevice* device) : device_(device) { device_->AddRef(); }
  // Runs after the derived destructor, so a derived class can still use device() while it cleans
  // up, for example to leave a registry. This Release may be the one that destroys the device.
  ~DeviceChild() override { device_->Release(); }
  CpuDevice* device() const { return device_; }

 protected:
  CpuDevice* device_;
};

class CpuResource : public DeviceChild<StubID3D12Resource> {
 public:
  CpuResource(CpuDevice* device, const D3D12_RESOURCE_DESC& desc, D3D12_HEAP_TYPE heap,
              D3D12_RESOURCE_STATES state);
  ~CpuResource() override;
  HRESULT STDMETHODCALLTYPE Map(UINT subresource, const D3D12_RANGE* range, void** data) override;
  void STDMETHODCALLTYPE Unmap(UINT subresource, const D3D12_RANGE* range) override;
  D3D12_RESOURCE_DESC STDMETHODCALLTYPE GetDesc() override { return desc_; }
  D3D12_GPU_VIRTUAL_ADDRESS STDMETHODCALLTYPE GetGPUVirtualAddress() override {
    // The GPU address is simply the host address of the memory, so an address plus a byte offset
    // from a shader binding points at the real bytes without translation.
    return reinterpret_cast<uint64_t>(memory_);
  }

  uint8_t* memory() const { return memory_; }
  // For a buffer, D3D12 gives the size in bytes as Width, so this is the size the caller asked
  // for, kept apart from allocated_.
  uint64_t bytes() const { return desc_.Width; }
  // The memory as the Vulkan executor binds it (devices that run the HLSL
  // shaders); null otherwise.
  const dx_vulkan::DeviceMemory* vulkan() const { return vulkan_.get(); }
  D3D12_HEAP_TYPE heap() const { return heap_; }
  // The state the queue last saw it in (queue worker only).
  D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COMMON;
  std::string name;

 protected:
  std::span<const GUID> Interfaces() const override;

 private:
  // 1 << 20 is 1,048,576 bytes; the 64-bit operand keeps arithmetic built on it in 64 bits.
  static constexpr uint64_t kMappedBytes = uint64_t{1} << 20;
  D3D12_RESOURCE_DESC desc_;
  D3D12_HEAP_TYPE heap_;
  uint8_t* memory_ = nullptr;
  uint64_t allocated_ = 0;
  std::unique_ptr<dx_vulkan::DeviceMemory> vulkan_;
  std::atomic<int> maps_{0};
};

class CpuDescriptorHeap : public DeviceChild<StubID3D12DescriptorHeap> {
 public:
  CpuDescriptorHeap(CpuDevice* device, const D3D12_DESCRIPTOR_HEAP_DESC& desc, uint64_t gpu_base);
  ~CpuDescriptorHeap() override;
  D3D12_DESCRIPTOR_HEAP_DESC STDMETHODCALLTYPE GetDesc() override { return desc_; }
  D3D12_CPU_DESCRIPTOR_HANDLE STDMETHODCALLTYPE GetCPUDescriptorHandleForHeapStart() override {
    // Slot i lies at this address plus i * kIncrement because a vector is contiguous. slots_ must
    // therefore not be resized once a handle has been given out, or existing handles would point
    // into freed memory.
    return {reinterpret_cast<SIZE_T>(slots_.data())};
  }
  D3D12_GPU_DESCRIPTOR_HANDLE STDMETHODCALLTYPE GetGPUDescriptorHandleForHeapStart() override {
    // Unlike the CPU handle this is no host address but a number chosen at construction, which has
    // to be mapped back to a slot through SlotOfGpu.
    return {gpu_base_};
  }

  // Distance in bytes between neighbouring slots. With 64-bit pointers View takes 32 bytes with
  // its padding, so slot 3 starts 96 bytes after the heap start. It follows any change to View by
  // itself.
  static constexpr uint32_t kIncrement = sizeof(CpuDevice::View);
  bool SlotOfCpu(SIZE_T handle, size_t* slot) const;
  bool SlotOfGpu(uint64_t handle, size_t* slot) const;
  void Write(size_t slot, const CpuDevice::View& view);
  // Returns a copy, so no reference to a slot escapes while another thread may be writing it.
  CpuDevice::View Read(size_t slot) const;

 protected:
  std::span<const GUID> Interfaces() const override;

 private:
  D3D12_DESCRIPTOR_HEAP_DESC desc_;
  uint64_t gpu_base_;
  mutable std::mutex mutex_;
  std::vector<CpuDevice::View> slots_;
};

class CpuFence : public DeviceChild<StubID3D12Fence> {
 public:
  CpuFence(CpuDevice* device, uint64_t initial);
  ~CpuFence() override;
  UINT64 STDMETHODCALLTYPE GetCompletedValue() override {
    // The acquire load pairs with the release store in Set: a thread that reads 5 here also sees
    // all that the signalling thread wrote before it set 5, such as the results of copied buffers.
    return value_.load(std::memory_order_acquire);
  }
  HRESULT STDMETHODCALLTYPE Signal(UINT64 value) override;
  // Stores the value as given, without comparing it with the old one, so a smaller value does move
  // the fence back.
  void Set(uint64_t value) { value_.store(value, std::memory_order_release); }

 protected:
  std::span<const GUID> Interfaces() const override;

 private:
  std::atomic<uint64_t> value_;
};

class CpuRootSignature : public DeviceChild<StubID3D12RootSignature> {
 public:
  enum class Kind : uint8_t { kNone, kRootUav, kConstants, kTable };
  struct Parameter {
    Kind kind = Kind::kNone;
    uint32_t reg = 0;    // shader register (first of the table's range)
    uint32_t count = 0;  // constants: 32-bit values; table: descriptors
  };
  CpuRootSignature(CpuDevice* device, std::vector<Parameter> params)
      : DeviceChild(device), parameters(std::move(params)) {}
  // Const after construction, so the recording and the worker thread can read it without a lock.
  const std::vector<Parameter> parameters;

 protected:
  std::span<const GUID> Interfaces() const override;
};

class CpuPipeline : public DeviceChild<StubID3D12PipelineState> {
 public:
  CpuPipeline(CpuDevice* device, std::string entry_point, int thread_count, int pipeline_index,
              ShaderFunction form, CpuRootSignature* root_signature)
      : DeviceChild(device),
        entry(std::move(entry_point)),
        threads(thread_count),
        index(pipeline_index),
        function(form),
        root(root_signature) {}
  const std::string entry;
  const int threads;
  const int index;  // the backend's pipeline index (shader_bytecode.h) of that shader
  const ShaderFunction function;
  CpuRootSignature* const root;

 protected:
  std::span<const GUID> Interfaces() const override;
};

// A GEMM or convolution with its shape, read from the creation description.
struct MetaShape {
  // Selects which group of fields below has meaning: the GEMM one when true, the convolution one
  // when false. The other group is left at its zero defaults or ignored.
  bool gemm = true;
  bool half = false;
  // GEMM
  uint64_t batch = 0, M = 0, N = 0, K = 0;
  bool transpose_a = false, transpose_b = false;
  // Convolution
  uint64_t n = 0, Cin = 0, Cout = 0, H = 0, W = 0, k = 0, pad = 0;
  bool bias = false, relu = false;
};

class CpuMetaCommand : public DeviceChild<StubID3D12MetaCommand> {
 public:
  static constexpr uint64_t kPersistentBytes = 256;
  static constexpr uint64_t kTemporaryBytes = 1024;
  static constexpr uint32_t kSeal = 0x5a513444;  // written into the persistent resource

  CpuMetaCommand(CpuDevice* device, const MetaShape& described)
      : DeviceChild(device), shape(described) {}
  UINT64 STDMETHODCALLTYPE
  GetRequiredParameterResourceSize(D3D12_META_COMMAND_PARAMETER_STAGE stage, UINT index) override;
  // Fixed at creation, so one command can be recorded and run many times, on different threads,
  // with the same shape.
  const MetaShape shape;
  // Atomic because the flag belongs to the command object itself, which recording threads and the
  // queue worker can both reach.
  std::atomic<bool> initialized{false};
  CpuResource* persistent = nullptr;  // as initialised

 protected:
  std::span<const GUID> Interfaces() const override;
};

// Reads a GEMM or convolution description; false (and a journal line) when
// it is malformed.
bool ParseMetaDescription(const GUID& id, const void* data, size_t size, MetaShape* shape,
                          std::string* error);

// One recorded command.
struct DispatchCommand {
  // Besides being a recorded command, this struct is the type of the list's running bindings_. All
  // arrays are held by value, so a recorded copy keeps its bindings when the list changes them
  // afterwards.
  CpuPipeline* pipeline = nullptr;
  uint64_t root_uav[8] = {};
  // Room for 16 values, or 64 bytes. A write at offset 12 can hold at most 4 values, filling
  // entries 12 to 15.
  uint32_t constants[16] = {};
  uint64_t tables[8] = {};
  uint32_t x = 0, y = 0, z = 0;
};
struct BarrierCommand {
  // A full copy of the caller's barrier, so the array given to ResourceBarrier need only last for
  // that call. Resource pointers inside it are copied as they are, without a reference.
  D3D12_RESOURCE_BARRIER barrier;
};
// No field has a default, so whoever builds one must fill in all five.
struct CopyCommand {
  CpuResource* destination;
  uint64_t destination_offset;
  CpuResource* source;
  uint64_t source_offset;
  uint64_t bytes;
};
// One record serves both initialisation and execution, told apart by `initialize`. The handles are
// kept in the record's own vector, independent of the caller's parameter block.
struct MetaCommandRecord {
  CpuMetaCommand* command;
  bool initialize;
  std::vector<uint64_t> handles;
};
using Command = std::variant<DispatchCommand, BarrierCommand, CopyCommand, MetaCommandRecord>;

class CpuAllocator : public DeviceChild<StubID3D12CommandAllocator> {
 public:
  using DeviceChild::DeviceChild;
  HRESULT STDMETHODCALLTYPE Reset() override;
  // Atomic because lists are submitted on the caller's thread and finished on the queue's worker.
  std::atomic<int> in_flight{0};  // executed lists of this allocator not yet run

 protected:
  std::span<const GUID> Interfaces() const override;
};

struct SubmittedList {
  // Shared and const: the queue can still run these commands after the list has let go of them and
  // begun a new recording. That works as long as the new recording uses a new vector; clearing the
  // old one in place would alter work still waiting.
  std::shared_ptr<const std::vector<Command>> commands;
  CpuAllocator* allocator;  // referenced until the list has run
};

class CpuCommandList : public DeviceChild<StubID3D12GraphicsCommandList4> {
 public:
  CpuCommandList(CpuDevice* device, CpuAllocator* allocator);
  ~CpuCommandList() override;

  D3D12_COMMAND_LIST_TYPE STDMETHODCALLTYPE GetType() override {
    return D3D12_COMMAND_LIST_TYPE_DIRECT;
  }
  HRESULT STDMETHODCALLTYPE Close() override;
  HRESULT STDMETHODCALLTYPE Reset(ID3D12CommandAllocator* allocator,
                                  ID3D12PipelineState* initial) override;
  void STDMETHODCALLTYPE Dispatch(UINT x, UINT y, UINT z) override;
  void STDMETHODCALLTYPE CopyBufferRegion(ID3D12Resource* destination, UINT64 destination_offset,
                                          ID3D12Resource* source, UINT64 source_offset,
                                          UINT64 bytes) override;
  void STDMETHODCALLTYPE SetPipelineState(ID3D12PipelineState* state) override;
  void STDMETHODCALLTYPE ResourceBarrier(UINT count,
                                         const D3D12_RESOURCE_BARRIER* barriers) override;
  void STDMETHODCALLTYPE SetDescriptorHeaps(UINT count,
                                            ID3D12DescriptorHeap* const* heaps) override;
  void STDMETHODCALLTYPE SetComputeRootSignature(ID3D12RootSignature* root) override;
  void STDMETHODCALLTYPE SetComputeRootDescriptorTable(UINT index,
                                                       D3D12_GPU_DESCRIPTOR_HANDLE base) override;
  void STDMETHODCALLTYPE SetComputeRoot32BitConstants(UINT index, UINT count, const void* data,
                                                      UINT offset) override;
  void STDMETHODCALLTYPE
  SetComputeRootUnorderedAccessView(UINT index, D3D12_GPU_VIRTUAL_ADDRESS address) override;
  void STDMETHODCALLTYPE InitializeMetaCommand(ID3D12MetaCommand* command, const void* data,
                                               SIZE_T size) override;
  void STDMETHODCALLTYPE ExecuteMetaCommand(ID3D12MetaCommand* command, const void* data,
                                            SIZE_T size) override;

  // For the queue: the closed list's commands; false when it is not closed.
  bool Submit(SubmittedList* out);

 protected:
  std::span<const GUID> Interfaces() const override;

 private:
  // The recording calls return void and cannot report an error directly, so these two checks
  // answer with a bool and take the name of the calling method.
  bool Recording(const char* call);
  bool RootParameter(UINT index, CpuRootSignature::Kind kind, const char* call);
  // Records InitializeMetaCommand or ExecuteMetaCommand, whose parameters are
  // `handles` 64-bit descriptor handles.
  void RecordMetaCommand(const char* call, ID3D12MetaCommand* command, const void* data,
                         SIZE_T size, size_t handles, bool initialize);
  void Restart(CpuAllocator* allocator);

  CpuAllocator* allocator_;
  // A new list is open for recording straight away, as D3D12 specifies, so it must be closed
  // before it can be submitted and needs no Reset first.
  bool open_ = true;
  std::shared_ptr<std::vector<Command>> commands_;
  CpuRootSignature* root_ = nullptr;
  CpuPipeline* pipeline_ = nullptr;
  // The bindings built up by the Set calls between dispatches; D3D12 lets them persist, so a
  // second Dispatch reuses what was not set again.
  DispatchCommand bindings_;
  bool heap_set_ = false;
};

class CpuQueue : public DeviceChild<StubID3D12CommandQueue> {
 public:
  explicit CpuQueue(CpuDevice* device);
  ~CpuQueue() override;
  void STDMETHODCALLTYPE ExecuteCommandLists(UINT count, ID3D12CommandList* const* lists) override;
  HRESULT STDMETHODCALLTYPE Signal(ID3D12Fence* fence, UINT64 value) override;
  // All zero, which in D3D12 means a direct queue of normal priority on the default node, in line
  // with the list type that GetType reports.
  D3D12_COMMAND_QUEUE_DESC STDMETHODCALLTYPE GetDesc() override { return {}; }

 protected:
  std::span<const GUID> Interfaces() const override;

 private:
  // Either a list to run or, when `fence` is set, a signal. Lists and signals share one deque so
  // that their order is kept: after two lists and Signal(fence, 7), the fence may reach 7 only
  // once both lists have run.
  struct Item {
    SubmittedList list;
    CpuFence* fence = nullptr;  // a signal when set
    uint64_t value = 0;
  };
  void Work();
  // Takes the commands as const since the vector is shared. A new alternative in Command needs
  // handling here too.
  void Run(const std::vector<Command>& commands);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> items_;
  // A plain bool, so it has to be read and written under mutex_, like items_. A waiting worker
  // must test both after it wakes, because a condition variable can wake without a notification.
  bool stop_ = false;
  // Declared last, so the mutex, condition variable, deque and stop flag already exist when the
  // thread is created. It must be joined before the members are destroyed: destroying a joinable
  // std::thread ends the program.
  std::thread worker_;
};

// Derives from ComObject directly, not DeviceChild, so a blob holds no device and can exist
// without one.
class CpuBlob : public ComObject<StubID3D10Blob> {
 public:
  explicit CpuBlob(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // Points into the blob's own storage, so it is valid only while the caller holds a reference to
  // the blob.
  LPVOID STDMETHODCALLTYPE GetBufferPointer() override { return bytes_.data(); }
  SIZE_T STDMETHODCALLTYPE GetBufferSize() override { return bytes_.size(); }

 protected:
  std::span<const GUID> Interfaces() const override;

 private:
  std::vector<uint8_t> bytes_;
};

// Runs one meta-command execution on its bound views.
void RunMetaCommand(CpuDevice& device, const CpuMetaCommand& command, const TypedView views[4]);

}  // namespace vantal::dx_cpu
