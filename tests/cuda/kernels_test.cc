// The kernel launchers (their host emulation, over the per-thread bodies the
// device kernels share) against naive formulas.

#include "neural/cuda/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/fixture_network.h"
#include "common/reference_forward.h"
#include "common/test_util.h"
#include "neural/convolution_policy_map.h"
#include "neural/cuda/cublas_gemm.h"
#include "neural/cuda/cuda_common.h"
#include "neural/cuda/kernel_bodies.h"
#include "standin_fixture.h"

namespace vantal::cudnn_backend {
namespace {

using KernelsTest = StandinTest;

// A device array filled from and read back to host vectors.
template <class T>
class Device {
 public:
  explicit Device(size_t count) : array_(count) {}
  explicit Device(const std::vector<float>& values) : array_(values.size()) { Set(values); }
  // Converts on the host first, so a single byte copy serves both precisions. Nothing here
  // compares sizes: the caller passes no more values than the array was created with.
  void Set(const std::vector<float>& values) {
    std::vector<T> converted;
    for (float v : values) converted.push_back(FromFloat<T>(v));
    ReportCUDAErrors(cudaMemcpy(array_.get(), converted.data(), converted.size() * sizeof(T),
                                cudaMemcpyHostToDevice));
  }
  // Reads back the whole array, so the result's length is the element count given at construction,
  // which ExpectNear then compares with the length of the expected values.
  std::vector<float> Get() const {
    std::vector<T> raw(array_.size());
    ReportCUDAErrors(
        cudaMemcpy(raw.data(), array_.get(), raw.size() * sizeof(T), cudaMemcpyDeviceToHost));
    std::vector<float> out;
    for (T v : raw) out.push_back(ToFloat(v));
    return out;
  }
  T* get() const { return array_.get(); }

 private:
  DeviceArray<T> array_;
};

// A fresh generator per call makes the result depend on the arguments alone. Tests give each array
// its own seed so that inputs, weights and biases are not copies of one another.
std::vector<float> Random(size_t count, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  return testing::RandomFloats(rng, count, scale);
}

// Rounded to half and back, so that half kernels and the formula start from
// the same numbers.
std::vector<float> Halved(std::vector<float> v) {
  for (float& x : v) x = __half2float(__float2half(x));
  return v;
}

// Half has 11 significant bits, a relative step of about 1e-3, so its bound has to be far wider
// than the float one to leave room for rounding that builds up over sums.
template <class T>
double Tolerance() {
  return std::is_same_v<T, float> ? 1e-5 : 2e-2;
}

// The allowed error is tolerance * (scale + |want|). With scale 0 it is purely relative, so an
// expected 0 must come out as exactly 0; scale 1 adds an absolute floor for sums whose terms
// cancel. For float, scale 1 and want 3 the bound is 4e-5. A NaN on either side fails the
// comparison.
template <class T>
void ExpectNear(const std::vector<float>& got, const std::vector<double>& want, double scale,
                const std::string& where, double tolerance = Tolerance<T>()) {
  // The loop indexes want by got's length, so the sizes must agree first. A failed ASSERT returns
  // from this helper alone; the calling test carries on with its next step.
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tolerance * (scale + std::abs(want[i]))) << where << " " << i;
  }
}

// F(4x4, 3x3) transforms in half precision: values up to 25 times the
// input's pass through half arithmetic.
template <class T>
double WinogradTolerance() {
  return std::is_same_v<T, float> ? 1e-5 : 5e-2;
}

// The masks cover an empty plane, a full one, the lowest and highest bits alone, the four corner
// bits (0, 7, 56 and 63) and mixed patterns. All the values are exact in half, so both precisions
// share one expected vector.
template <class T>
void CheckExpansion() {
  const std::vector<uint64_t> masks = {
      0, ~0ull, 1, 1ull << 63, 0x8100000000000081ull, 0x0123456789abcdefull, 42, 7};
  const std::vector<float> values = {1, 0.5f, 2, -3, 0.25f, 1, 0.75f, 9};
  const int n = static_cast<int>(masks.size());
  // Mapped pinned memory is filled through host() and read by the kernel through device(), so no
  // explicit copy comes between the two.
  PinnedArray<uint64_t> m(n, cudaHostAllocMapped);
  PinnedArray<float> v(n, cudaHostAllocMapped);
  std::copy(masks.begin(), masks.end(), m.host());
  std::copy(values.begin(), values.end(), v.host());
  std::vector<double> want;
  for (int p = 0; p < n; ++p) {
    // Bit s of mask p decides element p * 64 + s. Mask 42 is plane 6 with bits 1, 3 and 5 set, so
    // elements 385, 387 and 389 become 0.75 and the rest of that plane stays 0.
    for (int s = 0; s < 64; ++s) want.push_back(((masks[p] >> s) & 1) ? values[p] : 0.0);
  }
  Device<T> out(64 * n);
  // The two kernels take different output pointer types, so the branch for the other type must be
  // discarded at compile time; a plain if would not compile.
  if constexpr (std::is_same_v<T, float>) {
    expandPlanes_Fp32_NCHW(out.get(), m.device(), v.device(), n);
  } else {
    expandPlanes_Fp16_NCHW(out.get(), m.device(), v.device(), n);
  }
  ExpectNear<T>(out.Get(), want, 0, "expansion");
}

TEST_F(KernelsTest, PlaneExpansion) {
  CheckExpansion<float>();
  CheckExpansion<__half>();
  // N, H, W, C: one position, a single set bit s in plane p lands at
  // s * 112 + p.
  PinnedArray<uint64_t> masks(112, cudaHostAllocMapped);
  PinnedArray<float> values(112, cudaHostAllocMapped);
  // The empty planes still carry the value 1, so a kernel that ignored a mask would leave visible
  // ones instead of zeros.
  for (int p = 0; p < 112; ++p) masks.host()[p] = 0, values.host()[p] = 1;
  masks.host()[5] = 1ull << 37;
  values.host()[5] = 0.5f;
  Device<__half> out(112 * 64);
  expandPlanes_Fp16_NHWC(out.get(), masks.device(), values.device(), 112);
  const std::vector<float> got = out.Get();
  // The single nonzero element is expected at 37 * 112 + 5 = 4149. Both 0.5 and 0 are exact in
  // half, so equality is tested without a tolerance.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i == 37 * 112 + 5 ? 0.5f : 0.0f) << i;
}

TEST_F(KernelsTest, NchwToNhwcPadsWithZeros) {
  // The output has both more positions and more channels than the input, so both kinds of padding
  // occur: 24 values are copied and the other 36 of the 60 must be zero.
  const int nin = 2, cin = 3, nout = 3, cout = 5, h = 2, w = 2;
  const std::vector<float> in = Random(nin * cin * h * w, 1);
  Device<float> input(in);
  Device<__half> out(nout * cout * h * w);
  fp32NCHWtofp16NHWC(out.get(), input.get(), nin, cin, nout, cout, h, w);
  const std::vector<float> got = out.Get();
  for (int n = 0; n < nout; ++n) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < cout; ++c) {
          // The range test comes first so that in is not indexed past its end for padded positions
          // or channels. Sending the input through half gives the same rounding as the kernel's
          // conversion, which allows an exact comparison.
          const float want = (n < nin && c < cin)
                                 ? __half2float(__float2half(in[((n * cin + c) * h + y) * w + x]))
                                 : 0.0f;
          ASSERT_EQ(got[((n * h + y) * w + x) * cout + c], want);
        }
      }
    }
  }
}

TEST_F(KernelsTest, AddVectorsAndBias) {
  // with_a and with_b turn into null pointers in the calls below; a null operand counts as zero in
  // the sum.
  struct Case {
    bool with_a, with_b, relu, tanh, sigmoid;
  } cases[] = {{true, true, false, false, false},
               {true, true, true, true, false},
               {false, true, false, false, false},
               {true, false, true, false, true},
               {true, true, false, false, true}};
  const int size = 40, bsize = 8;
  // Both operands are rounded to half up front, because the float and the half run are compared
  // with the same expected values.
  const std::vector<float> a = Halved(Random(size, 2)), b = Halved(Random(bsize, 3));
  for (const Case& c : cases) {
    Device<float> da(a), db(b), out(size);
    addVectors<float>(out.get(), c.with_a ? da.get() : nullptr, c.with_b ? db.get() : nullptr, size,
                      size, bsize, c.relu, c.tanh, c.sigmoid);
    std::vector<double> want;
    for (int t = 0; t < size; ++t) {
      // The shorter operand repeats: with bsize 8, element 13 takes b[5]. The order matters too:
      // the sum comes first, then ReLU, and then tanh or sigmoid on the clipped value.
      double x = (c.with_a ? a[t] : 0.0) + (c.with_b ? b[t % bsize] : 0.0);
      if (c.relu && x < 0) x = 0;
      if (c.tanh) x = std::tanh(x);
      if (c.sigmoid) x = 1 / (1 + std::exp(-x));
      want.push_back(x);
    }
    ExpectNear<float>(out.Get(), want, 0, "addVectors");
    Device<__half> ha(a), hb(b), hout(size);
    addVectors<__half>(hout.get(), c.with_a ? ha.get() : nullptr, c.with_b ? hb.get() : nullptr,
                       size, size, bsize, c.relu, c.tanh, c.sigmoid);
    ExpectNear<__half>(hout.Get(), want, 0, "addVectors half");
  }
  // Bias per channel over N x C x H x W, in place, with and without ReLU.
  const int N = 2, C = 3, HW = 64;
  const std::vector<float> x = Random(N * C * HW, 4), bias = Random(C, 5);
  for (bool relu : {false, true}) {
    Device<float> data(x), db(bias);
    addBias_NCHW<float>(data.get(), data.get(), db.get(), N, C, 8, 8, relu);
    std::vector<double> want;
    for (int t = 0; t < N * C * HW; ++t) {
      // t / HW is the plane number across the whole batch, and the remainder by C turns it into a
      // channel. For t = 200 it is plane 3, which is channel 0 of the second position.
      const double v = x[t] + bias[(t / HW) % C];
      want.push_back(relu && v < 0 ? 0 : v);
    }
    ExpectNear<float>(data.Get(), want, 0, "addBias");
  }
  // Zero elements make a launch of 0 blocks, which a GPU refuses.
  Device<float> one(1);
  // rfind with start 0 can match only at the beginning, so this is a prefix test; the text after
  // the parenthesis is left open.
  EXPECT_EQ(ErrorOf([&] {
              addBias_NCHW<float>(one.get(), one.get(), one.get(), 0, 1, 8, 8, false);
            }).rfind("CUDA error: invalid configuration argument (", 0),
            0u);
}

template <class T>
void CheckPoolAndScale(bool nhwc) {
  const int N = 3, C = 5;
  const std::vector<float> in = Halved(Random(N * C * 64, 6)), skip = Halved(Random(N * C * 64, 7));
  const std::vector<float> prev = Halved(Random(C, 8)), scale_bias = Halved(Random(2 * N * C, 9));
  // One index function for both layouts lets the formulas below stay the same. For n = 1, c = 2, s
  // = 10 it gives 372 channel-innermost and 458 plane by plane.
  auto index = [&](int n, int c, int s) {
    return nhwc ? (n * 64 + s) * C + c : (n * C + c) * 64 + s;
  };
  std::vector<double> means;
  for (int n = 0; n < N; ++n) {
    for (int c = 0; c < C; ++c) {
      double sum = 0;
      for (int s = 0; s < 64; ++s) sum += in[index(n, c, s)];
      // The bias is added once to the mean, which equals averaging the 64 values after adding it
      // to each.
      means.push_back(sum / 64 + prev[c]);
    }
  }
  Device<T> input(in), bias(prev), pooled(N * C);
  globalAvgPool<T>(N, C, pooled.get(), input.get(), bias.get(), nhwc);
  ExpectNear<T>(pooled.Get(), means, 1, "pool");

  // out starts as the skip connection: globalScale reads it as an operand and overwrites it with
  // the result, so it must be filled before the call.
  Device<T> out(skip), sb(scale_bias);
  globalScale<T>(N, C, out.get(), input.get(), sb.get(), bias.get(), nhwc);
  std::vector<double> want(N * C * 64);
  for (int n = 0; n < N; ++n) {
    for (int c = 0; c < C; ++c) {
      // Each position has 2 * C values in scale_bias: the first C pass through a sigmoid and
      // multiply, the next C are added. With C = 5, channel 2 of position 1 uses entries 12 and
      // 17.
      const double s = 1 / (1 + std::exp(-scale_bias[2 * C * n + c]));
      for (int q = 0; q < 64; ++q) {
        const int i = index(n, c, q);
        // The input's own bias goes in before the multiplication, while skip and the additive term
        // go in after it; ReLU is applied last, to the whole sum.
        want[i] = std::max(0.0, (in[i] + prev[c]) * s + skip[i] + scale_bias[2 * C * n + C + c]);
      }
    }
  }
  ExpectNear<T>(out.Get(), want, 1, "scale");
}

TEST_F(KernelsTest, SqueezeExcitationPoolingAndScaling) {
  CheckPoolAndScale<float>(false);
  CheckPoolAndScale<__half>(false);
  CheckPoolAndScale<__half>(true);
}

// Every one of the 1858 outputs is written from its plane and square; the
// 7 planes above 73 are never read.
TEST_F(KernelsTest, PolicyMapGathersEveryOutput) {
  const int N = 2, channels = 80;
  const std::vector<float> in = Random(N * channels * 64, 10);
  Device<float> input(in), out(N * 1858);
  DeviceArray<int16_t> indices(73 * 64);
  ReportCUDAErrors(
      cudaMemcpy(indices.get(), ConvolutionPolicyMap.data(), 73 * 64 * 2, cudaMemcpyHostToDevice));
  PolicyMap<float>(N, out.get(), input.get(), indices.get(), channels * 64, 73 * 64, 1858);
  // NaN marks outputs that no table entry names. Since NaN compares near to nothing, a policy
  // index missing from the table would fail the check rather than pass as a zero.
  std::vector<double> want(N * 1858, std::nan(""));
  for (int n = 0; n < N; ++n) {
    for (int j = 0; j < 73 * 64; ++j) {
      // A negative entry means that this plane and square feed no policy output. Positions are
      // channels * 64 = 5120 values apart in the input although the table spans 4672, so the
      // stride must come from the channel count.
      if (ConvolutionPolicyMap[j] >= 0)
        want[n * 1858 + ConvolutionPolicyMap[j]] = in[n * channels * 64 + j];
    }
  }
  ExpectNear<float>(out.Get(), want, 0, "policy map");
}

// filterTransform, InputTransform, the 36 products and an output transform:
// the convolution of the formula, for each output-transform flag set.
template <class T>
void CheckWinograd(int N, int C, int K, int se_k, uint32_t seed) {
  // All operands are rounded to half so that both precisions start from the same numbers. Filters
  // are scaled by 1 / C to keep the sum over C input channels from growing with the width. This
  // function uses seeds seed to seed + 7, and the caller steps by 10, so cases do not share data.
  const std::vector<float> in = Halved(Random(N * C * 64, seed, 1.0f));
  const std::vector<float> filters = Halved(Random(K * C * 9, seed + 1, 1.0f / C));
  const std::vector<float> bias = Halved(Random(K, seed + 2, 0.5f));
  const std::vector<float> skip = Halved(Random(N * K * 64, seed + 3));
  const std::vector<float> w1 = Halved(Random(K * se_k, seed + 4, 0.5f)),
                           b1 = Halved(Random(se_k, seed + 5, 0.5f)),
                           w2 = Halved(Random(se_k * 2 * K, seed + 6, 0.5f)),
                           b2 = Halved(Random(2 * K, seed + 7, 0.5f));
  Device<T> d_in(in), d_filters(filters), d_bias(bias), d_skip(skip);
  Device<T> d_w1(w1), d_b1(b1), d_w2(w2), d_b2(b2);
  // Each 8x8 plane splits into four 4x4 output tiles, and each tile becomes 6x6 = 36 values in the
  // transformed domain, hence 36 * 4 per plane. Filters are transformed once per pair of channels,
  // hence 36 * C * K.
  Device<T> transformed_filters(36 * C * K), transformed_in(36 * 4 * N * C),
      transformed_out(36 * 4 * N * K);
  filterTransform<T>(K, C, transformed_filters.get(), d_filters.get());
  InputTransform<T>(N, C, transformed_in.get(), d_in.get());
  CublasHandle cublas;
  // One product per transformed element: a K x C filter matrix times a C x 4N input matrix gives K
  // x 4N. cuBLAS is column-major, so the leading dimensions are the row counts K, C and K, and the
  // strides are the full matrix sizes.
  GemmStridedBatched<T>(cublas.get(), true, CUBLAS_OP_N, CUBLAS_OP_N, K, 4 * N, C,
                        transformed_filters.get(), K, K * C, transformed_in.get(), C, 4 * N * C,
                        transformed_out.get(), K, 4 * N * K, 36);
  // The reference runs in double on the already rounded inputs, so what remains as a difference is
  // the error of the kernels' own arithmetic.
  const std::vector<double> conv =
      testing::DirectConv3x3(N, C, K, std::vector<double>(in.begin(), in.end()), filters);
  const std::string where = std::to_string(N) + "x" + std::to_string(C) + "->" + std::to_string(K) +
                            (std::is_same_v<T, float> ? " float" : " half");

  Device<T> out(N * K * 64);
  // (0, 0, 1, 0): convolution plus bias.
  OutputTransform<T, false, false, true, false>(N, K, 0, out.get(), transformed_out.get(), nullptr,
                                                d_bias.get(), nullptr, nullptr, nullptr, nullptr);
  std::vector<double> want(conv.size());
  for (size_t i = 0; i < conv.size(); ++i) want[i] = conv[i] + bias[(i / 64) % K];
  ExpectNear<T>(out.Get(), want, 1, where + " bias", WinogradTolerance<T>());
  // (0, 1, 1, 1): with skip and ReLU.
  OutputTransform<T, false, true, true, true>(N, K, 0, out.get(), transformed_out.get(),
                                              d_skip.get(), d_bias.get(), nullptr, nullptr, nullptr,
                                              nullptr);
  for (size_t i = 0; i < conv.size(); ++i)
    want[i] = std::max(0.0, conv[i] + bias[(i / 64) % K] + skip[i]);
  ExpectNear<T>(out.Get(), want, 1, where + " skip relu", WinogradTolerance<T>());
  // (1, 1, 1, 1): the whole squeeze-and-excitation unit.
  OutputTransform<T, true, true, true, true>(N, K, se_k, out.get(), transformed_out.get(),
                                             d_skip.get(), d_bias.get(), d_w1.get(), d_b1.get(),
                                             d_w2.get(), d_b2.get());
  for (int n = 0; n < N; ++n) {
    // The vectors start at zero, which the accumulation into mean relies on. The pooled value is
    // the convolution plus bias; skip is not part of it yet.
    std::vector<double> mean(K), hidden(se_k);
    for (int k = 0; k < K; ++k) {
      for (int s = 0; s < 64; ++s) mean[k] += (conv[(n * K + k) * 64 + s] + bias[k]) / 64;
    }
    for (int j = 0; j < se_k; ++j) {
      double sum = b1[j];
      for (int k = 0; k < K; ++k) sum += mean[k] * w1[k * se_k + j];
      hidden[j] = std::max(0.0, sum);
    }
    for (int k = 0; k < K; ++k) {
      // The second layer has 2 * K outputs: the first K become the sigmoid gate, the next K the
      // additive term. With K = 5, hidden unit 1 reaches channel 3 through w2[13] for the gate and
      // w2[18] for the addition.
      double z = b2[k], beta = b2[K + k];
      for (int j = 0; j < se_k; ++j) {
        z += hidden[j] * w2[j * 2 * K + k];
        beta += hidden[j] * w2[j * 2 * K + K + k];
      }
      const double sigma = 1 / (1 + std::exp(-z));
      for (int s = 0; s < 64; ++s) {
        const size_t i = (n * K + k) * 64 + s;
        want[i] = std::max(0.0, sigma * (conv[i] + bias[k]) + beta + skip[i]);
      }
    }
  }
  ExpectNear<T>(out.Get(), want, 1, where + " se", WinogradTolerance<T>());
  const std::vector<float> plain = out.Get();

  // The fused kernel leaves in skip what OutputTransform wrote and in
  // output what InputTransform makes of that.
  Device<T> next(36 * 4 * N * K), fused_skip(skip), expected_next(36 * 4 * N * K);
  OutputTransform_SE_relu_InputTransform<T, true, true, true, true>(
      N, K, se_k, next.get(), transformed_out.get(), fused_skip.get(), d_bias.get(), d_w1.get(),
      d_b1.get(), d_w2.get(), d_b2.get());
  EXPECT_EQ(fused_skip.Get(), plain) << where;
  Device<T> plain_device(plain);
  InputTransform<T>(N, K, expected_next.get(), plain_device.get());
  EXPECT_EQ(next.Get(), expected_next.Get()) << where;
}

TEST_F(KernelsTest, WinogradConvolutionMatchesTheDirectOne) {
  struct Case {
    int N, C, K, se_k;
  } cases[] = {{1, 1, 1, 1}, {2, 3, 5, 2}, {3, 16, 8, 8}, {1, 112, 12, 3}};
  uint32_t seed = 20;
  for (const Case& c : cases) {
    CheckWinograd<float>(c.N, c.C, c.K, c.se_k, seed);
    // The same seed as the float run, so both precisions are checked on the same inputs and
    // weights.
    CheckWinograd<__half>(c.N, c.C, c.K, c.se_k, seed);
    seed += 10;
  }
}

// The board's edge sees zeros beyond it: all-ones filter on an all-ones
// plane gives 4 in the corners, 6 on the edges and 9 inside; the centre
// filter gives the plane back.
TEST_F(KernelsTest, WinogradEdgesAndIdentity) {
  struct Case {
    std::vector<float> filter;
    bool ones_plane;
  } cases[] = {{{1, 1, 1, 1, 1, 1, 1, 1, 1}, true}, {{0, 0, 0, 0, 1, 0, 0, 0, 0}, false}};
  for (const Case& c : cases) {
    const std::vector<float> plane = c.ones_plane ? std::vector<float>(64, 1.0f) : Random(64, 40);
    Device<float> in(plane), f(c.filter), zero(std::vector<float>{0.0f});
    Device<float> tf(36), ti(36 * 4), to(36 * 4), out(64);
    filterTransform<float>(1, 1, tf.get(), f.get());
    InputTransform<float>(1, 1, ti.get(), in.get());
    CublasHandle cublas;
    // With one position and one channel on each side, each of the 36 products is a 1x1 filter
    // times the four tiles, so errors in the transforms are not blended with other channels.
    GemmStridedBatched<float>(cublas.get(), false, CUBLAS_OP_N, CUBLAS_OP_N, 1, 4, 1, tf.get(), 1,
                              1, ti.get(), 1, 4, to.get(), 1, 4, 36);
    OutputTransform<float, false, false, true, false>(
        1, 1, 0, out.get(), to.get(), nullptr, zero.get(), nullptr, nullptr, nullptr, nullptr);
    const std::vector<float> got = out.Get();
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        // Counts the borders a square touches. In a corner the filter covers 2 x 2 squares of the
        // board, along an edge 2 x 3, inside 3 x 3, which gives the 4, 6 and 9 below.
        const int edges = (y == 0 || y == 7) + (x == 0 || x == 7);
        const double want = c.ones_plane ? (edges == 2 ? 4 : edges == 1 ? 6 : 9) : plane[y * 8 + x];
        ASSERT_NEAR(got[y * 8 + x], want, 1e-5) << y << "," << x;
      }
    }
  }
}

// One block per position and one thread per channel: more than 1024
// channels is a launch a GPU refuses.
TEST_F(KernelsTest, TooManyChannelsIsAnInvalidLaunch) {
  // The arrays have the full size for 1025 channels, so it is the launch that is refused and not a
  // short buffer.
  Device<float> in(1025 * 64), out(36 * 4 * 1025);
  EXPECT_EQ(ErrorOf([&] {
              InputTransform<float>(1, 1025, out.get(), in.get());
            }).rfind("CUDA error: invalid configuration argument (", 0),
            0u);
}

// The fused half N, H, W, C unit against the four-step path it replaces.
TEST_F(KernelsTest, FusedHalfSqueezeExcitation) {
  // Three outcomes are told apart: the fused kernel runs and returns true, it returns false to
  // leave the work to the general path, or it throws. The numbers are compared only for the first.
  struct Case {
    int C, K;
    bool fused;
    bool throws;
  } cases[] = {{64, 16, true, false},  {352, 32, true, false},  {384, 64, true, false},
               {128, 16, false, true}, {352, 64, false, false}, {512, 32, false, false},
               {64, 8, false, false}};
  const int N = 2;
  for (const Case& c : cases) {
    const std::string where = std::to_string(c.C) + "/" + std::to_string(c.K);
    const std::vector<float> in = Halved(Random(N * 64 * c.C, 50)),
                             skip = Halved(Random(N * 64 * c.C, 51));
    const std::vector<float> w1 = Halved(Random(c.C * c.K, 52, 0.2f)), b1 = Halved(Random(c.K, 53)),
                             w2 = Halved(Random(c.K * 2 * c.C, 54, 0.2f)),
                             b2 = Halved(Random(2 * c.C, 55)), prev = Halved(Random(c.C, 56));
    Device<__half> input(in), d_skip(skip), d_w1(w1), d_b1(b1), d_w2(w2), d_b2(b2), bprev(prev);
    Device<__half> out(N * 64 * c.C);
    bool fused = false;
    const std::string error = ErrorOf([&] {
      fused = Se_Fp16_NHWC(N, c.C, c.K, out.get(), d_skip.get(), input.get(), d_w1.get(),
                           d_b1.get(), d_w2.get(), d_b2.get(), bprev.get());
    });
    // The throwing case must leave the loop here: the lambda did not get to assign fused, and out
    // holds no result to compare.
    if (c.throws) {
      EXPECT_EQ(error, "channel count unsupported by SE layer") << where;
      continue;
    }
    EXPECT_EQ(fused, c.fused) << where;
    if (!fused) continue;
    // The four-step path: pool, first layer with ReLU, second layer, scale.
    Device<__half> pooled(N * c.C), hidden(N * c.K), gate(N * 2 * c.C), general(skip);
    // The pooled means already include bprev, so the host layers below do not add it again.
    globalAvgPool<__half>(N, c.C, pooled.get(), input.get(), bprev.get(), true);
    const std::vector<float> means = pooled.Get();
    // The two fully connected layers are worked out on the host from the half means. w1 is indexed
    // by input channel and then hidden unit, w2 by hidden unit and then output.
    std::vector<float> h(N * c.K), g(N * 2 * c.C);
    for (int n = 0; n < N; ++n) {
      for (int k = 0; k < c.K; ++k) {
        double s = b1[k];
        for (int ch = 0; ch < c.C; ++ch) s += means[n * c.C + ch] * w1[ch * c.K + k];
        h[n * c.K + k] = std::max(0.0, s);
      }
      for (int o = 0; o < 2 * c.C; ++o) {
        double s = b2[o];
        for (int k = 0; k < c.K; ++k) s += h[n * c.K + k] * w2[k * 2 * c.C + o];
        g[n * 2 * c.C + o] = static_cast<float>(s);
      }
    }
    // Storing the host result rounds it to half, the form in which globalScale reads its gate and
    // additive values.
    gate.Set(g);
    globalScale<__half>(N, c.C, general.get(), input.get(), gate.get(), bprev.get(), true);
    const std::vector<float> want_f = general.Get();
    ExpectNear<__half>(out.Get(), std::vector<double>(want_f.begin(), want_f.end()), 1, where);
  }
}

}  // namespace
}  // namespace vantal::cudnn_backend
