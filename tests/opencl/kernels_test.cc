// Each kernel of the OpenCL program against the CPU routine that does the
// same job (the CPU backend's layers), on the real OpenCL device.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>

#include "common/blas_layouts.h"
#include "neural/blas/gemm_eigen.h"
#include "neural/blas/layers.h"
#include "neural/blas/winograd.h"
#include "neural/opencl/kernel_sources.h"
#include "neural/opencl/openclbuffers.h"
#include "neural/shared/winograd_filter.h"
#include "opencl_test_util.h"

namespace vantal::opencl {
namespace {

using testing::SharedContext;

// Values of both signs matter here: they give ReLU something to clip and make sums cancel, so a
// wrongly addressed element is unlikely to go unnoticed. The fixed seeds of the callers keep runs
// repeatable.
std::vector<float> RandomFloats(std::mt19937& rng, size_t count, float scale = 1.0f) {
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(count);
  for (float& x : v) x = dist(rng);
  return v;
}

// The allowed error grows with the expected value: at a tolerance of 1e-4, an expected 9 may be
// off by 1e-3, and an expected 0 by 1e-4. A failed ASSERT leaves only this function, so the
// calling test goes on to its next step.
void ExpectNear(const std::vector<float>& actual, const std::vector<float>& expected,
                float tolerance, const std::string& where) {
  ASSERT_EQ(actual.size(), expected.size()) << where;
  for (size_t i = 0; i < actual.size(); ++i) {
    ASSERT_NEAR(actual[i], expected[i], tolerance * (1 + std::abs(expected[i])))
        << where << " at " << i;
  }
}

// One OpenCLBuffers on a context, with helpers to move host data.
class KernelBench {
 public:
  // WithBatchSize runs as the argument of the buffers_ initialiser, so the batch limit is already
  // set when OpenCLBuffers is constructed from the description.
  explicit KernelBench(const OpenCLContext& context)
      : description_(context), buffers_(WithBatchSize(description_)) {}

  // The runtime copies the host data while creating the buffer, so the by-value vector may die on
  // return. OpenCL refuses buffers of size zero, hence the one padding float for an empty vector.
  cl::Buffer Upload(std::vector<float> host) {
    if (host.empty()) host.push_back(0.0f);
    return cl::Buffer(description_.context.context(), CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR,
                      host.size() * sizeof(float), host.data());
  }
  // Unlike Upload, this adds no padding entry, so host must not be empty.
  cl::Buffer UploadIndices(std::vector<int16_t> host) {
    return cl::Buffer(description_.context.context(), CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                      host.size() * sizeof(int16_t), host.data());
  }
  // The read goes through the same queue as the layer steps. CL_TRUE makes the call block until
  // host is filled, so the vector can be returned at once.
  std::vector<float> Read(const cl::Buffer& buffer, size_t count) {
    std::vector<float> host(count);
    buffers_.queue().enqueueReadBuffer(buffer, CL_TRUE, 0, count * sizeof(float), host.data());
    return host;
  }
  OpenCLBuffers& buffers() { return buffers_; }
  const SgemmTiles& tiles() const { return description_.context.tiles(); }

 private:
  // No layers: the tests hand every buffer to the layer steps themselves.
  static OpenCLNetDescription& WithBatchSize(OpenCLNetDescription& d) {
    // The limit must be at least the largest batch that a test passes to a layer step, which is 5
    // in the convolution test.
    d.max_batch_size = 8;
    return d;
  }

  // This must stay declared before buffers_: members are initialised in declaration order, and
  // buffers_ is built from the description.
  OpenCLNetDescription description_;
  OpenCLBuffers buffers_;
};

// Every tile configuration the product may be built with gives the plain
// triple loop's result (the tuner only times configurations; this checks
// that staging, vector widths and strides address the right elements). The
// staged ones with vector widths 2 keep a private vector across the K loop's
// barriers, which PoCL on AVX-512 processors miscompiled while the kernel
// reached its elements through pointer casts.
TEST(OpenCLKernelsTest, BatchedProductMatchesTripleLoopForTileConfigurations) {
  const OpenCLContext& context = SharedContext();
  // The base configuration is taken by value, so each variant changes its own copy and the one it
  // starts from stays as it was.
  auto with = [](TunerConfig config, const std::map<std::string, int>& changes) {
    for (const auto& [name, value] : changes) config.insert_or_assign(name, value);
    return config;
  };
  const TunerConfig strided = with(testing::SmallTiles(), {{"MWG", 32},
                                                           {"NWG", 32},
                                                           {"MDIMA", 16},
                                                           {"NDIMB", 16},
                                                           {"KWI", 8},
                                                           {"VWM", 2},
                                                           {"VWN", 2},
                                                           {"STRM", 1},
                                                           {"STRN", 1},
                                                           {"SA", 1}});
  // From the default space.
  const TunerConfig staged_pairs =
      with(testing::SmallTiles(), {{"KWG", 32}, {"MWG", 32}, {"VWM", 2}, {"SA", 1}, {"SB", 1}});
  // This builds on staged_pairs, not on SmallTiles, so KWG = 32 and the SA and SB settings carry
  // over.
  const TunerConfig widest = with(
      staged_pairs, {{"MWG", 64}, {"NWG", 64}, {"KWI", 8}, {"VWM", 8}, {"VWN", 8}, {"STRN", 1}});
  const TunerConfig configs[] = {testing::SmallTiles(), testing::StagedVectorTiles(), strided,
                                 staged_pairs, widest};
  // MWG and NWG must divide m and n, or the work sizes computed below would not come out as whole
  // groups. 64 suits the 32 and 64 set above.
  const int m = 64, n = 64, k = 64, batch = 16;
  std::mt19937 rng(3);
  const std::vector<float> a = RandomFloats(rng, batch * m * k);
  const std::vector<float> b = RandomFloats(rng, batch * k * n);
  std::vector<float> expected(batch * m * n);
  // The loop fixes the storage order the kernel must follow: A keeps element (i, l) at l * m + i,
  // B keeps (l, j) at l * n + j, and the product keeps (i, j) at j * m + i, with one block per
  // batch entry. For e = 1, l = 2, i = 3 the element of A is 4096 + 128 + 3 = 4227.
  for (int e = 0; e < batch; ++e) {
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < n; ++j) {
        // Summing in double leaves one rounding to float at the end, so the reference adds next to
        // nothing to the error being measured.
        double sum = 0;
        for (int l = 0; l < k; ++l) sum += a[e * m * k + l * m + i] * b[e * k * n + l * n + j];
        expected[e * m * n + j * m + i] = static_cast<float>(sum);
      }
    }
  }
  cl::CommandQueue queue(context.context(), context.device());
  const cl::Context& ctx = context.context();
  // The cast is needed because the constructor takes a non-const pointer. With
  // CL_MEM_COPY_HOST_PTR the host array is only read.
  cl::Buffer a_buffer(ctx, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, a.size() * 4,
                      const_cast<float*>(a.data()));
  cl::Buffer b_buffer(ctx, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, b.size() * 4,
                      const_cast<float*>(b.data()));
  // One result buffer serves all configurations. It is read back before the next product is
  // enqueued.
  cl::Buffer c_buffer(ctx, CL_MEM_READ_WRITE, expected.size() * 4);
  for (const TunerConfig& config : configs) {
    ASSERT_TRUE(IsValidConfig(config, true)) << TunerConfigText(config);
    // The tile sizes are preprocessor defines, so each configuration needs a program of its own,
    // built from the same source.
    cl::Program program(ctx, SgemmSource());
    program.build({context.device()},
                  (context.build_options() + TunerConfigDefines(config)).c_str());
    cl::Kernel kernel(program, "XgemmBatched");
    kernel.setArg(0, m);
    kernel.setArg(1, n);
    kernel.setArg(2, k);
    kernel.setArg(3, a_buffer);
    kernel.setArg(4, b_buffer);
    kernel.setArg(5, c_buffer);
    // Each work-group of MDIMC x NDIMC items computes a tile of MWG x NWG results. With m = 64,
    // MWG = 32 and MDIMC = 8, for example, the first dimension has 16 items in two groups of 8.
    // The third dimension gives every batch entry its own groups.
    const size_t mdimc = config.at("MDIMC"), ndimc = config.at("NDIMC");
    queue.enqueueNDRangeKernel(
        kernel, cl::NullRange,
        cl::NDRange(m * mdimc / config.at("MWG"), n * ndimc / config.at("NWG"), batch),
        cl::NDRange(mdimc, ndimc, 1));
    std::vector<float> c(expected.size());
    // The queue was created without out-of-order execution, so this blocking read also waits for
    // the kernel enqueued before it.
    queue.enqueueReadBuffer(c_buffer, CL_TRUE, 0, c.size() * 4, c.data());
    ExpectNear(c, expected, 1e-4f, TunerConfigText(config));
  }
}

// A 3x3 convolution: in_transform, the product and the output transform
// (with and without a residual, ReLU on and off, a null residual), against
// WinogradConv3x3 with its bias, skip and ReLU. The fused transform's V gives the
// next convolution the same input as a separate in_transform.
TEST(OpenCLKernelsTest, Convolution3x3MatchesCpuWinograd) {
  struct Case {
    TunerConfig tiles;
    int channels, outputs, batch;
    bool residual, relu;
  };
  // The second case is the only one without ReLU, so it ends before the fused part below. The last
  // is the only one that takes the fused path with a residual.
  const Case cases[] = {
      {testing::SmallTiles(), 16, 16, 3, false, true},
      {testing::SmallTiles(), 24, 8, 1, true, false},
      {testing::WideKTiles(), 112, 64, 1, false, true},
      {testing::StagedVectorTiles(), 64, 64, 5, true, true},
  };
  const blas::Gemm& gemm = blas::EigenGemm();
  for (const Case& c : cases) {
    const std::string where = std::to_string(c.channels) + "->" + std::to_string(c.outputs) + " " +
                              TunerConfigText(c.tiles);
    // The tile sizes are part of the context, so the bench is made per case, and the padding
    // helper must be built from the same tiles.
    KernelBench bench(SharedContext(c.tiles));
    const PaddedSizes pad(bench.tiles());
    std::mt19937 rng(c.channels + c.outputs);
    const std::vector<float> input = RandomFloats(rng, c.batch * c.channels * 64);
    const std::vector<float> filters = RandomFloats(rng, c.outputs * c.channels * 9, 0.3f);
    const std::vector<float> biases = RandomFloats(rng, c.outputs, 0.1f);
    const std::vector<float> skip = RandomFloats(rng, c.batch * c.outputs * 64);
    // Both sides start from this one filter transform. The CPU reads it as it is and the device
    // gets a padded copy, so a difference in the results cannot come from the transform.
    const std::vector<float> u = WinogradFilterTransform(filters, c.outputs, c.channels);

    std::vector<float> compact(c.batch * c.outputs * 64);
    const std::vector<float> compact_skip =
        blas::ToLayout(blas::Layout::kCompact, c.batch, c.outputs, skip);
    blas::WinogradConv3x3 cpu(c.batch, c.channels, c.outputs);
    cpu.Run(gemm, c.batch, c.channels, c.outputs,
            blas::ToLayout(blas::Layout::kPadded, c.batch, c.channels, input).data(), u.data(),
            compact.data(), blas::Layout::kCompact,
            {.biases = biases.data(),
             .skip = c.residual ? compact_skip.data() : nullptr,
             .relu = c.relu});
    const std::vector<float> expected =
        blas::FromLayout(blas::Layout::kCompact, c.batch, c.outputs, compact);

    // One size serves both work buffers: V needs the input channels rounded up to the K tile and M
    // the outputs rounded up to the M tile. The next convolution reads the outputs as its
    // channels, so KCeil(c.outputs) counts as well.
    const size_t rows = std::max(pad.KCeil(c.channels), pad.MCeil(c.outputs));
    const std::vector<float> zeros(16 * std::max(rows, pad.KCeil(c.outputs)) * pad.NCeil(c.batch));
    // v2 keeps the transform made from the stored output apart from the one that the fused step
    // leaves in v.
    cl::Buffer v = bench.Upload(zeros), m = bench.Upload(zeros), v2 = bench.Upload(zeros);
    cl::Buffer in = bench.Upload(input), out = bench.Upload(std::vector<float>(expected.size()));
    cl::Buffer residual = bench.Upload(skip), bias = bench.Upload(biases);
    // The filters are padded to the same rounded sizes as V and M: outputs to the M tile, channels
    // to the K tile.
    cl::Buffer padded = bench.Upload(
        PadWinogradFilters(u, c.outputs, c.channels, pad.MCeil(c.outputs), pad.KCeil(c.channels)));
    bench.buffers().Convolve3(c.channels, c.outputs, in, out, v, m, padded,
                              c.residual ? &residual : nullptr, bias,
                              {.store_output = true, .relu = c.relu}, c.batch);
    ExpectNear(bench.Read(out, expected.size()), expected, 1e-4f, where);

    if (!c.relu) continue;  // the fused transform always applies ReLU
    // Fused: the output again, and V for a following convolution.
    cl::Buffer fused_out = bench.Upload(std::vector<float>(expected.size()));
    // The same input is convolved again, but this time v ends up holding the transform of the
    // output instead of that of the input.
    bench.buffers().Convolve3(
        c.channels, c.outputs, in, fused_out, v, m, padded, c.residual ? &residual : nullptr, bias,
        {.fuse_in_transform = true, .store_output = true, .relu = true}, c.batch);
    ExpectNear(bench.Read(fused_out, expected.size()), expected, 1e-4f, where + " fused");
    // The next convolution (outputs -> outputs) from the fused V and from its
    // own transform of the stored output agree.
    const std::vector<float> next_filters = RandomFloats(rng, c.outputs * c.outputs * 9, 0.3f);
    cl::Buffer next_padded = bench.Upload(
        PadWinogradFilters(WinogradFilterTransform(next_filters, c.outputs, c.outputs), c.outputs,
                           c.outputs, pad.MCeil(c.outputs), pad.KCeil(c.outputs)));
    cl::Buffer from_fused = bench.Upload(std::vector<float>(expected.size()));
    cl::Buffer from_stored = bench.Upload(std::vector<float>(expected.size()));
    // This step takes V from v as the fused step left it, so nothing may write to v between the
    // two calls.
    bench.buffers().Convolve3(c.outputs, c.outputs, fused_out, from_fused, v, m, next_padded,
                              nullptr, bias, {.skip_in_transform = true}, c.batch);
    // The stored output is transformed anew here, into v2.
    bench.buffers().Convolve3(c.outputs, c.outputs, fused_out, from_stored, v2, m, next_padded,
                              nullptr, bias, {.store_output = true}, c.batch);
    // Both results come from the device and differ only in where V came from, which allows a
    // tighter tolerance than the comparison with the CPU.
    ExpectNear(bench.Read(from_fused, expected.size()), bench.Read(from_stored, expected.size()),
               1e-5f, where + " next convolution");
  }
}

// The 1x1 convolution (convolve1 + merge_bn) against Convolve1x1 with bias
// and ReLU: one group of 8 channels, several groups, outputs below 8.
TEST(OpenCLKernelsTest, Convolution1x1MatchesCpu) {
  struct Case {
    int channels, outputs, batch;
  };
  // The channels must be a multiple of 8, since the merge buffer below is sized by channels / 8.
  const Case cases[] = {{8, 8, 2}, {16, 3, 1}, {64, 32, 3}, {32, 80, 2}};
  KernelBench bench(SharedContext());
  for (const Case& c : cases) {
    std::mt19937 rng(c.channels * 7 + c.outputs);
    const std::vector<float> input = RandomFloats(rng, c.batch * c.channels * 64);
    const std::vector<float> weights = RandomFloats(rng, c.outputs * c.channels, 0.3f);
    const std::vector<float> biases = RandomFloats(rng, c.outputs, 0.1f);
    // The CPU routine needs this scratch array, which counts the padded squares, while its result
    // goes to compact with 64 squares per plane.
    std::vector<float> rows(c.batch * blas::kPaddedSquares * c.outputs);
    std::vector<float> compact(c.batch * c.outputs * 64);
    blas::Convolve1x1(blas::EigenGemm(), c.batch, c.channels, c.outputs,
                      blas::ToLayout(blas::Layout::kPadded, c.batch, c.channels, input).data(),
                      weights.data(), biases.data(), rows.data(), compact.data());
    const std::vector<float> expected =
        blas::FromLayout(blas::Layout::kCompact, c.batch, c.outputs, compact);
    // Each group of 8 channels leaves one partial sum per square and output, which merge_bn then
    // adds up. For 64 channels, 32 outputs and batch 3 that is 3 * 8 * 64 * 32 = 49152 floats.
    cl::Buffer merge =
        bench.Upload(std::vector<float>(c.batch * (c.channels / 8) * 64 * c.outputs));
    cl::Buffer out = bench.Upload(std::vector<float>(expected.size()));
    // The uploaded buffers are temporaries whose handles go away after this statement. OpenCL
    // keeps a memory object until the enqueued commands that use it have finished.
    bench.buffers().Convolve1(c.channels, c.outputs, bench.Upload(input), out, merge,
                              bench.Upload(weights), bench.Upload(biases), c.batch);
    ExpectNear(bench.Read(out, expected.size()), expected, 1e-5f,
               std::to_string(c.channels) + "->" + std::to_string(c.outputs));
  }
}

// Xgemv against DenseLayer: a full chunk of 64 and a tail, no tail, no full
// chunk; ReLU off passes negative sums, on clips them; rows past m in the
// last work-group write nothing.
TEST(OpenCLKernelsTest, InnerProductMatchesDenseLayer) {
  struct Case {
    int inputs, outputs, batch;
    bool relu;
  };
  // 100 inputs are one chunk of 64 and a tail of 36, 64 and 4096 are whole chunks, and 30 is a
  // tail only. With 3 outputs the last work-group has rows with nothing to compute.
  const Case cases[] = {
      {100, 70, 3, false}, {64, 128, 2, true}, {30, 3, 5, true}, {4096, 1858, 1, false}};
  KernelBench bench(SharedContext());
  for (const Case& c : cases) {
    std::mt19937 rng(c.inputs + c.outputs);
    const std::vector<float> input = RandomFloats(rng, c.batch * c.inputs);
    const std::vector<float> weights = RandomFloats(rng, c.outputs * c.inputs, 0.2f);
    const std::vector<float> biases = RandomFloats(rng, c.outputs, 0.1f);
    std::vector<float> expected(c.batch * c.outputs);
    blas::DenseLayer(blas::EigenGemm(), c.batch, c.inputs, c.outputs, input.data(), weights.data(),
                     biases.data(), c.relu, expected.data());
    const float sentinel = 12345.0f;
    // The 64 extra elements lie directly behind the last position's outputs, so a row written past
    // the end changes a sentinel.
    std::vector<float> initial(c.batch * c.outputs + 64, sentinel);
    cl::Buffer out = bench.Upload(initial);
    bench.buffers().InnerProduct(bench.Upload(input), bench.Upload(weights), bench.Upload(biases),
                                 out, c.inputs, c.outputs, c.relu, c.batch);
    std::vector<float> result = bench.Read(out, initial.size());
    for (size_t i = expected.size(); i < result.size(); ++i) ASSERT_EQ(result[i], sentinel);
    result.resize(expected.size());
    ExpectNear(result, expected, 1e-4f,
               std::to_string(c.inputs) + "->" + std::to_string(c.outputs));
    if (!c.relu) {
      // Without a negative sum in the data, a kernel that clipped although ReLU is off would still
      // pass, so the case has to prove that it holds one.
      EXPECT_TRUE(std::any_of(result.begin(), result.end(), [](float x) { return x < 0; }));
    }
  }
}

// The SE unit (pooling, two dense layers, gate) against GlobalAveragePool,
// DenseLayer and ApplySeGate.
TEST(OpenCLKernelsTest, SqueezeExcitationMatchesCpu) {
  const int channels = 16, se = 4, batch = 3;
  KernelBench bench(SharedContext());
  std::mt19937 rng(11);
  const std::vector<float> input = RandomFloats(rng, batch * channels * 64);
  const std::vector<float> skip = RandomFloats(rng, batch * channels * 64);
  const std::vector<float> w1 = RandomFloats(rng, se * channels, 0.5f);
  const std::vector<float> b1 = RandomFloats(rng, se, 0.1f);
  // The second layer has two outputs per channel because the gate takes 2 * channels values per
  // position: 32 here, from 4 hidden values.
  const std::vector<float> w2 = RandomFloats(rng, 2 * channels * se, 0.5f);
  const std::vector<float> b2 = RandomFloats(rng, 2 * channels, 0.1f);

  std::vector<float> pooled(batch * channels), hidden(batch * se), gate(batch * 2 * channels);
  const blas::Gemm& gemm = blas::EigenGemm();
  const std::vector<float> padded_input =
      blas::ToLayout(blas::Layout::kPadded, batch, channels, input);
  const std::vector<float> padded_skip =
      blas::ToLayout(blas::Layout::kPadded, batch, channels, skip);
  std::vector<float> padded_out(padded_input.size());
  blas::GlobalAveragePool(batch, channels, padded_input.data(), pooled.data());
  // Only the first dense layer applies ReLU. The second passes its sums on unclipped to the gate
  // step.
  blas::DenseLayer(gemm, batch, channels, se, pooled.data(), w1.data(), b1.data(), true,
                   hidden.data());
  blas::DenseLayer(gemm, batch, se, 2 * channels, hidden.data(), w2.data(), b2.data(), false,
                   gate.data());
  // Here channels comes before the batch, the reverse of the pooling call above. Both are
  // integers, so a swap would compile.
  blas::ApplySeGate(channels, batch, padded_input.data(), padded_skip.data(), gate.data(),
                    padded_out.data());
  const std::vector<float> expected =
      blas::FromLayout(blas::Layout::kPadded, batch, channels, padded_out);

  // The order is fixed: weights then biases of the first layer, then those of the second.
  const std::vector<cl::Buffer> weights = {bench.Upload(w1), bench.Upload(b1), bench.Upload(w2),
                                           bench.Upload(b2)};
  // This buffer is both input and output: it starts as the skip planes, and the gated result that
  // is read back below replaces them.
  cl::Buffer residual = bench.Upload(skip);
  // It has room for two values per channel and position, 96 floats, where the averages alone take
  // 48.
  cl::Buffer pool = bench.Upload(std::vector<float>(2 * batch * channels));
  bench.buffers().SqueezeExcitation(channels, se, bench.Upload(input), pool,
                                    bench.Upload(std::vector<float>(batch * se)), weights, residual,
                                    batch);
  ExpectNear(bench.Read(residual, expected.size()), expected, 1e-5f, "se");
}

// The policy gather: every mapped output written once from its input,
// entries of -1 and positions past N write nothing.
TEST(OpenCLKernelsTest, PolicyMapGathersMappedOutputsOnly) {
  // Each position is 80 * 64 = 5120 floats apart in the input, but the map covers only the first
  // 73 * 64 = 4672, so stride and map length must be kept separate.
  const int planes = 80, used = 73 * 64, outputs = 1858, batch = 2;
  KernelBench bench(SharedContext());
  std::mt19937 rng(5);
  std::vector<int16_t> map(used, -1);
  std::vector<int> slots(used);
  std::iota(slots.begin(), slots.end(), 0);
  std::shuffle(slots.begin(), slots.end(), rng);
  // The shuffled slots are distinct, so no output has two sources. Outputs 0 to 1849 are mapped
  // and the last 8 are left out, so they must keep the sentinel.
  for (int k = 0; k < outputs - 8; ++k) map[slots[k]] = static_cast<int16_t>(k);
  // Input and output hold one position more than the batch. A kernel that ran on into it would
  // overwrite sentinels there.
  const std::vector<float> input = RandomFloats(rng, (batch + 1) * planes * 64);
  const float sentinel = -777.0f;
  std::vector<float> expected((batch + 1) * outputs, sentinel);
  for (int n = 0; n < batch; ++n) {
    for (int i = 0; i < used; ++i) {
      // For n = 1 and i = 10 the value is read from 5120 + 10 and goes to 1858 + map[10].
      if (map[i] >= 0) expected[n * outputs + map[i]] = input[n * planes * 64 + i];
    }
  }
  cl::Buffer out = bench.Upload(std::vector<float>(expected.size(), sentinel));
  bench.buffers().PolicyMap(batch, bench.Upload(input), out, bench.UploadIndices(map), planes * 64,
                            used, outputs);
  // The gather only copies floats, so the comparison can be exact. It covers the unmapped outputs
  // and the extra position too.
  EXPECT_EQ(bench.Read(out, expected.size()), expected);
}

}  // namespace
}  // namespace vantal::opencl
