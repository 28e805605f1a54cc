// The CPU device's own checks, which the backend's tests rely on: a missing
// barrier, an access past a buffer and a resource in the wrong state are
// each reported; a correct list is not.

#include "cpu_device/cpu_device.h"

#include <gtest/gtest.h>

#include "dx_test_util.h"
#include "neural/dx/device_context.h"
#include "neural/dx/shader_wrapper.h"
#include "utils/exception.h"

namespace vantal::dx_cpu::testing {
namespace {

using dx_backend::DxBuffer;
using dx_backend::DxDeviceContext;
using dx_backend::HeapKind;

// Four buffers of 64 floats (256 bytes) each in the default heap, on a device and context of their
// own, so that a fault journalled by one case cannot show up in the next.
struct Fixture {
  Fixture() : runtime(std::make_shared<CpuDxRuntime>()) {
    context.Initialize(runtime, Options(""));
    a = context.CreateBuffer(64 * 4, HeapKind::kDefault, false);
    b = context.CreateBuffer(64 * 4, HeapKind::kDefault, false);
    c = context.CreateBuffer(64 * 4, HeapKind::kDefault, false);
    d = context.CreateBuffer(64 * 4, HeapKind::kDefault, false);
  }
  // Records out = x + y without any barrier; the caller adds one where the case needs it. The one
  // size stands for all three operands, so 65 makes the shader touch element 64, the first one
  // outside these buffers.
  void Add(const DxBuffer& out, const DxBuffer& x, const DxBuffer& y, int size = 64) {
    context.shaders().DispatchAddVectors(context.main_list(), out, x, y, size, size, size, false,
                                         false, false);
  }
  std::shared_ptr<CpuDxRuntime> runtime;
  DxDeviceContext context;
  DxBuffer a, b, c, d;
};

// Each case records its dispatches into a fresh fixture, then the list is run and the journal
// compared with the text expected.
TEST(CpuDeviceTest, ReportsWhatARealDeviceWouldNotForgive) {
  struct Case {
    const char* name;
    void (*record)(Fixture&);
    const char* fault;  // the start of the one fault expected; empty: none
  };
  const Case cases[] = {
      {"barrier between a write and a read",
       [](Fixture& f) {
         f.Add(f.c, f.a, f.b);
         // A UAV barrier with a null resource covers every resource. The next dispatch needs that
         // twice: it reads c, which the first one wrote, and writes a, which the first one read.
         f.context.UavBarrier(nullptr);
         f.Add(f.a, f.c, f.b);
       },
       ""},
      {"a read of what the previous dispatch wrote",
       [](Fixture& f) {
         f.Add(f.c, f.a, f.b);
         f.Add(f.d, f.c, f.b);
       },
       "hazard: dispatch 2 (add_vectors_shader) reads resource@"},
      {"a write over what the previous dispatch reads",
       [](Fixture& f) {
         f.Add(f.c, f.a, f.b);
         // Both inputs are a, so the single conflict is the write to b, which the first dispatch
         // read.
         f.Add(f.b, f.a, f.a);
       },
       "hazard: dispatch 2 (add_vectors_shader) writes resource@"},
      {"independent dispatches",
       [](Fixture& f) {
         // Both dispatches read a and write different buffers. Two reads without a barrier are no
         // hazard.
         f.Add(f.c, f.a, f.a);
         f.Add(f.b, f.a, f.a);
       },
       ""},
      {"past the end of a buffer", [](Fixture& f) { f.Add(f.c, f.a, f.b, 65); },
       "add_vectors_shader u0: read of element 64 past the end of its buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.record(f);
    f.context.FlushAndWait();
    const std::vector<std::string> faults = f.runtime->journal().Faults();
    if (*c.fault == '\0') {
      EXPECT_EQ(faults, std::vector<std::string>{});
    } else {
      // Stops the test here on an empty journal, since the next line indexes the first fault.
      ASSERT_FALSE(faults.empty());
      // Compared as a prefix, because what follows, such as the resource's name, is not fixed.
      // Further faults after the first are tolerated.
      EXPECT_EQ(faults[0].substr(0, std::string(c.fault).size()), c.fault) << faults[0];
    }
  }
}

TEST(CpuDeviceTest, ReportsAResourceUsedOutsideItsState) {
  Fixture f;
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition.pResource = f.a.resource.get();
  barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
  barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_DEST;
  // The transition is recorded ahead of the dispatch, so a is a copy destination by the time the
  // shader reads it as a UAV.
  f.context.main_list()->ResourceBarrier(1, &barrier);
  f.Add(f.c, f.a, f.b);
  f.context.FlushAndWait();
  const std::vector<std::string> faults = f.runtime->journal().Faults();
  // Exactly one: the transition itself must raise nothing, and the use of a must be reported once.
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("outside UNORDERED_ACCESS"), std::string::npos) << faults[0];
}

TEST(CpuDeviceTest, UploadsReachTheBufferAndTheFenceCountsSubmissions) {
  Fixture f;
  std::vector<float> ones(64, 1.0f), twos(64, 2.0f);
  f.context.ScheduleUpload(f.a, ones.data(), 256);
  f.context.ScheduleUpload(f.b, twos.data(), 256);
  f.context.FlushAndWait();
  f.Add(f.c, f.a, f.b);
  f.context.FlushAndWait();
  // The custom heap can be mapped by the processor and written by a shader, so a dispatch that
  // adds c to itself doubles as the copy out.
  DxBuffer readback = f.context.CreateBuffer(256, HeapKind::kCustom, false);
  f.context.shaders().DispatchAddVectors(f.context.main_list(), readback, f.c, f.c, 64, 64, 64,
                                         false, false, false);
  f.context.FlushAndWait();
  void* data = nullptr;
  ASSERT_EQ(readback.resource->Map(0, nullptr, &data), S_OK);
  // The last element: 1 + 2 = 3 in c, then 3 + 3 = 6 in the readback buffer.
  EXPECT_EQ(static_cast<float*>(data)[63], 6.0f);
  readback.resource->Unmap(0, nullptr);
  EXPECT_EQ(f.runtime->journal().Faults(), std::vector<std::string>{});
  // Upload buffers take no descriptors; default and custom ones take two.
  const uint32_t used = f.context.descriptors_used();
  // One byte is asked for and four are given, as the check of the size below shows.
  DxBuffer upload = f.context.CreateBuffer(1, HeapKind::kUpload, false);
  EXPECT_EQ(f.context.descriptors_used(), used);
  EXPECT_EQ(upload.bytes, 4u);
  DxBuffer tiny = f.context.CreateBuffer(4, HeapKind::kDefault, true);
  EXPECT_EQ(f.context.descriptors_used(), used + 2);
}

// Slots are never reused: a context that runs out refuses the next view
// instead of writing past its heap.
TEST(CpuDeviceTest, AFullDescriptorHeapIsAnError) {
  Fixture f;
  const uint32_t before = f.context.descriptors_used();
  std::vector<DxBuffer> buffers;
  std::string error;
  // The bound on the count ends the loop even if no error ever comes. At two slots a buffer, the
  // heap has to be full at half that count.
  while (error.empty() && buffers.size() < DxDeviceContext::kDescriptorSlots) {
    try {
      buffers.push_back(f.context.CreateBuffer(4, HeapKind::kDefault, false));
    } catch (const Exception& e) {
      error = e.what();
    }
  }
  // The first 52 characters end just before the source name and line, which may change.
  EXPECT_EQ(error.substr(0, 52), "Dx error: the descriptor heap is full (65536 slots) ");
  // Two slots go to each buffer, so with 8 used before, (65536 - 8) / 2 = 32764 buffers fit. The
  // buffer that failed is not in the vector.
  EXPECT_EQ(buffers.size(), (DxDeviceContext::kDescriptorSlots - before) / 2);
}

}  // namespace
}  // namespace vantal::dx_cpu::testing
