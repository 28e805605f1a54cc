/*
 * Sets up a Direct3D 12 device with one queue and moves data to it. Uploads are copied into a
 * permanently mapped staging buffer and recorded as copies on the main list; submitting a list
 * queues a fence signal behind it, and waiting polls that fence. Memory that the processor and the
 * GPU share, such as staging space and command allocators, is therefore reused only after a wait.
 * Buffers other than upload buffers also take descriptor slots from a counter that only grows
 * until the context is initialized again.
 */
#include "neural/dx/device_context.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "neural/dx/dx_error.h"
#include "neural/dx/dxgi_minimal.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace vantal::dx_backend {

DxDeviceContext::~DxDeviceContext() { Destroy(); }

// The order matters: the descriptor heap must exist before the main list can bind it, and the
// device before shaders and buffers are made. The staging buffer comes last and, being an upload
// buffer, takes no descriptor slot.
void DxDeviceContext::Initialize(std::shared_ptr<DxRuntime> runtime, const OptionsDict& options) {
  runtime_ = std::move(runtime);
  const int gpu = options.GetIntOr("gpu", 0);
  {
    DxRef<IDXGIFactory4> factory;
    DX_CHECK(runtime_->CreateDxgiFactory(0, IID_PPV_ARGS(factory.Put())));
    DxRef<IDXGIAdapter> adapter;
    DX_CHECK(factory->EnumAdapters(static_cast<UINT>(gpu), adapter.Put()));
    factory.Reset();
    if (!adapter) throw Exception("Invalid GPU Id: " + std::to_string(gpu));
    DX_CHECK(
        runtime_->CreateDevice(adapter.get(), D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(device_.Put())));
  }

  D3D12_COMMAND_QUEUE_DESC queue{};
  queue.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
  queue.Priority = D3D12_COMMAND_QUEUE_PRIORITY_NORMAL;
  queue.Flags = D3D12_COMMAND_QUEUE_FLAG_NONE;
  queue.NodeMask = 0;
  DX_CHECK(device_->CreateCommandQueue(&queue, IID_PPV_ARGS(queue_.Put())));
  DX_CHECK(device_->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                           IID_PPV_ARGS(allocator_.Put())));
  DX_CHECK(device_->CreateCommandList(1, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator_.get(), nullptr,
                                      IID_PPV_ARGS(command_list_.Put())));

  D3D12_DESCRIPTOR_HEAP_DESC heap{};
  heap.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  heap.NumDescriptors = kDescriptorSlots;
  heap.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
  heap.NodeMask = 0;
  DX_CHECK(device_->CreateDescriptorHeap(&heap, IID_PPV_ARGS(descriptor_heap_.Put())));
  heap_cpu_start_ = descriptor_heap_->GetCPUDescriptorHandleForHeapStart();
  heap_gpu_start_ = descriptor_heap_->GetGPUDescriptorHandleForHeapStart();
  descriptor_increment_ =
      device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  // A new command list is already open for recording, so this call passes false and only binds the
  // heap.
  ResetCommandList(command_list_.get(), allocator_.get(), false);

  next_descriptor_.store(0);
  // Counter and fence both start at 0, so waiting for 0 returns at once and the first Submit
  // returns 1.
  fence_value_ = 0;
  DX_CHECK(device_->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(fence_.Put())));

  shaders_.Init(*runtime_, device_.get());

  upload_staging_ = CreateBuffer(kStagingBytes, HeapKind::kUpload, false);
  void* mapped = nullptr;
  // The mapping stays open until Destroy, so uploads write through the pointer without mapping
  // again.
  CheckRunning(upload_staging_.resource->Map(0, nullptr, &mapped), __FILE__, __LINE__);
  staging_mapped_ = static_cast<unsigned char*>(mapped);
  staging_used_ = 0;
}

void DxDeviceContext::Destroy() {
  // Direct3D 12 does not keep objects alive for work in flight, so the wait must precede the
  // releases. After an Initialize that failed before the fence was made there is nothing to wait
  // for.
  if (fence_ && device_) {
    // Waits for what was submitted; commands recorded since are dropped: on
    // a failed construction they name buffers that are already released.
    try {
      uint64_t submitted;
      {
        // The lock covers only the read of the counter; the wait itself runs without it. An
        // Exception from the wait, as on a removed device, is dropped so that the releases still
        // happen and the destructor does not throw it.
        std::lock_guard<std::mutex> lock(submit_mutex_);
        submitted = fence_value_;
      }
      WaitFor(submitted);
    } catch (const Exception&) {
    }
  }
  // Unmapping needs the resource, so it comes before the buffer is released; the null pointer set
  // next makes a second call skip it.
  if (staging_mapped_) upload_staging_.resource->Unmap(0, nullptr);
  staging_mapped_ = nullptr;
  upload_staging_ = DxBuffer();
  shaders_.Destroy();
  command_list_.Reset();
  allocator_.Reset();
  queue_.Reset();
  fence_.Reset();
  descriptor_heap_.Reset();
  device_.Reset();
}

D3D12_GPU_DESCRIPTOR_HANDLE DxDeviceContext::CreateView(ID3D12Resource* resource,
                                                        DXGI_FORMAT format, uint32_t elements) {
  // The atomic increment gives each caller its own slot, so threads creating buffers never write
  // the same descriptor. Slots are not handed back when a buffer is released: at two per buffer,
  // 65536 slots serve 32768 buffers with views.
  const uint32_t slot = next_descriptor_.fetch_add(1);
  if (slot >= kDescriptorSlots) {
    ThrowDxError("the descriptor heap is full (" + std::to_string(kDescriptorSlots) + " slots)",
                 __FILE__, __LINE__);
  }
  D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
  view.Format = format;
  view.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
  view.Buffer.FirstElement = 0;
  view.Buffer.NumElements = elements;
  view.Buffer.StructureByteStride = 0;
  view.Buffer.CounterOffsetInBytes = 0;
  view.Buffer.Flags = D3D12_BUFFER_UAV_FLAG_NONE;
  // The same byte offset is applied to both heap starts: the processor handle is where the view is
  // written, the GPU handle is what shaders are bound with. With an increment of 32, slot 3 lies
  // 96 bytes in.
  D3D12_CPU_DESCRIPTOR_HANDLE cpu = heap_cpu_start_;
  cpu.ptr += static_cast<SIZE_T>(slot) * descriptor_increment_;
  device_->CreateUnorderedAccessView(resource, nullptr, &view, cpu);
  D3D12_GPU_DESCRIPTOR_HANDLE gpu = heap_gpu_start_;
  gpu.ptr += static_cast<UINT64>(slot) * descriptor_increment_;
  return gpu;
}

DxBuffer DxDeviceContext::CreateBuffer(int64_t bytes, HeapKind heap, bool fp16) {
  // The margin of 3 keeps the rounded width within int32 too: the largest size accepted,
  // 2147483644, is already a multiple of 4.
  if (bytes <= 0 || bytes > std::numeric_limits<int32_t>::max() - 3) {
    throw Exception("The dx12 backend cannot make a buffer of " + std::to_string(bytes) +
                    " bytes.");
  }
  const uint64_t width = static_cast<uint64_t>((bytes + 3) / 4 * 4);
  D3D12_HEAP_PROPERTIES properties{};
  D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
  // The flags and state set above suit default and custom heaps. An upload heap must start in
  // GENERIC_READ and cannot allow unordered access; a custom heap must name its page property and
  // memory pool, which the other types leave unknown.
  switch (heap) {
    case HeapKind::kDefault:
      properties.Type = D3D12_HEAP_TYPE_DEFAULT;
      break;
    case HeapKind::kUpload:
      properties.Type = D3D12_HEAP_TYPE_UPLOAD;
      flags = D3D12_RESOURCE_FLAG_NONE;
      state = D3D12_RESOURCE_STATE_GENERIC_READ;
      break;
    case HeapKind::kCustom:
      properties.Type = D3D12_HEAP_TYPE_CUSTOM;
      properties.CPUPageProperty = D3D12_CPU_PAGE_PROPERTY_WRITE_BACK;
      properties.MemoryPoolPreference = D3D12_MEMORY_POOL_L0;
      break;
  }
  properties.CreationNodeMask = 1;
  properties.VisibleNodeMask = 1;

  D3D12_RESOURCE_DESC description{};
  description.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  description.Alignment = 0;
  description.Width = width;
  description.Height = 1;
  description.DepthOrArraySize = 1;
  description.MipLevels = 1;
  description.Format = DXGI_FORMAT_UNKNOWN;
  description.SampleDesc = {1, 0};
  description.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  description.Flags = flags;

  DxBuffer buffer;
  CheckRunning(
      device_->CreateCommittedResource(&properties, D3D12_HEAP_FLAG_NONE, &description, state,
                                       nullptr, IID_PPV_ARGS(buffer.resource.Put())),
      __FILE__, __LINE__);
  buffer.bytes = width;
  buffer.gpu_address = buffer.resource->GetGPUVirtualAddress();
  // The element counts come from the rounded width: 3 halves take 6 bytes, rounded to 8, so the
  // scalar view has 4 elements and the vector view 1. The vector count rounds down: 5 floats give
  // one vector, and the fifth is reached only through the scalar view.
  if (state == D3D12_RESOURCE_STATE_UNORDERED_ACCESS) {
    const uint32_t element = fp16 ? 2 : 4;
    buffer.scalar_view =
        CreateView(buffer.resource.get(), fp16 ? DXGI_FORMAT_R16_FLOAT : DXGI_FORMAT_R32_FLOAT,
                   static_cast<uint32_t>(width / element));
    buffer.vector_view =
        CreateView(buffer.resource.get(),
                   fp16 ? DXGI_FORMAT_R16G16B16A16_FLOAT : DXGI_FORMAT_R32G32B32A32_FLOAT,
                   static_cast<uint32_t>(width / (4 * element)));
  }
  return buffer;
}

// The data is copied into staging before this returns, so the caller may free it then. Zero bytes
// record nothing.
void DxDeviceContext::ScheduleUpload(const DxBuffer& destination, const void* data,
                                     uint64_t bytes) {
  const auto* source = static_cast<const unsigned char*>(data);
  uint64_t done = 0;
  while (done < bytes) {
    // Staging space is reused only after the flush has copied it out.
    if (staging_used_ == kStagingBytes) FlushAndWait();
    // With 200000000 staging bytes used, an upload of 100000000 first takes the remaining
    // 68435456; the loop then flushes and copies the other 31564544 to destination offset
    // 68435456. The flush above leaves room, so a piece is never empty and the loop advances.
    const uint64_t piece = std::min<uint64_t>(bytes - done, kStagingBytes - staging_used_);
    std::memcpy(staging_mapped_ + staging_used_, source + done, piece);

    D3D12_RESOURCE_BARRIER barrier{};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
    barrier.Transition.pResource = destination.resource.get();
    barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    // The destination must be in UNORDERED_ACCESS at this point of the list, the state
    // CreateBuffer gives a default-heap buffer; the swapped barrier after the copy restores it for
    // the next piece or a shader.
    barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
    barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_DEST;
    command_list_->ResourceBarrier(1, &barrier);
    command_list_->CopyBufferRegion(destination.resource.get(), done,
                                    upload_staging_.resource.get(), staging_used_, piece);
    std::swap(barrier.Transition.StateBefore, barrier.Transition.StateAfter);
    command_list_->ResourceBarrier(1, &barrier);
    staging_used_ += piece;
    done += piece;
  }
}

void DxDeviceContext::FlushAndWait() {
  // The wait comes first because the GPU may still be reading the staging bytes and the
  // allocator's commands, both of which are reused below.
  WaitFor(Submit(command_list_.get()));
  staging_used_ = 0;
  ResetCommandList(command_list_.get(), allocator_.get(), true);
}

void DxDeviceContext::ResetCommandList(ID3D12GraphicsCommandList4* list,
                                       ID3D12CommandAllocator* allocator, bool reset) {
  if (reset) {
    // The GPU must have finished every list recorded from this allocator, and the list must be
    // closed, as Submit leaves it.
    CheckRunning(allocator->Reset(), __FILE__, __LINE__);
    CheckRunning(list->Reset(allocator, nullptr), __FILE__, __LINE__);
  }
  // Resetting a list drops its heap binding, so the heap is bound again each time; the buffer
  // views are descriptors in it.
  ID3D12DescriptorHeap* heaps[] = {descriptor_heap_.get()};
  list->SetDescriptorHeaps(1, heaps);
}

void DxDeviceContext::UavBarrier(ID3D12GraphicsCommandList4* list) {
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
  barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
  // A dispatch that reads what an earlier one wrote needs this barrier between them, or the two
  // may overlap.
  barrier.UAV.pResource = nullptr;
  (list ? list : command_list_.get())->ResourceBarrier(1, &barrier);
}

uint64_t DxDeviceContext::Submit(ID3D12GraphicsCommandList4* list) {
  std::lock_guard<std::mutex> lock(submit_mutex_);
  CheckRunning(list->Close(), __FILE__, __LINE__);
  ID3D12CommandList* lists[] = {list};
  // The signal is queued behind the list, so the fence reaches the value only when the list has
  // finished. Holding the lock across both keeps values in execution order.
  queue_->ExecuteCommandLists(1, lists);
  const uint64_t value = fence_value_ + 1;
  CheckRunning(queue_->Signal(fence_.get(), value), __FILE__, __LINE__);
  // Stored only after the signal succeeded, so Destroy never waits for a value that was not
  // queued.
  fence_value_ = value;
  return value;
}

// Takes no lock, so several threads can wait at once. A fence already past the value also ends the
// wait: at 7, a wait for 5 returns.
void DxDeviceContext::WaitFor(uint64_t value) {
  // A removed device reads UINT64_MAX, which is past every value: check it
  // before believing the wait is over. The poll spins briefly, then naps, so
  // that a long wait does not hold a core.
  for (int polls = 0;; ++polls) {
    const uint64_t completed = fence_->GetCompletedValue();
    if (completed == std::numeric_limits<uint64_t>::max()) ThrowRemoved(__FILE__, __LINE__);
    if (completed >= value) return;
    if (polls < 1000) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
}

void DxDeviceContext::ThrowRemoved(const char* file, int line) {
  const HRESULT reason = device_->GetDeviceRemovedReason();
  // Falls back to a failing code when the device reports no reason, so that a failure status is
  // always passed on.
  ThrowDxStatus(FAILED(reason) ? reason : DXGI_ERROR_DEVICE_REMOVED, file, line);
}

// Reads the removal reason from the device, so it can be used only once the device exists.
void DxDeviceContext::CheckRunning(HRESULT status, const char* file, int line) {
  if (SUCCEEDED(status)) return;
  // A call fails on a removed device with a general code; the reason is the
  // news worth reporting.
  const HRESULT reason = device_->GetDeviceRemovedReason();
  ThrowDxStatus(FAILED(reason) ? reason : status, file, line);
}

}  // namespace vantal::dx_backend
