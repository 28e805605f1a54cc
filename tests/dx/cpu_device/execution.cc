// Recording and running command lists: the command list, the queue and its
// worker, the typed and raw views the shaders use, and the hazard checker.

#include <array>
#include <map>
#include <optional>
#include <sstream>

#include "cpu_device/objects.h"
#include "vulkan/vulkan_executor.h"

namespace vantal::dx_cpu {

// ---------------------------------------------------------------------------
// Views

bool RawView::Check(uint64_t index, uint64_t size, const char* what) const {
  // Indexes count in units of `size`, so the whole element has to fit: a 4-byte access at index 3
  // needs (3 + 1) * 4 = 16 bytes. A null base fails whatever the index is.
  if (base_ && (index + 1) * size <= bytes_) return true;
  journal_->Fault(name_ + ": " + what + " of element " + std::to_string(index) +
                  (base_ ? " past the end of its buffer" : ", which is not bound"));
  return false;
}

// Only words the message; the caller has already decided that the access is bad. The causes are
// tested in order: a missing binding first, then a component count that differs from the view's,
// and what is left is reported as out of range.
void TypedView::Report(uint64_t index, int components, const char* what) const {
  journal_->Fault(name_ + ": " + what + " of element " + std::to_string(index) +
                  (!base_                      ? ", which is not bound"
                   : components != components_ ? " with the wrong component count"
                                               : " past the end of its view"));
}

namespace {

// The element layout of a typed view and the elements it reaches.
struct TypedLayout {
  bool half;         // 16-bit floats, else 32-bit
  int components;    // 1 or 4
  uint64_t element;  // bytes per element
  uint64_t count;    // elements from `first` on, cut at the end of the resource
};

// Two formats are read as halves and two as four-component; any other format falls through to one
// 32-bit float. R16G16B16A16_FLOAT gives 2 * 4 = 8 bytes per element, R32_FLOAT gives 4.
TypedLayout LayoutOf(const CpuDevice::View& view) {
  TypedLayout layout;
  layout.half =
      view.format == DXGI_FORMAT_R16_FLOAT || view.format == DXGI_FORMAT_R16G16B16A16_FLOAT;
  layout.components = (view.format == DXGI_FORMAT_R16G16B16A16_FLOAT ||
                       view.format == DXGI_FORMAT_R32G32B32A32_FLOAT)
                          ? 4
                          : 1;
  layout.element = (layout.half ? 2 : 4) * layout.components;
  // A view that reaches past its resource is cut at the end.
  const uint64_t fits = view.resource->bytes() / layout.element;
  // Testing `first` before subtracting keeps the unsigned difference from wrapping. For 1024 bytes
  // of 16-byte elements `fits` is 64: a view at 60 asking for 10 gets 4, and one starting at 64 or
  // later gets 0.
  layout.count = view.first >= fits ? 0 : std::min<uint64_t>(view.count, fits - view.first);
  return layout;
}

// A typed view of the descriptor with that GPU handle.
TypedView ResolveTyped(CpuDevice& device, uint64_t handle, ViewAccess* access,
                       const std::string& name) {
  CpuDevice::View view;
  // A zero or unknown handle still yields a view, with no memory and no elements, so the shader
  // can run on. `access->resource` is left unset, which keeps the register out of the hazard
  // checks.
  if (!handle || !device.FindView(handle, &view))
    return TypedView({}, 0, 1, false, access, &device.journal(), name);
  access->resource = view.resource;
  const TypedLayout layout = LayoutOf(view);
  // `first` counts elements, not bytes, so it is scaled by the element size before it is added to
  // the resource's memory.
  return TypedView(view.resource->memory() + view.first * layout.element, layout.count,
                   layout.components, layout.half, access, &device.journal(), name);
}

// The dispatch as the Vulkan executor takes it: the root UAVs as byte
// offsets into their resources, the typed views with their format, range
// and start. `touched` gets each resource the shader's code reads or writes
// through a bound register, for the hazard and state checks.
dx_vulkan::DispatchRequest VulkanRequest(CpuDevice& device, const DispatchCommand& command,
                                         std::map<CpuResource*, std::pair<bool, bool>>* touched) {
  dx_vulkan::DispatchRequest request;
  request.pipeline = command.pipeline->index;
  auto touch = [&](CpuResource* resource, int reg) {
    // Use is asked by pipeline and register, not by what this dispatch reaches at run time. A
    // register the shader's code does not use adds no entry, even when something is bound to it.
    const dx_vulkan::BindingUse use = dx_vulkan::VulkanExecutor::Use(request.pipeline, reg);
    if (!use.read && !use.written) return;
    // Keyed by resource, so one buffer bound at two registers gets a single entry: read through
    // one and written through the other becomes (true, true).
    auto& entry = (*touched)[resource];
    entry.first |= use.read;
    entry.second |= use.written;
  };
  for (int reg = 0; reg < 8; ++reg) {
    const uint64_t address = command.root_uav[reg];
    uint64_t available = 0;
    CpuResource* resource = address ? device.FindResource(address, &available) : nullptr;
    // A register with no resource, or with one that has no Vulkan buffer, keeps its default in the
    // request and is not recorded as touched.
    if (!resource || !resource->vulkan()) continue;
    // A root UAV may point into the middle of a resource. The executor wants buffer and offset, so
    // the start of the resource's memory is subtracted from the address.
    request.raw[reg] = {resource->vulkan(),
                        address - reinterpret_cast<uint64_t>(resource->memory())};
    touch(resource, reg);
  }
  for (int reg = 0; reg < 8; ++reg) {
    CpuDevice::View view;
    // Slot `reg` of the tables stands for shader register 8 + reg: tables[1] is u9. The touch
    // below therefore adds 8, while the request keeps the slot number.
    if (!command.tables[reg] || !device.FindView(command.tables[reg], &view) ||
        !view.resource->vulkan()) {
      continue;
    }
    const TypedLayout layout = LayoutOf(view);
    request.typed[reg] = {view.resource->vulkan(), view.first * layout.element, layout.count,
                          layout.components, layout.half};
    touch(view.resource, 8 + reg);
  }
  std::memcpy(request.constants.data(), command.constants, sizeof(command.constants));
  request.groups = {command.x, command.y, command.z};
  return request;
}

// The bindings of one dispatch, resolved on first use.
class DispatchContext : public ShaderContext {
 public:
  // Keeps references to both arguments, so the recorded command has to outlive the context. Run
  // satisfies this by making the context on its stack for one dispatch.
  DispatchContext(CpuDevice& device, const DispatchCommand& command)
      : device_(device), command_(command) {}

  // Resolved at the first use and kept for all groups of the dispatch, so a register the shader
  // does not touch is not looked up and raises no fault. `at` throws for a register outside 0 to
  // 7.
  const RawView& Raw(int reg) const override {
    std::optional<RawView>& view = raw_.at(reg);
    if (!view) {
      const std::string name = command_.pipeline->entry + " u" + std::to_string(reg);
      ViewAccess* access = &raw_access_[reg];
      const uint64_t address = command_.root_uav[reg];
      uint64_t available = 0;
      CpuResource* resource = address ? device_.FindResource(address, &available) : nullptr;
      access->resource = resource;
      // The GPU address is used directly as the host pointer, and `available` from the lookup
      // becomes the bound of the view. With no resource the view is made with a null base, so
      // Check reports the register as not bound.
      view.emplace(resource ? reinterpret_cast<uint8_t*>(address) : nullptr, available, access,
                   &device_.journal(), name);
    }
    return *view;
  }
  const TypedView& Typed(int reg) const override {
    // Typed registers are u8 to u15, stored from 0: u11 is slot 3. A register below 8 turns into a
    // huge index, at which `at` throws.
    std::optional<TypedView>& view = typed_.at(reg - 8);
    if (!view) {
      const std::string name = command_.pipeline->entry + " u" + std::to_string(reg);
      view.emplace(ResolveTyped(device_, command_.tables[reg - 8], &typed_access_[reg - 8], name));
    }
    return *view;
  }
  uint32_t Constant(int word) const override { return command_.constants[word]; }
  void Fault(const std::string& text) const override { device_.journal().Fault(text); }

  // What the dispatch touched: resource -> (read, written).
  std::map<CpuResource*, std::pair<bool, bool>> Accesses() const {
    std::map<CpuResource*, std::pair<bool, bool>> out;
    auto add = [&](const ViewAccess& a) {
      // A view that was resolved but not read or written through does not count as an access.
      if (!a.resource || !(a.read || a.written)) return;
      auto& entry = out[a.resource];
      entry.first |= a.read;
      entry.second |= a.written;
    };
    for (const ViewAccess& a : raw_access_) add(a);
    for (const ViewAccess& a : typed_access_) add(a);
    return out;
  }

 private:
  CpuDevice& device_;
  const DispatchCommand& command_;
  // Mutable because Raw and Typed are const in the interface yet fill these on first use. The
  // views are handed pointers into the access arrays below, so those must stay in place as long as
  // the views do.
  mutable std::array<std::optional<RawView>, 8> raw_;
  mutable std::array<std::optional<TypedView>, 8> typed_;
  mutable std::array<ViewAccess, 8> raw_access_;
  mutable std::array<ViewAccess, 8> typed_access_;
};

// Accesses since the last barrier of one list, per resource.
class HazardChecker {
 public:
  explicit HazardChecker(Journal& journal) : journal_(journal) {}

  // `reads` and `writes` of one dispatch or copy, named `what`.
  void Access(CpuResource* resource, bool read, bool written, const std::string& what) {
    // The first access since a barrier creates an empty entry, which cannot conflict. After that,
    // read then read is fine, while read then write, write then read and write then write are
    // faults.
    Pending& pending = pending_[resource];
    if (pending.written && (read || written)) {
      journal_.Fault("hazard: " + what + (read ? " reads " : " writes ") + resource->name +
                     ", which " + pending.writer + " wrote, with no barrier between them");
    } else if (pending.read && written) {
      journal_.Fault("hazard: " + what + " writes " + resource->name + ", which " + pending.reader +
                     " reads, with no barrier between them");
    }
    // The first reader and the first writer since the barrier keep their names, so a later message
    // points at the earliest access. A faulting access is recorded like any other.
    if (read && !pending.read) pending.reader = what;
    if (written && !pending.written) pending.writer = what;
    pending.read |= read;
    pending.written |= written;
  }
  void BarrierAll() { pending_.clear(); }
  void Barrier(CpuResource* resource) { pending_.erase(resource); }

 private:
  struct Pending {
    bool read = false, written = false;
    std::string reader, writer;
  };
  Journal& journal_;
  std::map<CpuResource*, Pending> pending_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Command list

CpuCommandList::CpuCommandList(CpuDevice* device, CpuAllocator* allocator) : DeviceChild(device) {
  // Restart releases whatever allocator this holds, so it must be null before the first call.
  allocator_ = nullptr;
  Restart(allocator);
}

CpuCommandList::~CpuCommandList() {
  if (allocator_) allocator_->Release();
}

// The array is static because the returned span refers to it after the call ends. The list goes up
// to ID3D12GraphicsCommandList4, the interface that declares the meta-command calls.
std::span<const GUID> CpuCommandList::Interfaces() const {
  static const GUID ids[] = {__uuidof(IUnknown),
                             __uuidof(ID3D12Object),
                             __uuidof(ID3D12DeviceChild),
                             __uuidof(ID3D12CommandList),
                             __uuidof(ID3D12GraphicsCommandList),
                             __uuidof(ID3D12GraphicsCommandList1),
                             __uuidof(ID3D12GraphicsCommandList2),
                             __uuidof(ID3D12GraphicsCommandList3),
                             __uuidof(ID3D12GraphicsCommandList4)};
  return ids;
}

void CpuCommandList::Restart(CpuAllocator* allocator) {
  // The new reference is taken before the old one is dropped: when a list is reset onto the
  // allocator it already has, the count cannot reach zero in between.
  allocator->AddRef();
  if (allocator_) allocator_->Release();
  allocator_ = allocator;
  // A new vector, not a cleared one: Submit shares the old one with the queue, which may still be
  // running it.
  commands_ = std::make_shared<std::vector<Command>>();
  open_ = true;
  // No state survives a reset: root signature, pipeline, bindings and heap have to be set again
  // before the next Dispatch.
  root_ = nullptr;
  pipeline_ = nullptr;
  bindings_ = DispatchCommand();
  heap_set_ = false;
}

bool CpuCommandList::Recording(const char* call) {
  if (open_) return true;
  device_->journal().Fault(std::string(call) + " on a closed command list");
  return false;
}

// Shared gate of the root setters. When it returns true, `root_` is set and `index` names a
// parameter of the wanted kind, so the callers can index `parameters` without testing again.
bool CpuCommandList::RootParameter(UINT index, CpuRootSignature::Kind kind, const char* call) {
  if (!Recording(call)) return false;
  if (!root_) {
    device_->journal().Fault(std::string(call) + " before SetComputeRootSignature");
    return false;
  }
  if (index >= root_->parameters.size() || root_->parameters[index].kind != kind) {
    device_->journal().Fault(std::string(call) + ": root parameter " + std::to_string(index) +
                             " is not of that kind");
    return false;
  }
  return true;
}

HRESULT CpuCommandList::Close() {
  if (device_->removed()) return DXGI_ERROR_DEVICE_REMOVED;
  if (!open_) return E_FAIL;
  // Asked after the open test, so closing a list twice does not use up a configured failure. A
  // list whose Close fails here stays open, and the queue will refuse it.
  if (device_->Fails("Close")) return device_->config().fail_status;
  open_ = false;
  return S_OK;
}

HRESULT CpuCommandList::Reset(ID3D12CommandAllocator* allocator, ID3D12PipelineState*) {
  if (device_->removed()) return DXGI_ERROR_DEVICE_REMOVED;
  // The cast gives null both for a null allocator and for one of another implementation, and both
  // are answered with E_INVALIDARG.
  auto* cpu = dynamic_cast<CpuAllocator*>(allocator);
  if (!cpu) return E_INVALIDARG;
  if (open_) {
    device_->journal().Fault("Reset of a command list that is still open");
    return E_FAIL;
  }
  // The pipeline argument is not applied: Restart leaves the list without a pipeline, so
  // SetPipelineState must come before Dispatch.
  Restart(cpu);
  return S_OK;
}

void CpuCommandList::Dispatch(UINT x, UINT y, UINT z) {
  if (!Recording("Dispatch")) return;
  if (!root_ || !pipeline_ || !heap_set_) {
    device_->journal().Fault("Dispatch without root signature, pipeline or descriptor heap");
    return;
  }
  // A mismatch is put in the journal, but the dispatch is still recorded and will run with the
  // current bindings.
  if (pipeline_->root != root_) {
    device_->journal().Fault("Dispatch: the pipeline was made for another root signature");
  }
  // A copy, so that later Set calls do not change a dispatch already recorded. `bindings_` itself
  // carries on: two dispatches in a row share whatever is not set between them.
  DispatchCommand command = bindings_;
  command.pipeline = pipeline_;
  command.x = x;
  command.y = y;
  command.z = z;
  commands_->push_back(command);
}

void CpuCommandList::CopyBufferRegion(ID3D12Resource* destination, UINT64 destination_offset,
                                      ID3D12Resource* source, UINT64 source_offset, UINT64 bytes) {
  if (!Recording("CopyBufferRegion")) return;
  auto* dst = dynamic_cast<CpuResource*>(destination);
  auto* src = dynamic_cast<CpuResource*>(source);
  // The ranges are tested while recording; Run copies without looking at them again. Copying 64
  // bytes to offset 192 of a 256-byte buffer passes, to offset 200 it is a fault and nothing is
  // recorded.
  if (!dst || !src || destination_offset + bytes > dst->bytes() ||
      source_offset + bytes > src->bytes()) {
    device_->journal().Fault("CopyBufferRegion outside its buffers");
    return;
  }
  // Plain pointers without a reference: both resources must stay alive until the queue has run the
  // list.
  commands_->push_back(CopyCommand{dst, destination_offset, src, source_offset, bytes});
}

void CpuCommandList::SetPipelineState(ID3D12PipelineState* state) {
  if (!Recording("SetPipelineState")) return;
  // A null or foreign state becomes null here and is reported by the next Dispatch, not by this
  // call.
  pipeline_ = dynamic_cast<CpuPipeline*>(state);
}

void CpuCommandList::ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER* barriers) {
  if (!Recording("ResourceBarrier")) return;
  // One command per barrier, which also moves the numbers in Run's messages: after a call with two
  // barriers, the next dispatch counts three higher than the one before them.
  for (UINT i = 0; i < count; ++i) commands_->push_back(BarrierCommand{barriers[i]});
}

void CpuCommandList::SetDescriptorHeaps(UINT count, ID3D12DescriptorHeap* const* heaps) {
  if (!Recording("SetDescriptorHeaps")) return;
  // Only the presence of a single heap is kept, not which one: descriptor handles are looked up
  // through the device.
  heap_set_ = count == 1 && dynamic_cast<CpuDescriptorHeap*>(heaps[0]) != nullptr;
}

void CpuCommandList::SetComputeRootSignature(ID3D12RootSignature* root) {
  if (!Recording("SetComputeRootSignature")) return;
  auto* cpu = dynamic_cast<CpuRootSignature*>(root);
  // Changing the root signature clears the bindings, as on a real device.
  if (cpu != root_) bindings_ = DispatchCommand();
  root_ = cpu;
}

void CpuCommandList::SetComputeRootDescriptorTable(UINT index, D3D12_GPU_DESCRIPTOR_HANDLE base) {
  if (!RootParameter(index, CpuRootSignature::Kind::kTable, "SetComputeRootDescriptorTable"))
    return;
  // Bindings are stored by shader register, not by root parameter index, since shaders ask by
  // register. Parameter 2 declared for u9 lands in tables[1].
  const uint32_t reg = root_->parameters[index].reg;
  if (reg < 8 || reg > 15) return;
  bindings_.tables[reg - 8] = base.ptr;
}

void CpuCommandList::SetComputeRoot32BitConstants(UINT index, UINT count, const void* data,
                                                  UINT offset) {
  if (!RootParameter(index, CpuRootSignature::Kind::kConstants, "SetComputeRoot32BitConstants"))
    return;
  // Two limits apply: the count the root parameter declares and the 16 words of the block. With a
  // parameter of 5 constants, 3 words at offset 3 would end at 6 and are refused.
  if (offset + count > root_->parameters[index].count || offset + count > 16) {
    device_->journal().Fault("SetComputeRoot32BitConstants past the constant block");
    return;
  }
  std::memcpy(&bindings_.constants[offset], data, 4 * count);
}

void CpuCommandList::SetComputeRootUnorderedAccessView(UINT index,
                                                       D3D12_GPU_VIRTUAL_ADDRESS address) {
  if (!RootParameter(index, CpuRootSignature::Kind::kRootUav, "SetComputeRootUnorderedAccessView"))
    return;
  const uint32_t reg = root_->parameters[index].reg;
  if (reg > 7) return;
  bindings_.root_uav[reg] = address;
}

void CpuCommandList::RecordMetaCommand(const char* call, ID3D12MetaCommand* command,
                                       const void* data, SIZE_T size, size_t handles,
                                       bool initialize) {
  if (!Recording(call)) return;
  auto* cpu = dynamic_cast<CpuMetaCommand*>(command);
  if (!cpu || size != handles * sizeof(uint64_t)) {
    device_->journal().Fault(std::string(call) + ": bad instance or parameter size");
    return;
  }
  std::vector<uint64_t> parameters(handles);
  // The parameters are copied as 64-bit descriptor handles, so the caller's memory is not needed
  // after the call.
  std::memcpy(parameters.data(), data, size);
  commands_->push_back(MetaCommandRecord{cpu, initialize, std::move(parameters)});
}

void CpuCommandList::InitializeMetaCommand(ID3D12MetaCommand* command, const void* data,
                                           SIZE_T size) {
  // Five handles: Run expects the first three to be zero, then the persistent and the temporary
  // resource.
  RecordMetaCommand("InitializeMetaCommand", command, data, size, 5, true);
}

void CpuCommandList::ExecuteMetaCommand(ID3D12MetaCommand* command, const void* data, SIZE_T size) {
  // Six handles: four tensors, then the persistent and the temporary resource.
  RecordMetaCommand("ExecuteMetaCommand", command, data, size, 6, false);
}

// Shares the recorded commands without copying them, so a closed list can be submitted again. The
// allocator is handed out without a reference; ExecuteCommandLists takes one for the queue.
bool CpuCommandList::Submit(SubmittedList* out) {
  if (open_) return false;
  out->commands = commands_;
  out->allocator = allocator_;
  return true;
}

// ---------------------------------------------------------------------------
// Queue

CpuQueue::CpuQueue(CpuDevice* device) : DeviceChild(device), worker_([this] { Work(); }) {}

CpuQueue::~CpuQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so the worker cannot test its condition, miss the change and then sleep
    // through the wake-up.
    stop_ = true;
  }
  wake_.notify_all();
  // Work returns only once the queue is empty, so joining also waits for all submitted lists and
  // signals.
  worker_.join();
}

std::span<const GUID> CpuQueue::Interfaces() const { return PageableIds<ID3D12CommandQueue>(); }

void CpuQueue::ExecuteCommandLists(UINT count, ID3D12CommandList* const* lists) {
  std::vector<Item> items;
  for (UINT i = 0; i < count; ++i) {
    auto* list = dynamic_cast<CpuCommandList*>(lists[i]);
    Item item;
    if (!list || !list->Submit(&item.list)) {
      // Only the offending list is left out; the others of the same call are still queued.
      device_->journal().Fault("ExecuteCommandLists with a list that is not closed");
      continue;
    }
    // Reference and in-flight count are taken before the item is visible to the worker, which
    // gives both back after the list.
    item.list.allocator->AddRef();
    ++item.list.allocator->in_flight;
    items.push_back(std::move(item));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // All lists of a call go in under one lock, so a Signal or lists from another thread cannot
    // slip in between them.
    for (Item& item : items) items_.push_back(std::move(item));
  }
  wake_.notify_all();
}

HRESULT CpuQueue::Signal(ID3D12Fence* fence, UINT64 value) {
  if (device_->removed()) return DXGI_ERROR_DEVICE_REMOVED;
  auto* cpu = dynamic_cast<CpuFence*>(fence);
  if (!cpu) return E_INVALIDARG;
  if (device_->Fails("Signal")) return device_->config().fail_status;
  // This reference keeps the fence alive while it is queued; Work drops it. It comes after the
  // failure returns above, which therefore have nothing to undo.
  cpu->AddRef();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Item item;
    item.fence = cpu;
    item.value = value;
    items_.push_back(std::move(item));
  }
  wake_.notify_all();
  return S_OK;
}

void CpuQueue::Work() {
  for (;;) {
    Item item;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !items_.empty(); });
      if (items_.empty()) return;  // stopping, and everything ran
      // The item is taken out and the lock released before it runs, so other threads can go on
      // submitting during a long list.
      item = std::move(items_.front());
      items_.pop_front();
    }
    if (item.fence) {
      // The fence moves only after all work queued before it.
      if (!device_->removed()) item.fence->Set(item.value);
      // Released on a removed device too, where the value is not set.
      item.fence->Release();
      continue;
    }
    // After removal, lists are taken off the queue without running, but their allocators are still
    // given back below.
    if (!device_->removed()) {
      Run(*item.list.commands);
      device_->CountList();
    }
    // The count goes down first, because Release may destroy the allocator.
    --item.list.allocator->in_flight;
    item.list.allocator->Release();
  }
}

void CpuQueue::Run(const std::vector<Command>& commands) {
  Journal& journal = device_->journal();
  // One checker per list, so accesses in different lists are not held against each other, whereas
  // resource states live in the resources and carry over.
  HazardChecker hazards(journal);
  int index = 0;
  for (const Command& command : commands) {
    // Numbers in messages start at 1 and count all commands of the list, barriers and copies
    // included.
    ++index;
    if (const auto* dispatch = std::get_if<DispatchCommand>(&command)) {
      const std::string what =
          "dispatch " + std::to_string(index) + " (" + dispatch->pipeline->entry + ")";
      std::map<CpuResource*, std::pair<bool, bool>> accesses;
      if (device_->config().shaders == CpuDeviceConfig::Shaders::kVulkan) {
        // The HLSL shader itself, on the resources' own memory.
        dx_vulkan::VulkanExecutor* executor = dx_vulkan::VulkanExecutor::Instance(nullptr);
        // Built before the executor is tested for null, so `accesses` is filled and the checks
        // below run even when the dispatch itself cannot.
        const dx_vulkan::DispatchRequest request = VulkanRequest(*device_, *dispatch, &accesses);
        const std::string error = executor ? executor->Run(request) : "no Vulkan device";
        if (error.empty()) {
          ++journal.vulkan_dispatches;
        } else {
          journal.Fault(what + " on Vulkan: " + error);
        }
      } else {
        // One context for all groups of the dispatch, so `Accesses` reports their union once the
        // loops are done.
        DispatchContext context(*device_, *dispatch);
        for (uint32_t z = 0; z < dispatch->z; ++z) {
          for (uint32_t y = 0; y < dispatch->y; ++y) {
            for (uint32_t x = 0; x < dispatch->x; ++x) {
              dispatch->pipeline->function(context, {x, y, z}, dispatch->pipeline->threads);
            }
          }
        }
        accesses = context.Accesses();
      }
      // Checked once per dispatch, after it ran: a shader that reads and writes the same buffer is
      // one access of both kinds and does not conflict with itself.
      for (const auto& [resource, access] : accesses) {
        // Upload heaps are exempt because Direct3D 12 keeps their resources in GENERIC_READ, from
        // which they cannot be transitioned.
        if (resource->state != D3D12_RESOURCE_STATE_UNORDERED_ACCESS &&
            resource->heap() != D3D12_HEAP_TYPE_UPLOAD) {
          journal.Fault(what + " uses " + resource->name + " outside UNORDERED_ACCESS");
        }
        if (access.second && resource->heap() == D3D12_HEAP_TYPE_UPLOAD) {
          journal.Fault(what + " writes upload memory " + resource->name);
        }
        hazards.Access(resource, access.first, access.second, what);
      }
      ++journal.dispatches;
    } else if (const auto* barrier = std::get_if<BarrierCommand>(&command)) {
      const D3D12_RESOURCE_BARRIER& b = barrier->barrier;
      if (b.Type == D3D12_RESOURCE_BARRIER_TYPE_UAV) {
        // A UAV barrier without a resource covers all of them.
        if (b.UAV.pResource) {
          hazards.Barrier(dynamic_cast<CpuResource*>(b.UAV.pResource));
        } else {
          hazards.BarrierAll();
        }
      } else if (b.Type == D3D12_RESOURCE_BARRIER_TYPE_TRANSITION) {
        auto* resource = dynamic_cast<CpuResource*>(b.Transition.pResource);
        if (!resource) continue;
        if (resource->state != b.Transition.StateBefore) {
          journal.Fault("transition of " + resource->name + " from a state it is not in");
        }
        // The new state is taken even after a mismatch, so one wrong transition does not make the
        // following ones fail as well.
        resource->state = b.Transition.StateAfter;
        // A transition also orders the work around it, so it clears the resource's pending
        // accesses as a UAV barrier does.
        hazards.Barrier(resource);
      }
    } else if (const auto* copy = std::get_if<CopyCommand>(&command)) {
      if (copy->destination->state != D3D12_RESOURCE_STATE_COPY_DEST) {
        journal.Fault("copy into " + copy->destination->name + " outside COPY_DEST");
      }
      std::memcpy(copy->destination->memory() + copy->destination_offset,
                  copy->source->memory() + copy->source_offset, copy->bytes);
      hazards.Access(copy->destination, false, true, "copy " + std::to_string(index));
    } else if (const auto* meta = std::get_if<MetaCommandRecord>(&command)) {
      CpuMetaCommand& instance = *meta->command;
      const std::string what = "meta-command " + std::to_string(index);
      // Finds the resource behind a descriptor handle, null for a zero or unknown one. It serves
      // for the temporary resource as well as the persistent one.
      auto persistent = [&](uint64_t handle) -> CpuResource* {
        CpuDevice::View view;
        return handle && device_->FindView(handle, &view) ? view.resource : nullptr;
      };
      if (meta->initialize) {
        CpuResource* p = persistent(meta->handles[3]);
        CpuResource* t = persistent(meta->handles[4]);
        if (!p || p->bytes() < CpuMetaCommand::kPersistentBytes || !t ||
            t->bytes() < CpuMetaCommand::kTemporaryBytes || meta->handles[0] || meta->handles[1] ||
            meta->handles[2]) {
          journal.Fault(what + ": initialisation without the resources the instance asked for");
          continue;
        }
        // The seal marks the first four bytes of the persistent resource. Execution looks for it
        // again, which shows whether that memory was overwritten since.
        std::memcpy(p->memory(), &CpuMetaCommand::kSeal, 4);
        instance.persistent = p;
        instance.initialized = true;
        hazards.Access(p, false, true, what);
        continue;
      }
      // The flag is set when the initialisation runs on the queue, not when it is recorded, and
      // stays with the instance, so an earlier list may have done it.
      if (!instance.initialized) {
        journal.Fault(what + ": executed before its initialisation ran");
        continue;
      }
      uint32_t seal = 0;
      // The order matters: the seal is read only after the persistent resource has matched the one
      // from initialisation. The comma expression copies the four bytes and then compares them.
      if (persistent(meta->handles[4]) != instance.persistent ||
          (std::memcpy(&seal, instance.persistent->memory(), 4), seal != CpuMetaCommand::kSeal) ||
          !persistent(meta->handles[5])) {
        journal.Fault(what + ": executed with other persistent or temporary resources");
        continue;
      }
      std::array<ViewAccess, 4> accesses{};
      TypedView views[4];
      for (int i = 0; i < 4; ++i) {
        // A zero handle gives an unbound view whose access has no resource, so the loop after the
        // run passes over it.
        views[i] = ResolveTyped(*device_, meta->handles[i], &accesses[i],
                                what + " tensor " + std::to_string(i));
      }
      RunMetaCommand(*device_, instance, views);
      for (const ViewAccess& a : accesses) {
        if (a.resource && (a.read || a.written))
          hazards.Access(a.resource, a.read, a.written, what);
      }
    }
  }
}

}  // namespace vantal::dx_cpu
