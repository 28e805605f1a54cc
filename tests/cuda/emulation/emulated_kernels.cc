// The kernel launchers of neural/cuda/kernels.h, run on the host for the
// tests: each launch is checked as a GPU checks it (grid and block size,
// with the same error), every array it touches must lie in allocations of
// the current device (the stand-in's bounds and device checks), and then
// the grid is walked calling the same per-thread bodies as the device
// kernels. Kernels whose threads cooperate run one loop per section between
// barriers, with the block's shared memory as a local array (filled with
// NaN, so reading an entry nobody wrote shows in the results).

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "neural/cuda/cuda_common.h"
#include "neural/cuda/kernel_bodies.h"
#include "neural/cuda/kernels.h"
#include "neural/cuda/winograd_helper.h"
#include "standin/standin.h"
#include "utils/exception.h"

namespace vantal::cudnn_backend {
namespace {

using cuda_standin::RequireRange;

// Threads per block for the launches whose grid comes from an element count. Kernels that give
// each channel its own thread use C instead, and filterTransform uses 64.
constexpr int kBlockSize = 256;

// A launch of `blocks` x `threads`: false (and the thread's last error set)
// when a GPU would refuse it.
bool Launch(const char* kernel, long long blocks, long long threads) {
  // A fault injected under this kernel's name is taken before the sizes are looked at, so a test
  // can make a well-formed launch fail. The name a launcher passes is therefore a key as well as a
  // label: renaming it detaches the faults set for it.
  if (auto fault = cuda_standin::TakeInjectedFault(kernel)) {
    cuda_standin::SetLastError(static_cast<cudaError_t>(*fault));
    return false;
  }
  // An empty batch is refused rather than treated as a launch with no work: N = 0 gives 0 blocks
  // and an invalid configuration. Where a kernel runs one thread per channel, the limit of 1024
  // threads is also the limit on C. The arguments are 64-bit so that a block count above the
  // 32-bit range can be seen here.
  if (blocks < 1 || blocks > std::numeric_limits<int32_t>::max() || threads < 1 || threads > 1024) {
    cuda_standin::SetLastError(cudaErrorInvalidConfiguration);
    return false;
  }
  return true;
}

template <class T>
bool Reaches(const T* p, long long count, const char* what) {
  // Null pointers and empty arrays pass, so this is a check of extent and not of presence. The
  // callers join their checks with &&, which leaves the kernel body unrun once one array is out of
  // reach.
  if (!p || count <= 0) return true;
  return RequireRange(p, static_cast<size_t>(count) * sizeof(T), what);
}

// The launcher's own check after queuing.
void Checked() { ReportCUDAErrors(cudaGetLastError()); }

template <class T>
void ExpandPlanesNchw(const char* kernel, T* output, const uint64_t* masks, const float* values,
                      int n) {
  // One block expands four planes of 64 squares, 256 threads in all: 112 planes take 28 blocks.
  const int blocks = DivUp(n * 64, kBlockSize);
  if (Launch(kernel, blocks, kBlockSize) && Reaches(output, 64LL * n, kernel) &&
      Reaches(masks, n, kernel) && Reaches(values, n, kernel)) {
    // Each block loads four masks and values whatever n is. With n = 6, the second block would
    // read planes 4 to 7 although only six were checked, so such a count is recorded as a
    // violation and nothing is written.
    if (n % 4 != 0) {
      cuda_standin::RecordViolation(std::string(kernel) + ": plane count not a multiple of 4");
    } else {
      for (int block = 0; block < blocks; ++block) {
        uint64_t shared_masks[4];
        T shared_values[4];
        // Loading is a loop of its own because it stands before a barrier: threads 64 to 255 use
        // entries that threads 0 to 3 have loaded.
        for (int i = 0; i < 4; ++i) {  // the first four threads load
          shared_masks[i] = masks[block * 4 + i];
          shared_values[i] = FromFloat<T>(values[block * 4 + i]);
        }
        for (int thread = 0; thread < kBlockSize; ++thread) {
          const int index = block * kBlockSize + thread;
          // Thread 130 of a block takes plane 130 / 64 = 2 of its four, and square 130 % 64 = 2.
          output[index] =
              ExpandedSquare(shared_masks[thread / 64], shared_values[thread / 64], index % 64);
        }
      }
    }
  }
  Checked();
}

// The warp shuffle-down sum of 32 lane values, as lane 0 sees it.
float WarpSum(float lanes[32]) {
  // Adding in place with rising lanes matches a simultaneous shuffle, because lane + offset has
  // not yet been changed in the same round. After offsets 1, 2, 4, 8 and 16, lane 0 holds the sum
  // of the 32 values. The pairwise order also fixes the rounding, so a plain running sum could
  // differ in the last bits. The array is overwritten.
  for (int offset = 1; offset < 32; offset *= 2) {
    for (int lane = 0; lane + offset < 32; ++lane) lanes[lane] += lanes[lane + offset];
  }
  return lanes[0];
}

// One block of an output-transform kernel: returns the boards (C x 64) after
// bias, SE, skip and ReLU.
template <class T, bool use_se, bool relu, bool use_bias, bool use_skip>
std::vector<T> OutputBlock(int n, int N, int C, int se_K, const T* input, const T* skip,
                           const T* bias, const T* w1, const T* b1, const T* w2, const T* b2) {
  std::vector<T> boards(static_cast<size_t>(C) * 64);
  for (int c = 0; c < C; ++c) {
    T* board = &boards[c * 64];
    OutputTransformBoard(n, c, N, C, input, board);
    // The bias goes in before the SE part, so the means taken there include it.
    if (use_bias) AddToBoard(board, bias[c]);
  }
  if (use_se) {
    // 1024 entries are enough for one per channel, since Launch has already refused a larger C.
    std::vector<float> shared(1024, std::numeric_limits<float>::quiet_NaN());
    for (int c = 0; c < C; ++c) shared[c] = BoardMean(&boards[c * 64]);
    // The first layer reads the channel means from `shared`, so its results wait in `hidden` until
    // each unit is computed. Written straight back, unit 0 would replace the mean of channel 0
    // before unit 1 had read it.
    std::vector<float> hidden(C, 0.0f);
    // One thread computes one hidden unit, so no more than C units are made. With C = 64 and se_K
    // = 8, threads 0 to 7 work here and the others idle.
    for (int c = 0; c < C && c < se_K; ++c)
      hidden[c] = SeFirstLayer(c, C, se_K, shared.data(), w1, b1);
    for (int c = 0; c < C && c < se_K; ++c) shared[c] = hidden[c];
    for (int c = 0; c < C; ++c) {
      float scale, shift;
      SeSecondLayer(c, C, se_K, shared.data(), w2, b2, &scale, &shift);
      ScaleBoard(&boards[c * 64], scale, shift);
    }
  }
  for (int c = 0; c < C; ++c) {
    // Skip and ReLU come after the SE scaling, so the skip values themselves are not scaled.
    SkipReluBoard(&boards[c * 64], use_skip ? skip + (n * C + c) * 64 : nullptr, relu);
  }
  return boards;
}

template <class T, bool use_se, bool use_bias, bool use_skip>
bool OutputArraysReachable(const char* kernel, int N, int C, int se_K, const T* input,
                           const T* skip, const T* bias, const T* w1, const T* b1, const T* w2,
                           const T* b2) {
  // The transformed input holds 36 values per tile and channel, with four tiles to a board: N = 2
  // and C = 16 need 36 * 8 * 16 = 4608 elements. The 64-bit type keeps the product from
  // overflowing an int.
  const long long tiles = 4LL * N;
  bool ok = Reaches(input, 36 * tiles * C, kernel);
  // Arrays of a part that is switched off are not checked, and OutputBlock does not read them, so
  // a caller may pass null for them.
  if (use_skip) ok = ok && Reaches(skip, 64LL * N * C, kernel);
  if (use_bias) ok = ok && Reaches(bias, C, kernel);
  if (use_se) {
    // The second layer has 2 * C outputs, a scale and a shift for each channel, hence the factor 2
    // in w2 and b2.
    ok = ok && Reaches(w1, 1LL * C * se_K, kernel) && Reaches(b1, se_K, kernel) &&
         Reaches(w2, 2LL * se_K * C, kernel) && Reaches(b2, 2LL * C, kernel);
  }
  return ok;
}

}  // namespace

void expandPlanes_Fp32_NCHW(float* output, const uint64_t* masks, const float* values, int n) {
  ExpandPlanesNchw("expandPlanes_Fp32_NCHW", output, masks, values, n);
}

void expandPlanes_Fp16_NCHW(__half* output, const uint64_t* masks, const float* values, int n) {
  ExpandPlanesNchw("expandPlanes_Fp16_NCHW", output, masks, values, n);
}

void expandPlanes_Fp16_NHWC(__half* output, const uint64_t* masks, const float* values, int n) {
  const char* kernel = "expandPlanes_Fp16_NHWC";
  if (Launch(kernel, DivUp(n * 64, kBlockSize), kBlockSize) && Reaches(output, 64LL * n, kernel) &&
      Reaches(masks, n, kernel) && Reaches(values, n, kernel)) {
    // Each element is worked out from the full arrays without shared memory, so the plane count
    // need not be a multiple of 4 here, and the walk can ignore block borders.
    for (int t = 0; t < 64 * n; ++t) output[t] = ExpandedNhwcElement(t, masks, values);
  }
  Checked();
}

void fp32NCHWtofp16NHWC(__half* output, const float* input, int nin, int cin, int nout, int cout,
                        int h, int w) {
  // This launcher and copyTypeConverted end without Checked(). A refused launch leaves the output
  // as it was, and its error stays pending until something reads the last error.
  const char* kernel = "fp32NCHWtofp16NHWC";
  const int count = nout * cout * h * w;
  if (Launch(kernel, DivUp(count, kBlockSize), kBlockSize) && Reaches(output, count, kernel) &&
      Reaches(input, 1LL * nin * cin * h * w, kernel)) {
    for (int t = 0; t < count; ++t) {
      // A negative index marks an output element with no counterpart in the input, which becomes
      // zero. Input and output are checked with their own sizes because nout and cout may differ
      // from nin and cin.
      const int source = NchwSourceOfNhwc(t, nin, cin, cout, h, w);
      output[t] = source < 0 ? __float2half(0.0f) : __float2half(input[source]);
    }
  }
}

template <class DstT, class SrcT>
void copyTypeConverted(DstT* output, const SrcT* input, int count) {
  const char* kernel = "copyTypeConverted";
  if (Launch(kernel, DivUp(count, kBlockSize), kBlockSize) && Reaches(output, count, kernel) &&
      Reaches(input, count, kernel)) {
    for (int t = 0; t < count; ++t) output[t] = ConvertElement<DstT>(input[t]);
  }
}

template <class T>
void addVectors(T* c, const T* a, const T* b, int size, int asize, int bsize, bool relu,
                bool use_tanh, bool use_sigmoid) {
  const char* kernel = "addVectors";
  // Either operand may be null, and each is checked for its own length rather than for `size`, so
  // a shorter operand is not reported as out of bounds.
  if (Launch(kernel, DivUp(size, kBlockSize), kBlockSize) && Reaches(c, size, kernel) &&
      (!a || Reaches(a, asize, kernel)) && (!b || Reaches(b, bsize, kernel))) {
    for (int t = 0; t < size; ++t) {
      c[t] = AddVectorsElement(t, a, b, asize, bsize, relu, use_tanh, use_sigmoid);
    }
  }
  Checked();
}

template <class T>
void addBias_NCHW(T* c, const T* a, const T* b, int N, int C, int H, int W, bool relu) {
  const char* kernel = "addBias_NCHW";
  const int size = N * C * H * W;
  // `b` has one entry per channel, whatever the batch and board size.
  if (Launch(kernel, DivUp(size, kBlockSize), kBlockSize) && Reaches(c, size, kernel) &&
      Reaches(a, size, kernel) && Reaches(b, C, kernel)) {
    for (int t = 0; t < size; ++t) c[t] = AddBiasNchwElement(t, a, b, C, H * W, relu);
  }
  Checked();
}

template <class T>
void globalAvgPool(int N, int C, T* output, const T* input, const T* prev_bias, bool nhwc) {
  const char* kernel = "globalAvgPool";
  const int input_size = N * C * 64, output_size = N * C;
  const bool half_nhwc = nhwc && std::is_same_v<T, __half>;
  if (nhwc && !half_nhwc) throw Exception("globalAvgPool: N, H, W, C is for half tensors only");
  // The two layouts use different grids. Half N, H, W, C runs a block per position and a thread
  // per channel; otherwise 32 lanes share one output, so a block of 256 threads makes 8 outputs.
  const long long blocks = half_nhwc ? N : DivUp(output_size, 8);
  if (Launch(kernel, blocks, half_nhwc ? C : kBlockSize) && Reaches(output, output_size, kernel) &&
      Reaches(input, input_size, kernel) && (!prev_bias || Reaches(prev_bias, C, kernel))) {
    // The compile-time test keeps the call of PoolNhwc out of the float instance.
    if constexpr (std::is_same_v<T, __half>) {
      if (half_nhwc) {
        for (int n = 0; n < N; ++n) {
          for (int c = 0; c < C; ++c) {
            output[n * C + c] = PoolNhwc(n, c, C, input, input_size, prev_bias);
          }
        }
        Checked();
        return;
      }
    }
    // The walk covers whole blocks, which can run past the last output: 12 outputs take 2 blocks
    // and 16 sums, of which the last four are dropped by the test on output_size.
    for (long long o = 0; o < blocks * 8; ++o) {
      float lanes[32];
      for (int lane = 0; lane < 32; ++lane) {
        lanes[lane] = PoolLanePartial(static_cast<int>(o), lane, input, input_size);
      }
      const float total = WarpSum(lanes);
      if (o < output_size) output[o] = PoolResult(total, static_cast<int>(o), C, prev_bias);
    }
  }
  Checked();
}

template <class T>
void globalScale(int N, int C, T* output, const T* input, const T* scale_bias, const T* prev_bias,
                 bool nhwc) {
  const char* kernel = "globalScale";
  if (nhwc && !std::is_same_v<T, __half>) {
    throw Exception("globalScale: N, H, W, C is for half tensors only");
  }
  const int size = N * C * 64;
  if (Launch(kernel, DivUp(size, kBlockSize), kBlockSize) && Reaches(output, size, kernel) &&
      Reaches(input, size, kernel) && Reaches(scale_bias, 2LL * N * C, kernel) &&
      (!prev_bias || Reaches(prev_bias, C, kernel))) {
    for (int t = 0; t < size; ++t) {
      // `output` is also an argument, so the body can read what the array held before the launch.
      // Clearing it beforehand may change the result.
      output[t] = GlobalScaleElement(t, C, nhwc, output, input, scale_bias, prev_bias);
    }
  }
  Checked();
}

template <class T>
void PolicyMap(int N, T* output, const T* input, const int16_t* indices, int input_size,
               int used_size, int output_size) {
  const char* kernel = "PolicyMap";
  // The last position needs only its used entries, not a full stride. With N = 2, input_size =
  // 5120 and used_size = 4672, the input must reach 5120 + 4672 = 9792 elements.
  if (Launch(kernel, DivUp(N * used_size, kBlockSize), kBlockSize) &&
      Reaches(output, 1LL * N * output_size, kernel) &&
      Reaches(input, 1LL * (N - 1) * input_size + used_size, kernel) &&
      Reaches(indices, used_size, kernel)) {
    for (int t = 0; t < N * used_size; ++t) {
      PolicyMapElement(t, N, output, input, indices, input_size, used_size, output_size);
    }
  }
  Checked();
}

template <class T>
void filterTransform(int K, int C, T* transformed_filters, const T* filters) {
  const char* kernel = "filterTransform";
  // One thread turns one 3x3 filter into 36 values.
  if (Launch(kernel, DivUp(K * C, 64), 64) && Reaches(filters, 9LL * K * C, kernel) &&
      Reaches(transformed_filters, 36LL * K * C, kernel)) {
    for (int t = 0; t < K * C; ++t) {
      // Thread t serves output t / C and input t % C: with C = 16, thread 35 handles output 2,
      // input 3.
      FilterTransformElement(t / C, t % C, K, C, transformed_filters, filters);
    }
  }
  Checked();
}

template <class T>
void InputTransform(int N, int C, T* transformed_input, const T* input) {
  const char* kernel = "InputTransform";
  if (Launch(kernel, N, C) && Reaches(input, 64LL * N * C, kernel) &&
      Reaches(transformed_input, 36LL * 4 * N * C, kernel)) {
    for (int n = 0; n < N; ++n) {
      for (int c = 0; c < C; ++c) {
        // The source is passed as a pointer to one board, but the target as the whole array, with
        // n, c, N and C to find the places in it.
        InputTransformBoard(n, c, N, C, input + (n * C + c) * 64, transformed_input);
      }
    }
  }
  Checked();
}

template <class T, bool use_se, bool relu, bool use_bias, bool use_skip>
void OutputTransform(int N, int C, int se_K, T* output, const T* input, const T* skip,
                     const T* bias, const T* w1, const T* b1, const T* w2, const T* b2) {
  const char* kernel = "OutputTransform";
  if (Launch(kernel, N, C) && Reaches(output, 64LL * N * C, kernel) &&
      OutputArraysReachable<T, use_se, use_bias, use_skip>(kernel, N, C, se_K, input, skip, bias,
                                                           w1, b1, w2, b2)) {
    for (int n = 0; n < N; ++n) {
      const std::vector<T> boards = OutputBlock<T, use_se, relu, use_bias, use_skip>(
          n, N, C, se_K, input, skip, bias, w1, b1, w2, b2);
      // The copy comes after the position's boards are finished, so `output` may be the same array
      // as `skip`: the old values of position n have been read by then.
      std::copy(boards.begin(), boards.end(), output + static_cast<size_t>(n) * C * 64);
    }
  }
  Checked();
}

template <class T, bool use_se, bool relu, bool use_bias, bool use_skip>
void OutputTransform_SE_relu_InputTransform(int N, int C, int se_K, T* output, const T* input,
                                            T* skip, const T* bias, const T* w1, const T* b1,
                                            const T* w2, const T* b2) {
  const char* kernel = "OutputTransform_SE_relu_InputTransform";
  if (Launch(kernel, N, C) && Reaches(output, 36LL * 4 * N * C, kernel) &&
      OutputArraysReachable<T, use_se, use_bias, use_skip>(kernel, N, C, se_K, input, skip, bias,
                                                           w1, b1, w2, b2)) {
    for (int n = 0; n < N; ++n) {
      const std::vector<T> boards = OutputBlock<T, use_se, relu, use_bias, use_skip>(
          n, N, C, se_K, input, skip, bias, w1, b1, w2, b2);
      for (int c = 0; c < C; ++c) {
        const T* board = &boards[c * 64];
        // The finished boards replace the skip values, which is why `skip` is not const here. They
        // would otherwise be lost, as `output` receives only their transform. Without use_skip
        // they are not kept.
        if (use_skip) std::copy(board, board + 64, skip + (n * C + c) * 64);
        InputTransformBoard(n, c, N, C, board, output);
      }
    }
  }
  Checked();
}

bool Se_Fp16_NHWC(int N, int C, int numFc1Out, __half* output, const __half* skip,
                  const __half* input, const __half* w1, const __half* b1, const __half* w2,
                  const __half* b2, const __half* bPrev) {
  // False means there is no fused kernel for these sizes: nothing was launched or written and no
  // error was set, so the caller has to compute the layer another way. True does not vouch for the
  // launch, whose errors go through Checked().
  if (!FusedSeNhwcInstance(C, numFc1Out)) return false;
  const char* kernel = "SE_Layer_NHWC";
  const int K = numFc1Out;
  if (Launch(kernel, N, C) && Reaches(output, 64LL * N * C, kernel) &&
      Reaches(skip, 64LL * N * C, kernel) && Reaches(input, 64LL * N * C, kernel) &&
      Reaches(w1, 1LL * C * K, kernel) && Reaches(b1, K, kernel) &&
      Reaches(w2, 2LL * K * C, kernel) && Reaches(b2, 2LL * C, kernel) &&
      (!bPrev || Reaches(bPrev, C, kernel))) {
    // The means are kept in half precision and the hidden units in float, so each mean is rounded
    // before the first layer. Changing either type changes the results.
    std::vector<__half> means(C);
    std::vector<float> hidden(K);
    for (int n = 0; n < N; ++n) {
      // `input` is left without its bias, so bPrev goes into the mean here and again into
      // SeNhwcApply. The three loops are separate because each hidden unit needs the means of the
      // whole position.
      for (int c = 0; c < C; ++c) means[c] = SeNhwcMean(n, c, C, input, bPrev);
      for (int k = 0; k < K; ++k) hidden[k] = SeNhwcHidden(k, C, K, means.data(), w1, b1);
      for (int c = 0; c < C; ++c) {
        SeNhwcApply(n, c, C, K, hidden.data(), output, skip, input, w2, b2, bPrev);
      }
    }
  }
  Checked();
  return true;
}

// The launcher templates are defined in this source file, so other source files can link only to
// the instances made here. A new element type or flag combination needs its own instance.
ZQ4_COMMON_INSTANCES(float)
ZQ4_COMMON_INSTANCES(__half)
ZQ4_HALF_TO_FLOAT_INSTANCE

ZQ4_WINOGRAD_INSTANCES(float)
ZQ4_WINOGRAD_INSTANCES(__half)

}  // namespace vantal::cudnn_backend
