// Layer behaviour the networks rely on beyond the numbers (which the
// network tests check against the CPU backend).

#include "neural/cuda/layers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/test_util.h"
#include "neural/convolution_policy_map.h"
#include "standin_fixture.h"

namespace vantal::cudnn_backend {
namespace {

using LayersTest = StandinTest;

// A first layer that only gives the others their input shape.
template <class T>
class ShapeLayer : public BaseLayer<T> {
 public:
  ShapeLayer(int c, int h, int w, bool nhwc) : BaseLayer<T>(c, h, w, nullptr, nhwc) {}
  void Eval(int, T*, const T*, const T*, void*, size_t, cudnnContext*, cublasHandle_t) override {}
};

// The four flag sets the output transforms exist for; any other fails at
// its first Eval, not when the layer is built.
TEST_F(LayersTest, WinogradFlagSetsWithoutAKernelFailAtEval) {
  struct Case {
    bool relu, bias, skip, se;
    bool runs;
  } cases[] = {{true, true, true, true, true},      {true, true, true, false, true},
               {true, true, false, false, true},    {false, true, false, false, true},
               {true, true, false, true, false},    {true, false, true, true, false},
               {false, false, false, false, false}, {false, true, true, false, false}};
  ShapeLayer<float> input(4, 8, 8, false);
  DeviceArray<float> in(64 * 4), out(64 * 4), skip(64 * 4), scratch(1 << 16);
  ReportCUDAErrors(cudaMemset(in.get(), 0, in.bytes()));
  ReportCUDAErrors(cudaMemset(skip.get(), 0, skip.bytes()));
  CublasHandle cublas;
  const std::vector<float> filters(4 * 4 * 9, 0.1f), biases(4, 0.0f), w1(2 * 4, 0.1f), b1(2, 0.0f),
      w2(8 * 2, 0.1f), b2(8, 0.0f);
  for (const Case& c : cases) {
    FusedWinogradConvSELayer<float> layer(&input, {.channels = 4,
                                                   .input_channels = 4,
                                                   .relu = c.relu,
                                                   .bias = c.bias,
                                                   .skip_add = c.skip,
                                                   .se = c.se,
                                                   .se_k = 2});
    layer.LoadWeights(filters.data(), biases.data(), scratch.get());
    if (c.se) layer.LoadSEWeights(w1.data(), b1.data(), w2.data(), b2.data(), scratch.get());
    const std::string error = ErrorOf([&] {
      layer.Eval(1, out.get(), in.get(), skip.get(), scratch.get(), scratch.bytes(), nullptr,
                 cublas.get());
    });
    EXPECT_EQ(error, c.runs ? kNoException : "unsupported network type!")
        << c.relu << c.bias << c.skip << c.se;
  }
}

TEST_F(LayersTest, ShapesTheKernelsCannotRunAreRefusedWhenBuilt) {
  ShapeLayer<float> wide(1025, 8, 8, false), narrow(72, 8, 8, false), normal(16, 8, 8, false);
  EXPECT_THROW(FusedWinogradConvSELayer<float>(
                   &normal, {.channels = 1025, .input_channels = 16, .relu = true, .bias = true}),
               Exception);
  EXPECT_THROW(FusedWinogradConvSELayer<float>(
                   &wide, {.channels = 16, .input_channels = 1025, .relu = true, .bias = true}),
               Exception);
  EXPECT_THROW(ResidualBlock<float>(
                   &normal, {.channels = 16, .se = true, .se_k = 17, .first = true, .last = true}),
               Exception);
  EXPECT_EQ(ErrorOf([&] { PolicyMapLayer<float>(&narrow, 1858, 1, 1, 73 * 64); }),
            "The policy map needs 73 policy channels; the network has 72.");
  EXPECT_EQ(cuda_standin::LiveAllocations(), 0u);
}

// N, H, W, C input: the map is re-laid out channel-innermost, the padding
// channels of every square are -1, and every policy index stays once.
TEST_F(LayersTest, PolicyMapInNhwcIsRelaidOut) {
  ShapeLayer<__half> head(80, 8, 8, true);
  PolicyMapLayer<__half> map(&head, 1858, 1, 1, 73 * 64);
  map.LoadWeights(ConvolutionPolicyMap.data());
  EXPECT_EQ(map.used_size(), 80 * 64);
  // Reading the layer's table back through a gather of an identity input.
  const int values = 80 * 64;
  std::vector<__half> identity(values);
  for (int i = 0; i < values; ++i) identity[i] = __float2half(static_cast<float>(i % 2048));
  DeviceArray<__half> in(values), out(1858);
  ReportCUDAErrors(cudaMemcpy(in.get(), identity.data(), values * 2, cudaMemcpyHostToDevice));
  ReportCUDAErrors(cudaMemset(out.get(), 0xFF, out.bytes()));
  map.Eval(1, out.get(), in.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::vector<__half> got(1858);
  ReportCUDAErrors(cudaMemcpy(got.data(), out.get(), 1858 * 2, cudaMemcpyDeviceToHost));
  // Policy index k comes from plane p, square s: NHWC value s * 80 + p.
  for (int j = 0; j < 73 * 64; ++j) {
    const int k = ConvolutionPolicyMap[j];
    if (k < 0) continue;
    const int p = j / 64, s = j % 64;
    ASSERT_EQ(__half2float(got[k]), static_cast<float>((s * 80 + p) % 2048)) << k;
  }
}

TEST(TransposedTest, RowsBecomeColumns) {
  const std::vector<float> m = {1, 2, 3, 4, 5, 6};  // 2 x 3
  EXPECT_EQ(Transposed(m.data(), 2, 3), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(Transposed(m.data(), 1, 6), m);
  EXPECT_EQ(Transposed(m.data(), 6, 1), m);
}

}  // namespace
}  // namespace vantal::cudnn_backend
