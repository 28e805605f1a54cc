// The cuDNN network's own layers against host formulas: which library call
// each ConvLayer flag set makes (the stand-in refuses what cuDNN refuses),
// the softmax, and the SE unit on both of its paths.

#include "neural/cuda/cudnn_layers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <type_traits>
#include <vector>

#include "common/fixture_network.h"
#include "cuda/standin_fixture.h"
#include "neural/cuda/cudnn_common.h"
#include "neural/cuda/kernel_bodies.h"

namespace vantal::cudnn_backend {
namespace {

using CudnnLayersTest = StandinTest;

// Computes nothing: it only carries a shape and a layout, so that the layer under test has an
// input layer to be built on. The tests call the tested layer's Eval directly with tensors they
// fill themselves, so the empty Eval here is never run by them.
template <class T>
class ShapeLayer : public BaseLayer<T> {
 public:
  ShapeLayer(int c, int h, int w, bool nhwc) : BaseLayer<T>(c, h, w, nullptr, nhwc) {}
  void Eval(int, T*, const T*, const T*, void*, size_t, cudnnContext*, cublasHandle_t) override {}
};

// The seed fixes the values, so a failure repeats. Within one case each tensor gets its own seed;
// with a shared seed, two tensors mixed up could still give the expected result.
std::vector<float> Random(size_t count, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  return testing::RandomFloats(rng, count, scale);
}

// Element (n, c, s) of a board tensor in either layout.
size_t Index(bool nhwc, int C, int n, int c, int s) {
  // With C = 5, element n = 1, c = 2, s = 10 sits at (64 + 10) * 5 + 2 = 372 in NHWC and at (5 +
  // 2) * 64 + 10 = 458 in NCHW.
  return nhwc ? (static_cast<size_t>(n) * 64 + s) * C + c
              : (static_cast<size_t>(n) * C + c) * 64 + s;
}

// Host N, C, H, W values as a device tensor of T in the given layout.
template <class T>
DeviceArray<T> Upload(const std::vector<float>& nchw, int N, int C, bool nhwc) {
  // Sized by the input while the loops write N * C * 64 elements, so the caller must pass exactly
  // that many values.
  std::vector<T> laid(nchw.size());
  for (int n = 0; n < N; ++n) {
    for (int c = 0; c < C; ++c) {
      for (int s = 0; s < 64; ++s) {
        laid[Index(nhwc, C, n, c, s)] =
            FromFloat<T>(nchw[(static_cast<size_t>(n) * C + c) * 64 + s]);
      }
    }
  }
  DeviceArray<T> device(laid.size());
  ReportCUDAErrors(cudaMemcpy(device.get(), laid.data(), device.bytes(), cudaMemcpyHostToDevice));
  return device;
}

// A device tensor back as host N, C, H, W floats.
template <class T>
std::vector<float> Download(const DeviceArray<T>& device, int N, int C, bool nhwc) {
  // The length comes from the device array, so that must hold exactly N * C * 64 elements for the
  // loops below to stay in range.
  std::vector<T> laid(device.size());
  ReportCUDAErrors(cudaMemcpy(laid.data(), device.get(), device.bytes(), cudaMemcpyDeviceToHost));
  std::vector<float> nchw(laid.size());
  for (int n = 0; n < N; ++n) {
    for (int c = 0; c < C; ++c) {
      for (int s = 0; s < 64; ++s) {
        nchw[(static_cast<size_t>(n) * C + c) * 64 + s] = ToFloat(laid[Index(nhwc, C, n, c, s)]);
      }
    }
  }
  return nchw;
}

// One row: the layer's flags and the calls a single Eval must then make. C and Cin differ in every
// row, so that swapped dimensions can't go unnoticed.
struct ConvCase {
  bool half, nhwc;
  int C, Cin, filter_size;
  bool relu, bias, residual;
  // Library calls made: plain convolution, fused call, our bias kernel.
  int plain, fused, bias_kernel;
};

// In each row exactly one of the plain and fused calls is expected, and the bias kernel only
// follows a plain call. Layout matters as well as flags: half with a bias alone is fused in NHWC,
// but in NCHW it needs the plain call and the kernel.
const ConvCase kConvCases[] = {
    {false, false, 8, 5, 3, true, true, false, 0, 1, 0},
    // Winograd non-fused takes no identity activation: the bias is ours.
    {false, false, 40, 8, 3, false, true, false, 1, 0, 1},
    {false, false, 40, 8, 3, true, true, true, 0, 1, 0},
    {false, false, 40, 8, 1, true, true, false, 0, 1, 0},
    {false, false, 8, 5, 3, false, false, false, 1, 0, 0},
    // A residual alone still takes the fused call, with zero biases.
    {false, false, 8, 5, 3, false, false, true, 0, 1, 0},
    {true, true, 40, 8, 3, false, true, false, 0, 1, 0},
    {true, true, 40, 8, 3, true, true, true, 0, 1, 0},
    {true, false, 40, 8, 3, false, true, false, 1, 0, 1},
    {true, true, 8, 40, 1, true, true, false, 0, 1, 0},
};

// T must agree with c.half, which here only picks the label and the tolerance; the caller matches
// the two.
template <class T>
void RunConvCase(const ConvCase& c) {
  constexpr int N = 2;
  const std::string where = std::string(c.half ? "half" : "float") + (c.nhwc ? " NHWC" : " NCHW") +
                            " C=" + std::to_string(c.C) + " " + std::to_string(c.filter_size) +
                            "x" + std::to_string(c.filter_size) + (c.relu ? " relu" : "") +
                            (c.bias ? " bias" : "") + (c.residual ? " residual" : "");
  const int taps = c.filter_size * c.filter_size;
  const std::vector<float> input = Random(N * c.Cin * 64, 1);
  const std::vector<float> filters = Random(static_cast<size_t>(c.C) * c.Cin * taps, 2, 0.5f);
  const std::vector<float> biases = Random(c.C, 3);
  const std::vector<float> residual = Random(N * c.C * 64, 4);

  // Locals die in reverse order, so this handle outlives the layer and the tensors that are used
  // with it.
  CudnnHandle cudnn;
  ShapeLayer<T> shape(c.Cin, 8, 8, c.nhwc);
  ConvLayer<T> layer(&shape, {.channels = c.C,
                              .filter_size = c.filter_size,
                              .input_channels = c.Cin,
                              .relu = c.relu,
                              .bias = c.bias});
  // Serves both the weight upload and Eval. LoadWeights is given no size, so the buffer has to be
  // large enough from the start: the biggest float filter set here, 40 * 8 * 9 values, takes 11520
  // bytes of these 4 MiB.
  DeviceArray<char> scratch(size_t{4} << 20);
  layer.LoadWeights(filters.data(), c.bias ? biases.data() : nullptr, scratch.get());
  DeviceArray<T> in = Upload<T>(input, N, c.Cin, c.nhwc);
  DeviceArray<T> out = Upload<T>(residual, N, c.C, c.nhwc);  // the residual sits in the output

  // Counts run on since the fixture's Reset, over all rows of the table, so each row compares
  // differences around its own Eval.
  const int plain = cuda_standin::CallCount("cudnnConvolutionForward");
  const int fused = cuda_standin::CallCount("cudnnConvolutionBiasActivationForward");
  const int bias_kernel = cuda_standin::CallCount("addBias_NCHW");
  // With a residual the same buffer is both addend and destination. Without one it still holds
  // those random values, so a layer that adds to its output instead of overwriting it fails the
  // comparison below.
  layer.Eval(N, out.get(), in.get(), c.residual ? out.get() : nullptr, scratch.get(),
             scratch.bytes(), cudnn.get(), nullptr);
  EXPECT_EQ(cuda_standin::CallCount("cudnnConvolutionForward") - plain, c.plain) << where;
  EXPECT_EQ(cuda_standin::CallCount("cudnnConvolutionBiasActivationForward") - fused, c.fused)
      << where;
  EXPECT_EQ(cuda_standin::CallCount("addBias_NCHW") - bias_kernel, c.bias_kernel) << where;

  const std::vector<float> got = Download(out, N, c.C, c.nhwc);
  // 1 for a 3x3 filter and 0 for 1x1, which keeps the output at 8x8.
  const int pad = c.filter_size / 2;
  const double tolerance = c.half ? 2e-2 : 1e-5;
  for (int n = 0; n < N; ++n) {
    for (int k = 0; k < c.C; ++k) {
      for (int s = 0; s < 64; ++s) {
        double sum = c.bias ? biases[k] : 0.0;
        for (int ch = 0; ch < c.Cin; ++ch) {
          for (int r = 0; r < c.filter_size; ++r) {
            for (int q = 0; q < c.filter_size; ++q) {
              // Squares off the board count as zero. For s = 10 (row 1, column 2) and a 3x3
              // filter, r = q = 0 reads row 0, column 1; for s = 0 the same tap falls at row -1
              // and is skipped.
              const int y = s / 8 + r - pad, x = s % 8 + q - pad;
              if (y < 0 || y > 7 || x < 0 || x > 7) continue;
              sum += input[(n * c.Cin + ch) * 64 + y * 8 + x] *
                     filters[((static_cast<size_t>(k) * c.Cin + ch) * c.filter_size + r) *
                                 c.filter_size +
                             q];
            }
          }
        }
        if (c.residual) sum += residual[(n * c.C + k) * 64 + s];
        // The activation comes after the residual: a sum of -0.3 with a residual of 0.5 gives 0.2,
        // where clamping first would give 0.5.
        if (c.relu) sum = std::max(sum, 0.0);
        // The bound is absolute near zero and relative for large sums: in float, an expected 3
        // allows 4e-5. A failed ASSERT leaves only this function, so the remaining rows still run.
        ASSERT_NEAR(got[(n * c.C + k) * 64 + s], sum, tolerance * (1 + std::abs(sum)))
            << where << " position " << n << " channel " << k << " square " << s;
      }
    }
  }
}

TEST_F(CudnnLayersTest, ConvLayerCallsAndResults) {
  for (const ConvCase& c : kConvCases) {
    if (c.half) {
      RunConvCase<__half>(c);
    } else {
      RunConvCase<float>(c);
    }
  }
}

template <class T>
void RunSoftmax(int C, float scale) {
  constexpr int N = 3;
  std::vector<float> logits = Random(N * C, 7, scale);
  // As the layer sees them.
  for (float& v : logits) v = ToFloat(FromFloat<T>(v));
  // With a height and width of 1 both layouts order the values alike, so position n simply starts
  // at n * C and no reordering is needed.
  ShapeLayer<T> shape(C, 1, 1, false);
  SoftMaxLayer<T> softmax(&shape);
  std::vector<T> host(logits.size());
  for (size_t i = 0; i < host.size(); ++i) host[i] = FromFloat<T>(logits[i]);
  DeviceArray<T> in(host.size()), out(host.size());
  ReportCUDAErrors(cudaMemcpy(in.get(), host.data(), in.bytes(), cudaMemcpyHostToDevice));
  CudnnHandle cudnn;
  softmax.Eval(N, out.get(), in.get(), nullptr, nullptr, 0, cudnn.get(), nullptr);
  ReportCUDAErrors(cudaMemcpy(host.data(), out.get(), out.bytes(), cudaMemcpyDeviceToHost));
  const double tolerance = std::is_same_v<T, float> ? 1e-6 : 1e-3;
  for (int n = 0; n < N; ++n) {
    double largest = -1e30, total = 0, sum = 0;
    for (int c = 0; c < C; ++c) largest = std::max<double>(largest, logits[n * C + c]);
    // Subtracting the largest logit cancels out in the quotient but keeps every exponent at or
    // below zero, so nothing overflows. Logits 60 and 58 become 1 and 0.135, a total of 1.135, and
    // the results 0.881 and 0.119.
    for (int c = 0; c < C; ++c) total += std::exp(logits[n * C + c] - largest);
    for (int c = 0; c < C; ++c) {
      const double expected = std::exp(logits[n * C + c] - largest) / total;
      const double value = ToFloat(host[n * C + c]);
      ASSERT_NEAR(value, expected, tolerance) << C << " position " << n << " value " << c;
      sum += value;
    }
    // Each of the C values may be off by the tolerance, so their sum may be off by C times as
    // much: about 1.9e-3 for 1858 floats.
    EXPECT_NEAR(sum, 1.0, C * tolerance) << C;
  }
}

// One softmax over each position's values, large logits included.
TEST_F(CudnnLayersTest, SoftmaxPerPosition) {
  RunSoftmax<float>(1858, 60.0f);
  RunSoftmax<__half>(3, 8.0f);
}

// C is the number of channels and K the width of the hidden layer; fused_kernel says whether Eval
// must launch the single kernel, once, or not at all.
struct SeCase {
  bool half, nhwc;
  int C, K;
  bool fused_kernel;
};

template <class T>
void RunSeCase(const SeCase& c) {
  constexpr int N = 3;
  const std::string where = std::string(c.half ? "half" : "float") + (c.nhwc ? " NHWC" : " NCHW") +
                            " C=" + std::to_string(c.C) + " K=" + std::to_string(c.K);
  const std::vector<float> input = Random(N * c.C * 64, 11);
  const std::vector<float> skip = Random(N * c.C * 64, 12);
  const std::vector<float> w1 = Random(c.K * c.C, 13, 0.5f), b1 = Random(c.K, 14);
  const std::vector<float> w2 = Random(2 * c.C * c.K, 15, 0.5f), b2 = Random(2 * c.C, 16);
  // A per-channel bias that the input still lacks: the unit has to add it itself, both before
  // averaging and before scaling.
  const std::vector<float> prev = Random(c.C, 17);
  ShapeLayer<T> shape(c.C, 8, 8, c.nhwc);
  SELayer<T> se(&shape, c.K);
  DeviceArray<char> scratch(size_t{1} << 20);
  se.LoadWeights(w1.data(), b1.data(), w2.data(), b2.data(), prev.data(), scratch.get());
  DeviceArray<T> in = Upload<T>(input, N, c.C, c.nhwc);
  DeviceArray<T> out = Upload<T>(skip, N, c.C, c.nhwc);
  CublasHandle cublas;
  const int fused_calls = cuda_standin::CallCount("SE_Layer_NHWC");
  // The skip values sit in the output buffer, which is passed as both addend and destination. This
  // layer gets a cuBLAS handle and no cuDNN one.
  se.Eval(N, out.get(), in.get(), out.get(), scratch.get(), scratch.bytes(), nullptr, cublas.get());
  EXPECT_EQ(cuda_standin::CallCount("SE_Layer_NHWC") - fused_calls, c.fused_kernel ? 1 : 0)
      << where;

  const std::vector<float> got = Download(out, N, c.C, c.nhwc);
  const double tolerance = c.half ? 2e-2 : 1e-5;
  for (int n = 0; n < N; ++n) {
    std::vector<double> mean(c.C, 0.0), hidden(c.K, 0.0);
    for (int ch = 0; ch < c.C; ++ch) {
      for (int s = 0; s < 64; ++s) mean[ch] += input[(n * c.C + ch) * 64 + s] + prev[ch];
      mean[ch] /= 64;
    }
    for (int k = 0; k < c.K; ++k) {
      hidden[k] = b1[k];
      for (int ch = 0; ch < c.C; ++ch) hidden[k] += w1[k * c.C + ch] * mean[ch];
      hidden[k] = std::max(hidden[k], 0.0);
    }
    for (int ch = 0; ch < c.C; ++ch) {
      // The second layer has 2 * C outputs: the first C become the scales, the last C the offsets.
      // With C = 24 and K = 6, channel 2 takes its weights from w2[12] on for the scale and from
      // w2[156] on for the offset.
      double z = b2[ch], beta = b2[c.C + ch];
      for (int k = 0; k < c.K; ++k) {
        z += w2[ch * c.K + k] * hidden[k];
        beta += w2[(c.C + ch) * c.K + k] * hidden[k];
      }
      const double sigma = 1 / (1 + std::exp(-z));
      for (int s = 0; s < 64; ++s) {
        const size_t i = (n * c.C + ch) * 64 + s;
        // Only the scale goes through the sigmoid; the offset is added as it is, and the clamp
        // comes last, after the skip values.
        const double expected = std::max(0.0, sigma * (input[i] + prev[ch]) + skip[i] + beta);
        ASSERT_NEAR(got[i], expected, tolerance * (1 + std::abs(expected)))
            << where << " position " << n << " channel " << ch << " square " << s;
      }
    }
  }
}

// Half N, H, W, C runs the fused kernel where it has an instance and the
// four steps elsewhere, a width of 16 over 128 channels (which the kernel's
// launcher refuses) included.
TEST_F(CudnnLayersTest, SeUnitOnBothPaths) {
  // Rows two to four each change one field of the first, the channels, the width or the layout,
  // and each change alone rules out the fused kernel. The last row covers float.
  const SeCase cases[] = {{true, true, 64, 16, true},
                          {true, true, 128, 16, false},
                          {true, true, 64, 8, false},
                          {true, false, 64, 16, false},
                          {false, false, 24, 6, false}};
  for (const SeCase& c : cases) {
    if (c.half) {
      RunSeCase<__half>(c);
    } else {
      RunSeCase<float>(c);
    }
  }
}

}  // namespace
}  // namespace vantal::cudnn_backend
