// The CPU device's GEMM and convolution meta-commands: the shape from the
// creation description (the layouts drivers read), the arithmetic in single
// precision through the bound typed views.

#include <cstring>

#include "cpu_device/objects.h"

namespace vantal::dx_cpu {
namespace {

// The GUIDs of the two meta-commands.
constexpr GUID kGemm = {
    0x1e52ebab, 0x25ba, 0x463a, {0xa2, 0x85, 0x0a, 0x78, 0x8e, 0xef, 0x5d, 0x01}};
constexpr GUID kConv = {
    0x17804d6b, 0xebfe, 0x426f, {0x88, 0xfc, 0xfe, 0xa7, 0x2e, 0x3f, 0x33, 0x56}};

// The words are copied out with memcpy because the caller's buffer need not be aligned for a
// uint64_t. Nothing is bounds-checked here: ParseMetaDescription compares the size exactly before
// the first read.
uint64_t Get64(const uint8_t* bytes, size_t offset) {
  uint64_t value;
  std::memcpy(&value, bytes + offset, 8);
  return value;
}

struct Tensor {
  uint64_t type, dims, sizes[4], strides[4], elements;
};

// A tensor takes 160 bytes, its last word being the element count at 152, which is why the first
// three start at 0, 160 and 320. Sizes begin at 24 and strides at 64; the first four of each are
// read.
Tensor GetTensor(const uint8_t* bytes, size_t offset) {
  Tensor t{};
  t.type = Get64(bytes, offset);
  t.dims = Get64(bytes, offset + 16);
  for (int i = 0; i < 4; ++i) {
    t.sizes[i] = Get64(bytes, offset + 24 + 8 * i);
    t.strides[i] = Get64(bytes, offset + 64 + 8 * i);
  }
  t.elements = Get64(bytes, offset + 152);
  return t;
}

// A packed NCHW tensor of these sizes, of the description's data type.
bool Packed(const Tensor& t, uint64_t type, std::initializer_list<uint64_t> sizes) {
  if (t.type != type || t.dims != 4) return false;
  int i = 0;
  uint64_t elements = 1;
  for (uint64_t s : sizes) {
    if (t.sizes[i++] != s) return false;
    elements *= s;
  }
  // Sizes 2, 1, 3, 4 need strides of 1 along a row, 4 between rows and 12 between channels, with
  // 24 elements. RunMetaCommand computes its indices from the sizes alone, so a gap between rows
  // or channels would make it read the wrong elements.
  return t.strides[3] == 1 && t.strides[2] == t.sizes[3] &&
         t.strides[1] == t.sizes[2] * t.sizes[3] && t.elements == elements;
}

}  // namespace

bool ParseMetaDescription(const GUID& id, const void* data, size_t size, MetaShape* shape,
                          std::string* error) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (id == kGemm) {
    if (size != 712)
      return *error = "GEMM description of " + std::to_string(size) + " bytes", false;
    const Tensor a = GetTensor(bytes, 0), b = GetTensor(bytes, 160), out = GetTensor(bytes, 488);
    shape->gemm = true;
    shape->half = a.type == 1;
    shape->transpose_a = Get64(bytes, 656);
    shape->transpose_b = Get64(bytes, 664);
    // Batch, M and N come from the output and K from A; the Packed calls below then hold all three
    // tensors to these numbers. An untransposed 3 x 4 A and 4 x 5 B need a 3 x 5 output, giving M
    // = 3, N = 5, K = 4. The shape is filled even when the description is refused, so it counts
    // only on a true return.
    shape->batch = out.sizes[0];
    shape->M = out.sizes[2];
    shape->N = out.sizes[3];
    shape->K = shape->transpose_a ? a.sizes[2] : a.sizes[3];
    float alpha, beta;
    std::memcpy(&alpha, bytes + 672, 4);
    std::memcpy(&beta, bytes + 676, 4);
    const uint64_t t = a.type;
    const bool ok = Packed(a, t,
                           {shape->batch, 1, shape->transpose_a ? shape->K : shape->M,
                            shape->transpose_a ? shape->M : shape->K}) &&
                    Packed(b, t,
                           {shape->batch, 1, shape->transpose_b ? shape->N : shape->K,
                            shape->transpose_b ? shape->K : shape->N}) &&
                    Packed(out, t, {shape->batch, 1, shape->M, shape->N}) &&
                    Get64(bytes, 480) == 1 && Get64(bytes, 648) == t && alpha == 1.0f &&
                    beta == 0.0f && Get64(bytes, 696) == 1;
    if (!ok) *error = "GEMM description does not describe C = A x B of packed tensors";
    return ok;
  }
  if (id == kConv) {
    if (size != 856)
      return *error = "convolution description of " + std::to_string(size) + " bytes", false;
    const Tensor in = GetTensor(bytes, 0), filter = GetTensor(bytes, 160),
                 out = GetTensor(bytes, 488);
    const Tensor bias = GetTensor(bytes, 320);
    shape->gemm = false;
    shape->half = in.type == 1;
    shape->n = in.sizes[0];
    shape->Cin = in.sizes[1];
    shape->H = in.sizes[2];
    shape->W = in.sizes[3];
    shape->Cout = filter.sizes[0];
    shape->k = filter.sizes[2];
    shape->pad = Get64(bytes, 720);
    // A zero at 480 means the bias tensor at 320 is present. The GEMM branch demands a 1 at the
    // same place, so it takes no third input.
    shape->bias = Get64(bytes, 480) == 0;
    shape->relu = Get64(bytes, 840) == 0 && Get64(bytes, 824) == 9;
    const uint64_t t = in.type;
    // The last condition ties the padding to an odd kernel: pad 1 goes with k = 3, pad 0 with k =
    // 1, and an even k is refused. This is what lets the output keep the input's H and W.
    const bool ok = Packed(in, t, {shape->n, shape->Cin, shape->H, shape->W}) &&
                    Packed(filter, t, {shape->Cout, shape->Cin, shape->k, shape->k}) &&
                    Packed(out, t, {shape->n, shape->Cout, shape->H, shape->W}) &&
                    (!shape->bias || bias.sizes[0] == shape->Cout) && Get64(bytes, 664) == t &&
                    Get64(bytes, 672) == 1 && Get64(bytes, 680) == 1 && Get64(bytes, 696) == 1 &&
                    Get64(bytes, 704) == 1 && Get64(bytes, 728) == shape->pad &&
                    Get64(bytes, 744) == shape->pad && Get64(bytes, 752) == shape->pad &&
                    Get64(bytes, 768) == 2 && 2 * shape->pad + 1 == shape->k;
    if (!ok) *error = "convolution description does not describe a same-size convolution";
    return ok;
  }
  *error = "unknown meta-command";
  return false;
}

void RunMetaCommand(CpuDevice& device, const CpuMetaCommand& command, const TypedView views[4]) {
  const MetaShape& s = command.shape;
  // The bias view at index 2 is not compared, and a view with no elements is passed over. A
  // mismatch is recorded but the arithmetic still runs.
  for (int i : {0, 1, 3}) {
    if (views[i].half() != s.half && views[i].elements()) {
      device.journal().Fault("meta-command: tensor view of another precision than the description");
    }
  }
  if (s.gemm) {
    ++device.journal().gemm_executions;
    for (uint64_t b = 0; b < s.batch; ++b) {
      for (uint64_t m = 0; m < s.M; ++m) {
        for (uint64_t n = 0; n < s.N; ++n) {
          float sum = 0;
          for (uint64_t k = 0; k < s.K; ++k) {
            // A transposed A is stored K x M. With M = 3 and K = 4, the element m = 1, k = 2 lies
            // at 1 * 4 + 2 = 6 plainly and at 2 * 3 + 1 = 7 transposed.
            const uint64_t a = s.transpose_a ? k * s.M + m : m * s.K + k;
            const uint64_t bb = s.transpose_b ? n * s.K + k : k * s.N + n;
            sum += views[0].Load(b * s.M * s.K + a) * views[1].Load(b * s.K * s.N + bb);
          }
          views[3].Store((b * s.M + m) * s.N + n, sum);
        }
      }
    }
    return;
  }
  ++device.journal().conv_executions;
  // Signed copies, because y + r - pad drops below zero at the top and left edges and the range
  // test must be able to see that.
  const int64_t H = s.H, W = s.W, k = s.k, pad = s.pad;
  for (uint64_t n = 0; n < s.n; ++n) {
    for (uint64_t o = 0; o < s.Cout; ++o) {
      const float bias = s.bias ? views[2].Load(o) : 0.0f;
      for (int64_t y = 0; y < H; ++y) {
        for (int64_t x = 0; x < W; ++x) {
          float sum = 0;
          for (uint64_t c = 0; c < s.Cin; ++c) {
            for (int64_t r = 0; r < k; ++r) {
              for (int64_t q = 0; q < k; ++q) {
                const int64_t iy = y + r - pad, ix = x + q - pad;
                // Skipping a position outside the image equals padding with zeros: with pad 1, y =
                // 0 and r = 0 give row -1, which adds nothing.
                if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
                sum += views[1].Load(((o * s.Cin + c) * k + r) * k + q) *
                       views[0].Load(((n * s.Cin + c) * H + iy) * W + ix);
              }
            }
          }
          sum += bias;
          // Applied after the bias. Written as !(sum > 0) rather than sum <= 0, so a NaN also
          // becomes 0.
          if (s.relu && !(sum > 0)) sum = 0;
          views[3].Store(((n * s.Cout + o) * H + y) * W + x, sum);
        }
      }
    }
  }
}

}  // namespace vantal::dx_cpu
