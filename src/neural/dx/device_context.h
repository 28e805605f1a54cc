#pragma once

// DxDeviceContext: the Direct3D 12 state of one loaded network (adapter,
// device, the one direct queue, the main command list, the shader-visible
// descriptor heap, the fence, the shaders, the upload staging buffer), and
// DxBuffer, one GPU buffer with its two typed views.
//
// Threads: CreateBuffer may run on several threads at once (descriptor slots
// are taken atomically). ScheduleUpload, FlushAndWait and the main list
// belong to the thread that builds or destroys the network. Submit may be
// called by any thread; submissions are ordered under one lock and each
// advances the fence by one.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "neural/dx/d3d12_headers.h"
#include "neural/dx/dx_ref.h"
#include "neural/dx/dx_runtime.h"
#include "neural/dx/shader_wrapper.h"

namespace vantal {
class OptionsDict;
}  // namespace vantal

namespace vantal::dx_backend {

// Heaps a buffer can live in, numbered as the Direct3D 12 heap types.
enum class HeapKind {
  kDefault = 1,  // GPU memory; typed views; UNORDERED_ACCESS
  kUpload = 2,   // written by the processor through a mapping; no views
  kCustom = 4,   // GPU-written, read back by the processor (write-back, L0); typed views
};

// One committed buffer. Owns its resource; moved, never copied. An empty
// DxBuffer (no resource) stands for "not bound".
struct DxBuffer {
  DxRef<ID3D12Resource> resource;
  uint64_t gpu_address = 0;                   // GPU virtual address (root descriptors)
  uint64_t bytes = 0;                         // the resource's width
  D3D12_GPU_DESCRIPTOR_HANDLE vector_view{};  // four-component typed UAV
  D3D12_GPU_DESCRIPTOR_HANDLE scalar_view{};  // one-component typed UAV

  explicit operator bool() const { return static_cast<bool>(resource); }
};

class DxDeviceContext {
 public:
  static constexpr uint32_t kDescriptorSlots = 65536;
  static constexpr uint64_t kStagingBytes = 268435456;  // 256 MiB

  DxDeviceContext() = default;
  DxDeviceContext(const DxDeviceContext&) = delete;
  DxDeviceContext& operator=(const DxDeviceContext&) = delete;
  ~DxDeviceContext();

  // Reads the option "gpu" (default 0) and builds the context on that
  // adapter. Throws Exception "Dx error: ..." on a failing call and
  // "Invalid GPU Id: <n>" when the adapter enumeration succeeds without one.
  void Initialize(std::shared_ptr<DxRuntime> runtime, const OptionsDict& options);
  // Waits for the submitted work, then releases everything in reverse order
  // of creation; what the main list recorded since the last flush is not
  // run. Safe to call twice and after a failed Initialize.
  void Destroy();

  // A committed buffer of `bytes` (rounded up to a multiple of 4) in that heap;
  // default and custom buffers get a scalar and a vector view of halves
  // (fp16) or floats in two new descriptor slots. Throws Exception on a
  // failing call, a size that is not positive or fits no int32, and when the
  // descriptor heap is full.
  DxBuffer CreateBuffer(int64_t bytes, HeapKind heap, bool fp16);

  // Copies `bytes` of `data` to the start of a default-heap buffer, through
  // the staging buffer; recorded on the main list, done at the next
  // FlushAndWait. Larger uploads than the staging buffer go in pieces.
  void ScheduleUpload(const DxBuffer& destination, const void* data, uint64_t bytes);
  // Executes the main list, waits for it, and reopens it.
  void FlushAndWait();

  // Prepares a list (the main one or a computation's own) for recording:
  // resets the allocator and the list when `reset`, and binds the descriptor
  // heap.
  void ResetCommandList(ID3D12GraphicsCommandList4* list, ID3D12CommandAllocator* allocator,
                        bool reset);
  // One UAV barrier on all resources, on `list` or (null) the main list.
  void UavBarrier(ID3D12GraphicsCommandList4* list);

  // Closes and executes the list and signals the next fence value, under the
  // submission lock; returns that value. Throws on a failing call.
  uint64_t Submit(ID3D12GraphicsCommandList4* list);
  // Returns once the fence has reached `value`. Throws Exception "Dx error:
  // <removal reason> ..." when the device was removed.
  void WaitFor(uint64_t value);

  ID3D12Device5* device() const { return device_.get(); }
  ID3D12GraphicsCommandList4* main_list() const { return command_list_.get(); }
  const ShaderWrapper& shaders() const { return shaders_; }
  // Descriptor slots taken so far.
  uint32_t descriptors_used() const { return next_descriptor_.load(); }

  // Throws on a failing status of a call on the running device, with the
  // device's removal reason when it was removed.
  void CheckRunning(HRESULT status, const char* file, int line);

 private:
  D3D12_GPU_DESCRIPTOR_HANDLE CreateView(ID3D12Resource* resource, DXGI_FORMAT format,
                                         uint32_t elements);
  [[noreturn]] void ThrowRemoved(const char* file, int line);

  std::shared_ptr<DxRuntime> runtime_;
  DxRef<ID3D12Device5> device_;
  DxRef<ID3D12CommandQueue> queue_;
  DxRef<ID3D12CommandAllocator> allocator_;
  DxRef<ID3D12GraphicsCommandList4> command_list_;
  DxRef<ID3D12DescriptorHeap> descriptor_heap_;
  DxRef<ID3D12Fence> fence_;
  std::mutex submit_mutex_;
  uint64_t fence_value_ = 0;  // under submit_mutex_
  ShaderWrapper shaders_;
  std::atomic<uint32_t> next_descriptor_{0};
  uint32_t descriptor_increment_ = 0;
  D3D12_CPU_DESCRIPTOR_HANDLE heap_cpu_start_{};
  D3D12_GPU_DESCRIPTOR_HANDLE heap_gpu_start_{};
  DxBuffer upload_staging_;
  unsigned char* staging_mapped_ = nullptr;
  uint64_t staging_used_ = 0;  // bytes of the staging buffer the main list copies from
};

}  // namespace vantal::dx_backend
