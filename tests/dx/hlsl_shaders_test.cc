// The HLSL shaders themselves (src/neural/dx/shaders/), compiled by glslang
// and run on a Vulkan device (lavapipe here) through the CPU device: each
// against its C++ form on the same random inputs, and against
// double-precision references of the job it does. Skipped where no Vulkan
// device is found.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>

#include "dx_test_util.h"
#include "neural/convolution_policy_map.h"
#include "neural/dx/device_context.h"
#include "neural/dx/host_routines.h"
#include "neural/dx/layers.h"
#include "neural/dx/shader_wrapper.h"
#include "neural/network.h"
#include "vulkan/vulkan_executor.h"

namespace vantal::dx_cpu::testing {
namespace {

using dx_backend::ConvLayer;
using dx_backend::DivUp;
using dx_backend::DxBuffer;
using dx_backend::DxDeviceContext;
using dx_backend::HeapKind;
using dx_backend::PolicyMapLayer;
using dx_backend::ShaderWrapper;
using Shaders = CpuDeviceConfig::Shaders;

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave just the helper and the test would go on. The loop that runs once makes it a single
// statement.
#define SKIP_WITHOUT_VULKAN()                                            \
  do {                                                                   \
    std::string why;                                                     \
    if (!dx_vulkan::VulkanExecutor::Instance(&why)) GTEST_SKIP() << why; \
  } while (0)

// One CPU device with a context, and buffers the processor can read and
// write (custom heap: typed views, UNORDERED_ACCESS).
struct Device {
  // Each Device has its own runtime, and with it its own journal and dispatch counters. The choice
  // of shader executor has to be in the configuration before the runtime is made.
  explicit Device(Shaders shaders) {
    CpuDeviceConfig config;
    config.shaders = shaders;
    runtime = std::make_shared<CpuDxRuntime>(config);
    context.Initialize(runtime, Options(""));
  }
  DxBuffer Buffer(uint64_t bytes, bool half) {
    return context.CreateBuffer(static_cast<int64_t>(bytes), HeapKind::kCustom, half);
  }
  // The size is not checked against the buffer, so bytes must fit in it. A failed Map leaves this
  // method alone; the test that called it continues with the failure recorded.
  void Write(const DxBuffer& buffer, const void* data, uint64_t bytes) {
    void* mapped = nullptr;
    ASSERT_EQ(buffer.resource->Map(0, nullptr, &mapped), S_OK);
    std::memcpy(mapped, data, bytes);
    buffer.resource->Unmap(0, nullptr);
  }
  void Read(const DxBuffer& buffer, void* data, uint64_t bytes) {
    void* mapped = nullptr;
    ASSERT_EQ(buffer.resource->Map(0, nullptr, &mapped), S_OK);
    std::memcpy(data, mapped, bytes);
    buffer.resource->Unmap(0, nullptr);
  }
  // Floats, stored as halves with `half`.
  DxBuffer Values(const std::vector<float>& values, bool half) {
    // With half, 100 values take 200 bytes and the typed views are half views; otherwise they take
    // 400 bytes and the views are float views.
    DxBuffer buffer = Buffer(values.size() * (half ? 2 : 4), half);
    if (half) {
      const std::vector<uint16_t> halves = dx_backend::ConvertFp32ToFp16(values);
      Write(buffer, halves.data(), halves.size() * 2);
    } else {
      Write(buffer, values.data(), values.size() * 4);
    }
    return buffer;
  }
  // Reads the buffer as it is now, so results are there after Run or FlushAndWait, not once the
  // dispatch has merely been recorded.
  std::vector<float> Floats(const DxBuffer& buffer, size_t count, bool half) {
    std::vector<float> out(count);
    if (half) {
      std::vector<uint16_t> halves(count);
      Read(buffer, halves.data(), count * 2);
      for (size_t i = 0; i < count; ++i) out[i] = dx_backend::HalfToFloat(halves[i]);
    } else {
      Read(buffer, out.data(), count * 4);
    }
    return out;
  }
  // Submits the list, waits for it and requires an empty journal, so each test that uses it also
  // checks barriers, bounds and states. A test that expects faults calls FlushAndWait itself.
  void Run() {
    context.FlushAndWait();
    EXPECT_EQ(runtime->journal().Faults(), std::vector<std::string>{});
  }
  ID3D12GraphicsCommandList4* list() const { return context.main_list(); }

  std::shared_ptr<CpuDxRuntime> runtime;
  DxDeviceContext context;
};

// The seed alone fixes the sequence, so two calls with the same arguments give the same values.
// The tests use a different seed for each tensor, to keep a mixed-up binding from going unnoticed.
std::vector<float> Random(size_t count, uint32_t seed, float scale = 1.0f) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-scale, scale);
  std::vector<float> out(count);
  for (float& v : out) v = uniform(generator);
  return out;
}

// The value a half buffer holds for `v`.
float Rounded(float v, bool half) {
  // The references are computed from values rounded this way, so they start from the same numbers
  // as the shader and the rounding of the inputs does not count as a difference.
  return half ? dx_backend::HalfToFloat(dx_backend::FloatToHalf(v)) : v;
}
std::vector<float> Rounded(std::vector<float> values, bool half) {
  for (float& v : values) v = Rounded(v, half);
  return values;
}

// Neighbouring halves differ by up to about 1e-3 of their value, so 1e-2 leaves room for some ten
// such steps of accumulated rounding.
float Tolerance(bool half) { return half ? 1e-2f : 1e-4f; }

// Each element within `tolerance` (0: the precision's) of max(1,
// |expected|), or with `normwise` of max(1, the largest |expected|). Returns
// the worst difference in the same measure.
double ExpectClose(const std::vector<float>& actual, const std::vector<double>& expected, bool half,
                   const std::string& what, bool normwise = false, double tolerance = 0) {
  if (tolerance == 0) tolerance = Tolerance(half);
  EXPECT_EQ(actual.size(), expected.size()) << what;
  // The sizes must agree before anything is indexed. Infinity makes the mismatch show in the worst
  // difference as well.
  if (actual.size() != expected.size()) return INFINITY;
  double largest = 1;
  for (double e : expected) largest = std::max(largest, std::abs(e));
  size_t shown = 0;
  double worst = 0;
  for (size_t i = 0; i < actual.size(); ++i) {
    // The floor of 1 makes the measure absolute for small values: 0.0105 against 0.01 counts as
    // 0.0005. Above 1 it is relative: 200.01 against 200 counts as 0.00005.
    const double scale = normwise ? largest : std::max(1.0, std::abs(expected[i]));
    const double difference = std::abs(actual[i] - expected[i]) / scale;
    // std::max would drop a NaN, since comparisons with it are false, so a NaN becomes infinity
    // here and stays the maximum from then on.
    worst = std::isnan(difference) ? INFINITY : std::max(worst, difference);
    // Written as a negated comparison so that a NaN fails too. Five failures are printed at most,
    // which is enough to fail the test without flooding the log.
    if (!(difference <= tolerance) && shown < 5) {
      ADD_FAILURE() << what << " [" << i << "]: " << actual[i] << " against " << expected[i];
      ++shown;
    }
  }
  return worst;
}

// The worst differences a test saw, per precision, on standard output.
struct Worst {
  explicit Worst(const char* test) : name(test) {}
  // Printing in the destructor gives the summary on an early return as well. A skipped test prints
  // none, as the skip comes before the object is made.
  ~Worst() { std::printf("%s: worst difference fp32 %.3g, fp16 %.3g\n", name, of[0], of[1]); }
  // The flag is the index: false is 0 for fp32, true is 1 for fp16.
  void Add(bool half, double difference) { of[half] = std::max(of[half], difference); }
  const char* name;
  double of[2] = {0, 0};
};

// ---------------------------------------------------------------------------
// Every C++ form against its shader.

enum class Fill {
  kValues,     // random values in the case's precision
  kFloats,     // random floats whatever the precision
  kMasks,      // random 64-bit masks
  kIndices,    // the policy map's indices: a permutation of 0..63 and -1s
  kOutput,     // random values in the case's precision, to be overwritten
  kOutFloats,  // the same, always floats
};

// One buffer bound for a drift case. The element count is in scalars even for a four-component
// view, so 9472 elements there are 2368 vectors.
struct Slot {
  int reg;         // u0-u15
  int components;  // 0: a root UAV; 1 or 4: the scalar or vector view
  Fill fill;
  uint64_t elements;
};

// One dispatch, complete: the buffers, the words of the constant block in the order the shader
// declares them, and the thread groups in x, y and z.
struct DriftCase {
  int pipeline;
  std::vector<Slot> slots;
  std::vector<uint32_t> constants;
  std::array<uint32_t, 3> groups;
};

// The shapes of one dispatch of each pipeline: odd channel counts, several
// groups, matrices that are not multiples of the tiles; neighbouring flags of
// a constant block differ, so that a block laid out otherwise than the host
// writes it shows.
DriftCase MakeDriftCase(int pipeline, bool half) {
  auto s = [](int reg, int components, Fill fill, uint64_t elements) {
    return Slot{reg, components, fill, elements};
  };
  switch (pipeline) {
    case dx_backend::kExpandPlanesFp16:
    case dx_backend::kExpandPlanesFp32: {
      // Three samples of 112 planes make 336 planes and 21504 output values; at 256 values a group
      // that is 84 groups.
      const uint32_t planes = 3 * 112;
      return {pipeline,
              {s(0, 0, Fill::kOutput, planes * 64), s(1, 0, Fill::kMasks, planes),
               s(2, 0, Fill::kFloats, planes)},
              {planes, 112},
              {DivUp(planes * 64, 256), 1, 1}};
    }
    // Four samples of 37 channels. A board splits into 4 tiles of 36 transformed points, so the
    // output has 36 * 16 * 37 values. The 148 planes take three groups of 64, the last one partly
    // filled.
    case dx_backend::kInputTransform:
      return {pipeline,
              {s(8, 4, Fill::kValues, 4 * 37 * 64), s(9, 1, Fill::kOutput, 36 * 16 * 37)},
              {4, 37},
              {DivUp(4 * 37, 64), 1, 1}};
    case dx_backend::kOutputTransform:
      return {pipeline,
              {s(8, 1, Fill::kValues, 36 * 16 * 37), s(9, 4, Fill::kOutput, 4 * 37 * 64),
               s(10, 1, Fill::kValues, 37), s(11, 4, Fill::kValues, 4 * 37 * 64)},
              {4, 37, 0, 1, 1, 0, 0},
              {DivUp(4 * 37, 64), 1, 1}};
    // Three samples, 13 channels in and 5 out: the weights are 5 x 13 with one bias per output
    // channel, and there is one group for each output channel and sample.
    case dx_backend::kConv1x1:
      return {pipeline,
              {s(8, 1, Fill::kOutput, 3 * 5 * 64), s(9, 1, Fill::kValues, 3 * 13 * 64),
               s(10, 1, Fill::kValues, 5 * 13), s(11, 1, Fill::kValues, 5)},
              {3, 5, 13, 1, 0},
              {5, 3, 1}};
    // Two samples of 100 inputs and 64 outputs. The output is bound as floats in both precisions,
    // and 36 of the 100 indices are -1.
    case dx_backend::kPolicyMap:
      return {pipeline,
              {s(8, 1, Fill::kValues, 2 * 100), s(1, 0, Fill::kOutFloats, 2 * 64),
               s(2, 0, Fill::kIndices, 100)},
              {2, 100, 100, 64},
              {1, 1, 1}};
    // The sizes are M 20, N 132, K 20 and a batch of 3. N runs past one block of 128, hence two
    // groups in x, while y needs one and z has one per matrix.
    case dx_backend::kMatrixMul:
      return {pipeline,
              {s(8, 4, Fill::kValues, 3 * 20 * 20), s(9, 4, Fill::kValues, 3 * 20 * 132),
               s(10, 4, Fill::kOutput, 3 * 20 * 132)},
              {20, 132, 20, 3},
              {2, 1, 3}};
    case dx_backend::kAddVectors: {
      // The constants count 32-bit words, and a word holds two halves. The buffers therefore need
      // 2000 and 20 halves, or 1000 and 10 floats, for the same constants.
      const uint32_t per_word = half ? 2 : 1;
      return {pipeline,
              {s(0, 0, Fill::kValues, 1000 * per_word), s(1, 0, Fill::kValues, 10 * per_word),
               s(2, 0, Fill::kOutput, 1000 * per_word)},
              {1000, 10, 1000, 0, 1, half},
              {2, 1, 1}};
    }
    // The squeeze-and-excitation variants, alone or fused with the output transform. They differ
    // in thread count, in the layout of u8 and in the number of constants.
    default: {
      const bool fused = pipeline >= dx_backend::kOutputTransformSeFirst;
      const int threads = dx_backend::Shader(pipeline).threads;
      // C stays five below the thread count, so some threads have no channel: 128 threads get 123
      // channels. The 1024-thread variant is run full instead.
      const uint32_t N = 2, C = threads == 1024 ? 1024 : threads - 5, K = 32;
      std::vector<Slot> slots = {
          fused ? s(8, 1, Fill::kValues, 36 * 4 * N * C) : s(8, 4, Fill::kValues, N * C * 64),
          s(9, 4, Fill::kOutput, N * C * 64),
          s(10, 1, Fill::kValues, C),
          s(11, 4, Fill::kValues, N * C * 64),
          s(12, 1, Fill::kValues, C * K),
          s(13, 1, Fill::kValues, K),
          s(14, 1, Fill::kValues, K * 2 * C),
          s(15, 1, Fill::kValues, 2 * C)};
      std::vector<uint32_t> constants = fused ? std::vector<uint32_t>{N, C, 0, 1, 1, 1, K}
                                              : std::vector<uint32_t>{N, C, 1, 0, 1, K};
      return {pipeline, slots, constants, {N, 1, 1}};
    }
  }
}

// The one place that decides how wide an element is. Filling, creating, reading back and decoding
// a slot all go through it, so they have to agree with the type the shader declares.
uint64_t ElementBytes(Fill fill, bool half) {
  switch (fill) {
    case Fill::kMasks:
      return 8;
    case Fill::kFloats:
    case Fill::kOutFloats:
    case Fill::kIndices:
      return 4;
    default:
      return half ? 2 : 4;
  }
}

// The slot's initial bytes, the same for every device.
std::vector<uint8_t> SlotBytes(const Slot& slot, bool half, uint32_t seed) {
  std::vector<uint8_t> bytes(slot.elements * ElementBytes(slot.fill, half));
  std::mt19937_64 generator(seed);
  switch (slot.fill) {
    case Fill::kMasks:
      for (uint64_t i = 0; i < slot.elements; ++i) {
        const uint64_t mask = generator();
        std::memcpy(&bytes[8 * i], &mask, 8);
      }
      break;
    case Fill::kIndices: {
      // The first 64 entries become 0 to 63, the rest stay -1, and the shuffle spreads them. Each
      // output is thus named exactly once and no two inputs write the same place. The slot needs
      // at least 64 elements.
      std::vector<int32_t> indices(slot.elements, -1);
      std::iota(indices.begin(), indices.begin() + 64, 0);
      std::shuffle(indices.begin(), indices.end(), generator);
      std::memcpy(bytes.data(), indices.data(), bytes.size());
      break;
    }
    // Outputs are filled with random values too. Whatever a shader leaves unwritten then keeps
    // known bytes, and a difference in what the two sides write shows.
    default: {
      const std::vector<float> values = Random(slot.elements, seed);
      const bool as_half = ElementBytes(slot.fill, half) == 2;
      if (as_half) {
        const std::vector<uint16_t> halves = dx_backend::ConvertFp32ToFp16(values);
        std::memcpy(bytes.data(), halves.data(), bytes.size());
      } else {
        std::memcpy(bytes.data(), values.data(), bytes.size());
      }
    }
  }
  return bytes;
}

// The slots' bytes after one dispatch of the case on that device.
std::vector<std::vector<uint8_t>> RunDriftCase(Shaders shaders, const DriftCase& c, bool half) {
  Device device(shaders);
  std::vector<DxBuffer> buffers;
  for (size_t i = 0; i < c.slots.size(); ++i) {
    // The seed depends on the slot's position alone (1000, 1017, 1034 and so on), so the runs on
    // both devices start from identical bytes.
    const std::vector<uint8_t> bytes = SlotBytes(c.slots[i], half, 1000 + 17 * i);
    buffers.push_back(device.Buffer(bytes.size(), ElementBytes(c.slots[i].fill, half) == 2));
    device.Write(buffers.back(), bytes.data(), bytes.size());
  }
  ID3D12GraphicsCommandList4* list = device.list();
  // The pipeline comes first: in D3D12, setting a root signature voids the root arguments set
  // before it.
  device.context.shaders().Use(list, c.pipeline);
  for (size_t i = 0; i < c.slots.size(); ++i) {
    const Slot& slot = c.slots[i];
    if (slot.components == 0) {
      list->SetComputeRootUnorderedAccessView(ShaderWrapper::kRootUavFirst + slot.reg,
                                              buffers[i].gpu_address);
    } else {
      // Tables start at u8, so u11 is bound to the parameter kTableFirst + 3. The view has to
      // match the component count the shader declares, as a mismatch is reported as a fault.
      list->SetComputeRootDescriptorTable(
          ShaderWrapper::kTableFirst + slot.reg - 8,
          slot.components == 4 ? buffers[i].vector_view : buffers[i].scalar_view);
    }
  }
  list->SetComputeRoot32BitConstants(ShaderWrapper::kRootConstants,
                                     static_cast<UINT>(c.constants.size()), c.constants.data(), 0);
  list->Dispatch(c.groups[0], c.groups[1], c.groups[2]);
  device.Run();
  // Proves which executor ran. Without this, two runs of the C++ forms would agree with each other
  // and the comparison would mean nothing.
  EXPECT_EQ(device.runtime->journal().vulkan_dispatches, shaders == Shaders::kVulkan ? 1u : 0u);
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < c.slots.size(); ++i) {
    // Every slot is read back, the inputs included, so a write to an input shows as well.
    out.emplace_back(c.slots[i].elements * ElementBytes(c.slots[i].fill, half));
    device.Read(buffers[i], out.back().data(), out.back().size());
  }
  return out;
}

// Halves, floats and 32-bit indices convert to double exactly. Masks above 2^53 may be rounded,
// which is why the caller compares those as bytes.
std::vector<double> AsValues(const std::vector<uint8_t>& bytes, Fill fill, bool half) {
  const uint64_t element = ElementBytes(fill, half);
  std::vector<double> out(bytes.size() / element);
  for (size_t i = 0; i < out.size(); ++i) {
    if (fill == Fill::kMasks) {
      uint64_t v;
      std::memcpy(&v, &bytes[8 * i], 8);
      out[i] = static_cast<double>(v);
    } else if (fill == Fill::kIndices) {
      int32_t v;
      std::memcpy(&v, &bytes[4 * i], 4);
      out[i] = v;
    } else if (element == 2) {
      uint16_t v;
      std::memcpy(&v, &bytes[2 * i], 2);
      out[i] = dx_backend::HalfToFloat(v);
    } else {
      float v;
      std::memcpy(&v, &bytes[4 * i], 4);
      out[i] = v;
    }
  }
  return out;
}

TEST(HlslShaderTest, EveryCppFormMatchesItsShader) {
  SKIP_WITHOUT_VULKAN();
  Worst worst("C++ forms against the shaders");
  for (int pipeline = 0; pipeline < dx_backend::kShaderCount; ++pipeline) {
    for (bool half : {false, true}) {
      // The two input expansions are one precision each.
      if ((pipeline == dx_backend::kExpandPlanesFp16 && !half) ||
          (pipeline == dx_backend::kExpandPlanesFp32 && half)) {
        continue;
      }
      const auto& info = dx_backend::Shader(pipeline);
      SCOPED_TRACE(std::string(info.entry) + " " + std::to_string(info.threads) +
                   (half ? " fp16" : " fp32"));
      const DriftCase c = MakeDriftCase(pipeline, half);
      // The C++ form serves as the expected side and the HLSL shader as the actual one, both in
      // the same precision and from the same starting bytes.
      const auto forms = RunDriftCase(Shaders::kCppForms, c, half);
      const auto shader = RunDriftCase(Shaders::kVulkan, c, half);
      for (size_t i = 0; i < c.slots.size(); ++i) {
        const std::vector<double> expected = AsValues(forms[i], c.slots[i].fill, half);
        const std::vector<double> actual_values = AsValues(shader[i], c.slots[i].fill, half);
        std::vector<float> actual(actual_values.begin(), actual_values.end());
        if (c.slots[i].fill == Fill::kMasks) {
          EXPECT_EQ(shader[i], forms[i]) << "u" << c.slots[i].reg;
          continue;
        }
        std::string reg = "u";
        reg += std::to_string(c.slots[i].reg);
        worst.Add(half, ExpectClose(actual, expected, half, reg));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The shaders against double-precision references of their jobs.

struct Shape {
  // N samples, C channels out and Cin in. Without se, se_K is 0 and the squeeze-and-excitation
  // weights come out empty and are not loaded.
  int N, C, Cin;
  bool se;
  int se_K;
};

// A layer's output shape only, as the input of another layer.
class ShapeOnly : public dx_backend::BaseLayer {
 public:
  // Passes the dimensions on to the base class. Eval records nothing, so this layer can describe
  // an input but cannot produce one.
  ShapeOnly(int C, int H, int W) : BaseLayer(false, nullptr, nullptr, C, H, W) {}
  void Eval(int, const DxBuffer&, const DxBuffer&, const DxBuffer&, const DxBuffer&,
            const DxBuffer&, ID3D12GraphicsCommandList4*) const override {}
};

// Squeeze-and-excitation of one sample's planes x[c][64] in place, the
// network's weight layouts: w1 [se_K][C], w2 [2C][se_K].
void SqueezeExcite(std::vector<double>& x, int C, int se_K, const std::vector<float>& w1,
                   const std::vector<float>& b1, const std::vector<float>& w2,
                   const std::vector<float>& b2, const double* skip) {
  // All sums start from 0. The pooled means are finished before the last loop overwrites x, since
  // each gate depends on the original planes of all channels.
  std::vector<double> pooled(C), h(se_K), z(2 * C);
  for (int c = 0; c < C; ++c) {
    for (int s = 0; s < 64; ++s) pooled[c] += x[c * 64 + s] / 64;
  }
  for (int k = 0; k < se_K; ++k) {
    double v = b1[k];
    for (int c = 0; c < C; ++c) v += double{w1[k * C + c]} * pooled[c];
    // ReLU on the hidden values only; the final outputs are left unclamped, and the callers apply
    // their ReLU after the skip.
    h[k] = std::max(v, 0.0);
  }
  for (int j = 0; j < 2 * C; ++j) {
    double v = b2[j];
    for (int k = 0; k < se_K; ++k) v += double{w2[j * se_K + k]} * h[k];
    z[j] = v;
  }
  for (int c = 0; c < C; ++c) {
    // The first C values of z are gates, put through a sigmoid; the last C are added as they are.
    // With z[c] = 0 the gate is 0.5, so v = 2, an added 1 and a skip of 3 give 5. The skip itself
    // is not gated, and its pointer must reach C * 64 values.
    const double gate = 1 / (1 + std::exp(-z[c]));
    for (int s = 0; s < 64; ++s) {
      double& v = x[c * 64 + s];
      v = gate * v + z[C + c] + skip[c * 64 + s];
    }
  }
}

// The Winograd path of a 3x3 convolution (input transform, MatrixMul, output
// transform, or the fused output transform with squeeze-and-excitation)
// against a direct convolution, with bias, skip and ReLU. In half precision
// the transformed tensors (up to about 100 times the input) are stored as
// halves, which costs up to about 1.3e-2 of the largest output with the 112
// input planes (the C++ forms the same): measured normwise, within 2e-2.
TEST(HlslShaderTest, WinogradConvolutionMatchesDirectConvolution) {
  SKIP_WITHOUT_VULKAN();
  Worst worst("Winograd against direct convolution (fp16 normwise)");
  const Shape shapes[] = {
      {3, 12, 8, false, 0}, {5, 128, 112, true, 32}, {2, 1024, 8, true, 64}, {1, 36, 20, true, 8}};
  for (bool half : {false, true}) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE("C " + std::to_string(shape.C) + " Cin " + std::to_string(shape.Cin) +
                   (shape.se ? " SE" : "") + (half ? " fp16" : " fp32"));
      Device device(Shaders::kVulkan);
      // The transforms handle samples in fours, so the buffers are sized for the batch rounded up:
      // N = 3 gives N4 = 4. Expected values and read-back cover just the first N samples.
      const int N = shape.N, N4 = dx_backend::RoundUp(N, 4), C = shape.C, Cin = shape.Cin;
      const int K = shape.se_K;
      ConvLayer layer(half, nullptr, nullptr, &device.context, nullptr,
                      {.C = C,
                       .Cin = Cin,
                       .use_bias = true,
                       .relu = true,
                       .skip_add = true,
                       .fused_se = shape.se,
                       .se_K = K});
      const std::vector<float> weights = Rounded(Random(C * Cin * 9, 1, 0.3f), half);
      const std::vector<float> bias = Rounded(Random(C, 2), half);
      layer.LoadWeights(weights, bias);
      const std::vector<float> w1 = Rounded(Random(K * C, 3, 0.2f), half);
      const std::vector<float> b1 = Rounded(Random(K, 4), half);
      const std::vector<float> w2 = Rounded(Random(2 * C * K, 5, 0.2f), half);
      const std::vector<float> b2 = Rounded(Random(2 * C, 6), half);
      if (shape.se) layer.LoadSEWeights(w1, b1, w2, b2);
      const std::vector<float> input = Rounded(Random(N4 * Cin * 64, 7), half);
      const std::vector<float> skip = Rounded(Random(N4 * C * 64, 8), half);
      const DxBuffer in = device.Values(input, half);
      const DxBuffer skip_buffer = device.Values(skip, half);
      const DxBuffer out = device.Buffer(N4 * C * 64 * (half ? 2 : 4), half);
      // Both scratch buffers are sized for the wider of C and Cin, so each can hold the
      // transformed input or the transformed output.
      const uint64_t scratch = ConvLayer::TransformedElements(N, std::max(C, Cin)) * (half ? 2 : 4);
      const DxBuffer s1 = device.context.CreateBuffer(scratch, HeapKind::kDefault, half);
      const DxBuffer s2 = device.context.CreateBuffer(scratch, HeapKind::kDefault, half);
      // Finishes the work scheduled while loading the weights before the dispatches that read them
      // are recorded.
      device.context.FlushAndWait();
      layer.Eval(N, out, in, skip_buffer, s1, s2, device.list());
      device.Run();

      std::vector<double> expected(N * C * 64);
      for (int n = 0; n < N; ++n) {
        std::vector<double> x(C * 64);
        for (int c = 0; c < C; ++c) {
          for (int y = 0; y < 8; ++y) {
            for (int xx = 0; xx < 8; ++xx) {
              double v = bias[c];
              for (int ci = 0; ci < Cin; ++ci) {
                for (int ky = 0; ky < 3; ++ky) {
                  for (int kx = 0; kx < 3; ++kx) {
                    // The kernel is centred by the -1 and not flipped: for y = 0, ky = 0 the row
                    // is -1, outside the board, and is skipped, which amounts to zero padding.
                    // Weights are laid out [C][Cin][3][3].
                    const int iy = y + ky - 1, ix = xx + kx - 1;
                    if (iy < 0 || iy > 7 || ix < 0 || ix > 7) continue;
                    v += double{weights[((c * Cin + ci) * 3 + ky) * 3 + kx]} *
                         input[(n * Cin + ci) * 64 + iy * 8 + ix];
                  }
                }
              }
              x[c * 64 + y * 8 + xx] = v;
            }
          }
        }
        std::vector<double> skip_n(skip.begin() + n * C * 64, skip.begin() + (n + 1) * C * 64);
        // SqueezeExcite adds the skip itself, after the gate, so the other branch has to add it by
        // hand. The ReLU comes last in both.
        if (shape.se) {
          SqueezeExcite(x, C, K, w1, b1, w2, b2, skip_n.data());
        } else {
          for (int i = 0; i < C * 64; ++i) x[i] += skip_n[i];
        }
        for (int i = 0; i < C * 64; ++i) expected[n * C * 64 + i] = std::max(x[i], 0.0);
      }
      worst.Add(half, ExpectClose(device.Floats(out, N * C * 64, half), expected, half, "output",
                                  half, half ? 2e-2 : 1e-4));
    }
  }
}

// The SE shader variants (the convolution meta-command path), at the edges
// of their thread counts: 128 (exactly), 129 (the next variant, 127 threads
// idle), 1024 (the largest).
TEST(HlslShaderTest, SqueezeExcitationMatchesItsReference) {
  SKIP_WITHOUT_VULKAN();
  Worst worst("SE against its reference");
  for (bool half : {false, true}) {
    for (int C : {128, 129, 1024}) {
      for (bool skip_add : {false, true}) {
        SCOPED_TRACE("C " + std::to_string(C) + (skip_add ? " skip" : "") +
                     (half ? " fp16" : " fp32"));
        Device device(Shaders::kVulkan);
        // The hidden width goes up to 128 with the largest channel count, and is 16 otherwise.
        const int N = 3, K = C == 1024 ? 128 : 16;
        const std::vector<float> input = Rounded(Random(N * C * 64, 11), half);
        const std::vector<float> skip = Rounded(Random(N * C * 64, 12), half);
        const std::vector<float> w1 = Rounded(Random(K * C, 13, 0.2f), half);
        const std::vector<float> b1 = Rounded(Random(K, 14), half);
        const std::vector<float> w2 = Rounded(Random(2 * C * K, 15, 0.2f), half);
        const std::vector<float> b2 = Rounded(Random(2 * C, 16), half);
        const DxBuffer in = device.Values(input, half);
        const DxBuffer skip_buffer = device.Values(skip, half);
        // The shader's layouts: w1 [C][se_K], w2 [se_K][2C].
        const DxBuffer w1_buffer = device.Values(dx_backend::TransposeMatrix(w1, K, C), half);
        const DxBuffer w2_buffer = device.Values(dx_backend::TransposeMatrix(w2, 2 * C, K), half);
        const DxBuffer b1_buffer = device.Values(b1, half);
        const DxBuffer b2_buffer = device.Values(b2, half);
        const DxBuffer out = device.Buffer(N * C * 64 * (half ? 2 : 4), half);
        // The skip buffer is bound even when skip_add is false. It holds random values, so a
        // shader that ignored the flag would miss the expected result.
        device.context.shaders().DispatchSE(device.list(), out, in, skip_buffer, w1_buffer,
                                            b1_buffer, w2_buffer, b2_buffer, N, C, true, skip_add,
                                            K);
        device.Run();
        std::vector<double> expected(N * C * 64);
        // SqueezeExcite reads its skip without a null check, so the case without one passes zeros.
        const std::vector<double> no_skip(C * 64, 0.0);
        for (int n = 0; n < N; ++n) {
          std::vector<double> x(input.begin() + n * C * 64, input.begin() + (n + 1) * C * 64);
          std::vector<double> s(skip.begin() + n * C * 64, skip.begin() + (n + 1) * C * 64);
          SqueezeExcite(x, C, K, w1, b1, w2, b2, skip_add ? s.data() : no_skip.data());
          for (int i = 0; i < C * 64; ++i) expected[n * C * 64 + i] = std::max(x[i], 0.0);
        }
        worst.Add(half,
                  ExpectClose(device.Floats(out, N * C * 64, half), expected, half, "output"));
      }
    }
  }
}

// Products whose sizes are not multiples of the 128 x 128 block or of the
// 16-deep tile, batched.
TEST(HlslShaderTest, MatrixMulMatchesItsReferenceOnUnevenShapes) {
  SKIP_WITHOUT_VULKAN();
  Worst worst("MatrixMul against its reference");
  struct Case {
    int M, N, K, batch;
  };
  // 132 and 130 run just past one block in N and in M, the 1-row case fills a fraction of one, and
  // 257 x 260 needs three blocks each way. N and K are multiples of 4 in every case, so that each
  // row starts on a whole vector of the four-component views.
  const Case cases[] = {{37, 132, 20, 2}, {130, 8, 36, 1}, {1, 4, 4, 3}, {257, 260, 132, 1}};
  for (bool half : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.M) + "x" + std::to_string(c.N) + "x" + std::to_string(c.K) +
                   " batch " + std::to_string(c.batch) + (half ? " fp16" : " fp32"));
      Device device(Shaders::kVulkan);
      const std::vector<float> a = Rounded(Random(c.batch * c.M * c.K, 21), half);
      const std::vector<float> b = Rounded(Random(c.batch * c.K * c.N, 22), half);
      const DxBuffer A = device.Values(a, half), B = device.Values(b, half);
      // One element more than the product, which must stay as it was.
      const DxBuffer C = device.Values(std::vector<float>(c.batch * c.M * c.N + 4, 9.0f), half);
      device.context.shaders().DispatchMatrixMul(device.list(), C, A, B, c.M, c.N, c.K, c.batch);
      device.Run();
      // The four scalars at the end, one vector, keep the 9 written above. It is exact in a half,
      // so a stray write there shows in either precision.
      std::vector<double> expected(c.batch * c.M * c.N + 4, 9.0);
      for (int p = 0; p < c.batch; ++p) {
        for (int i = 0; i < c.M; ++i) {
          for (int j = 0; j < c.N; ++j) {
            double v = 0;
            for (int k = 0; k < c.K; ++k) {
              // Matrices are row-major, one after another in the batch: A is [batch][M][K] and B
              // is [batch][K][N].
              v += double{a[(p * c.M + i) * c.K + k]} * b[(p * c.K + k) * c.N + j];
            }
            expected[(p * c.M + i) * c.N + j] = v;
          }
        }
      }
      worst.Add(half, ExpectClose(device.Floats(C, expected.size(), half), expected, half, "C"));
    }
  }
}

// Every policy output named by the map gets its input; what the map names
// nowhere (its -1 entries) writes nothing, and the padding stays.
TEST(HlslShaderTest, PolicyMapWritesOnlyWhatTheMapNames) {
  SKIP_WITHOUT_VULKAN();
  for (bool half : {false, true}) {
    SCOPED_TRACE(half ? "fp16" : "fp32");
    Device device(Shaders::kVulkan);
    // The map's input is taken to be 80 planes of 8 x 8, which is the 5120 values per sample used
    // below.
    const ShapeOnly head(80, 8, 8);
    const PolicyMapLayer layer(half, &device.context, &head, ConvolutionPolicyMap.data());
    device.context.FlushAndWait();
    const int N = 3, per_sample = 80 * 64;
    const std::vector<float> input = Rounded(Random(N * per_sample, 31), half);
    const DxBuffer in = device.Values(input, half);
    // Lies outside the range of the random inputs, so it cannot be mistaken for a copied value. It
    // is exact in a float, and the output buffer holds floats in both precisions.
    constexpr float kUntouched = -1234.5f;
    // The extra 64 values catch writes past the last sample's outputs.
    const int padded = N * kPolicyOutputs + 64;
    const DxBuffer out = device.Values(std::vector<float>(padded, kUntouched), false);
    layer.Eval(N, out, in, {}, {}, {}, device.list());
    device.Run();
    std::vector<double> expected(padded, kUntouched);
    for (int n = 0; n < N; ++n) {
      for (int i = 0; i < PolicyMapLayer::kUsedSize; ++i) {
        const int j = ConvolutionPolicyMap[i];
        if (j >= 0) expected[n * kPolicyOutputs + j] = input[n * per_sample + i];
      }
    }
    const std::vector<float> actual = device.Floats(out, padded, false);
    // Compared exactly: the layer copies values, and widening a half to a float loses nothing. The
    // first difference ends the test.
    for (int i = 0; i < padded; ++i) ASSERT_EQ(actual[i], expected[i]) << i;
  }
}

// The input planes' masks use all 64 bits: squares 32-63 come from the
// upper word.
TEST(HlslShaderTest, ExpandPlanesReadsAll64MaskBits) {
  SKIP_WITHOUT_VULKAN();
  for (bool half : {false, true}) {
    SCOPED_TRACE(half ? "fp16" : "fp32");
    Device device(Shaders::kVulkan);
    const int N = 2, planes = N * kInputPlanes;
    std::vector<uint64_t> masks(planes);
    std::mt19937_64 generator(41);
    for (uint64_t& m : masks) m = generator();
    // The edges by hand: the top bit alone, the upper word alone, the lowest bit alone, and all
    // bits set.
    masks[0] = uint64_t{1} << 63;
    masks[1] = 0xffffffff00000000ull;
    masks[2] = 1;
    masks[3] = ~uint64_t{0};
    const std::vector<float> values = Random(planes, 42, 4.0f);
    // The shader gets this buffer by address, as a raw view, so the element format passed here
    // plays no part in reading the masks.
    const DxBuffer mask_buffer = device.Buffer(planes * 8, half);
    device.Write(mask_buffer, masks.data(), planes * 8);
    const DxBuffer value_buffer = device.Values(values, false);
    // Filled with 7 so that the zeros of unset squares have to be written by the shader and cannot
    // be left over.
    const DxBuffer out = device.Values(std::vector<float>(planes * 64, 7.0f), half);
    ID3D12GraphicsCommandList4* list = device.list();
    device.context.shaders().Use(
        list, half ? dx_backend::kExpandPlanesFp16 : dx_backend::kExpandPlanesFp32);
    list->SetComputeRootUnorderedAccessView(0, out.gpu_address);
    list->SetComputeRootUnorderedAccessView(1, mask_buffer.gpu_address);
    list->SetComputeRootUnorderedAccessView(2, value_buffer.gpu_address);
    ShaderWrapper::SetConstants(list, {static_cast<uint32_t>(planes), kInputPlanes});
    // A group covers 256 output values, which is four planes of 64 squares.
    list->Dispatch(DivUp(planes * 64, 256), 1, 1);
    device.Run();
    const std::vector<float> actual = device.Floats(out, planes * 64, half);
    for (int p = 0; p < planes; ++p) {
      for (int s = 0; s < 64; ++s) {
        // Bit s of the mask is square s. The plane's value arrives as a float in both precisions
        // and is rounded when stored in a half output, so the reference rounds it here.
        const float expected = (masks[p] >> s) & 1 ? Rounded(values[p], half) : 0.0f;
        ASSERT_EQ(actual[p * 64 + s], expected) << "plane " << p << " square " << s;
      }
    }
  }
}

// The hazard and state checks hold when the shaders run on Vulkan: they see
// what the shader's code reads and writes.
TEST(HlslShaderTest, TheDeviceStillReportsHazardsAndStates) {
  SKIP_WITHOUT_VULKAN();
  Device device(Shaders::kVulkan);
  const DxBuffer a = device.Values(std::vector<float>(64, 1.0f), false);
  const DxBuffer b = device.Values(std::vector<float>(64, 2.0f), false);
  const DxBuffer c = device.Buffer(256, false), d = device.Buffer(256, false);
  const ShaderWrapper& shaders = device.context.shaders();
  shaders.DispatchAddVectors(device.list(), c, a, b, 64, 64, 64, false, false, false);
  shaders.DispatchAddVectors(device.list(), d, a, b, 64, 64, 64, false, false, false);
  // The first two dispatches share their inputs and conflict with nothing. This one reads c,
  // written by the first, and writes a, read by both, with no barrier between: one fault for the
  // read and one for the write.
  shaders.DispatchAddVectors(device.list(), a, c, b, 64, 64, 64, false, false, false);
  // Run would fail on the journal's faults, so the list is flushed directly.
  device.context.FlushAndWait();
  std::vector<std::string> faults = device.runtime->journal().Faults();
  ASSERT_EQ(faults.size(), 2u);
  // Cuts off the resource's name, which is not fixed, and the sort below makes the order of the
  // two reports irrelevant.
  for (std::string& fault : faults) fault = fault.substr(0, fault.find(" resource@"));
  std::sort(faults.begin(), faults.end());
  EXPECT_EQ(faults, (std::vector<std::string>{"hazard: dispatch 3 (add_vectors_shader) reads",
                                              "hazard: dispatch 3 (add_vectors_shader) writes"}));
  // A hazard is reported but does not stop the dispatch: c is 1 + 2 = 3, and a becomes 3 + 2 = 5.
  EXPECT_EQ(device.Floats(a, 64, false), std::vector<float>(64, 5.0f));
}

}  // namespace
}  // namespace vantal::dx_cpu::testing
