// The matrix-product kernels: XgemmBatched (tiled, tunable, batched over
// the third work-group dimension) and Xgemv (batched over the second global
// dimension, with bias and optional ReLU).
//
// XgemmBatched layout, batch entry b, sizes M, N, K (already padded to the
// tile sizes, zeros in the padding): A (m, k) at b M K + k M + m; B (k, n) at
// b K N + k N + n; C (m, n) at b M N + n M + m; C = A B overwrites C.

#include "neural/opencl/kernel_sources.h"

namespace vantal::opencl {
namespace {

// Piece 1: common definitions (precision, multiply-add, group ids).
constexpr std::string_view kCommon = R"CL(
#define ROUTINE_GEMMBATCHED
#ifndef PRECISION
  #define PRECISION 32
#endif

#if PRECISION == 16
  #pragma OPENCL EXTENSION cl_khr_fp16: enable
  typedef half real;
  typedef half2 real2;
  typedef half4 real4;
  typedef half8 real8;
  typedef half16 real16;
  #define ZERO 0
  #define ONE 1
  #define SMALLEST -1.0e14
#else
  typedef float real;
  typedef float2 real2;
  typedef float4 real4;
  typedef float8 real8;
  typedef float16 real16;
  #define ZERO 0.0f
  #define ONE 1.0f
  #define SMALLEST -1.0e37f
#endif

typedef real real_arg;
#define GetRealArg(x) x

#ifndef USE_CL_MAD
  #define USE_CL_MAD 0
#endif
#if USE_CL_MAD == 1
  #define MultiplyAdd(c, a, b) c = mad(a, b, c)
#else
  #define MultiplyAdd(c, a, b) c += a * b
#endif
#define SetToZero(a) a = ZERO

#define LOCAL_PTR __local
#ifdef USE_INLINE_KEYWORD
  #define INLINE_FUNC inline
#else
  #define INLINE_FUNC
#endif

#ifndef USE_STAGGERED_INDICES
  #define USE_STAGGERED_INDICES 0
#endif
#if USE_STAGGERED_INDICES == 1
  INLINE_FUNC int GetGroupIDFlat() { return get_group_id(0) + get_num_groups(0) * get_group_id(1); }
  INLINE_FUNC int GetGroupID1() { return GetGroupIDFlat() % get_num_groups(1); }
  INLINE_FUNC int GetGroupID0() {
    return ((GetGroupIDFlat() / get_num_groups(1)) + GetGroupID1()) % get_num_groups(0);
  }
#else
  INLINE_FUNC int GetGroupID1() { return get_group_id(1); }
  INLINE_FUNC int GetGroupID0() { return get_group_id(0); }
#endif
)CL";

// Piece 2: tuning parameters (the tuner passes all fourteen), derived sizes,
// vector types and the moves of tiles between global, local and private
// memory. All M and N indices count vectors of VWM or VWN floats.
constexpr std::string_view kTilesAndMoves = R"CL(
#ifndef MWG
  #define MWG 8
#endif
#ifndef NWG
  #define NWG 8
#endif
#ifndef KWG
  #define KWG 8
#endif
#ifndef MDIMC
  #define MDIMC 8
#endif
#ifndef NDIMC
  #define NDIMC 8
#endif
#ifndef MDIMA
  #define MDIMA 8
#endif
#ifndef NDIMB
  #define NDIMB 8
#endif
#ifndef KWI
  #define KWI 1
#endif
#ifndef VWM
  #define VWM 1
#endif
#ifndef VWN
  #define VWN 1
#endif
#ifndef STRM
  #define STRM 0
#endif
#ifndef STRN
  #define STRN 0
#endif
#ifndef SA
  #define SA 0
#endif
#ifndef SB
  #define SB 0
#endif

#define MWI (MWG / MDIMC)
#define NWI (NWG / NDIMC)
#define KDIMA ((MDIMC * NDIMC) / (MDIMA))
#define KDIMB ((MDIMC * NDIMC) / (NDIMB))
#define MWA (MWG / MDIMA)
#define KWA (KWG / KDIMA)
#define KWB (KWG / KDIMB)
#define NWB (NWG / NDIMB)

#ifndef USE_VECTOR_MAD
  #define USE_VECTOR_MAD 0
#endif
#ifndef GLOBAL_MEM_FENCE
  #define GLOBAL_MEM_FENCE 0
#endif

#if VWM == 1
  typedef real realM;
#elif VWM == 2
  typedef real2 realM;
#elif VWM == 4
  typedef real4 realM;
#elif VWM == 8
  typedef real8 realM;
#elif VWM == 16
  typedef real16 realM;
#endif

#if VWN == 1
  typedef real realN;
#elif VWN == 2
  typedef real2 realN;
#elif VWN == 4
  typedef real4 realN;
#elif VWN == 8
  typedef real8 realN;
#elif VWN == 16
  typedef real16 realN;
#endif

#if SA == 1
INLINE_FUNC void GlobalToLocalA(const __global realM* restrict agm, LOCAL_PTR realM* alm,
                                const int kSizeM, const int tid, const int kwg) {
  const int la0 = tid % MDIMA;
  const int la1 = tid / MDIMA;
  for (int mia = 0; mia < MWA / VWM; ++mia) {
    for (int kia = 0; kia < KWA; ++kia) {
#if STRM == 0
      const int mg = mia + la0 * (MWA / VWM);
#else
      const int mg = la0 + mia * MDIMA;
#endif
      const int kg = kia + la1 * KWA;
      const int idm = mg + GetGroupID0() * (MWG / VWM);
      const int idk = kg + kwg;
      alm[kg * (MWG / VWM) + mg] = agm[idk * (kSizeM / VWM) + idm];
    }
  }
}
#endif

#if SB == 1
INLINE_FUNC void GlobalToLocalB(const __global realN* restrict bgm, LOCAL_PTR realN* blm,
                                const int kSizeN, const int tid, const int kwg) {
  const int lb0 = tid % NDIMB;
  const int lb1 = tid / NDIMB;
  for (int kib = 0; kib < KWB; ++kib) {
    for (int nib = 0; nib < NWB / VWN; ++nib) {
#if STRN == 0
      const int ng = nib + lb0 * (NWB / VWN);
#else
      const int ng = lb0 + nib * NDIMB;
#endif
      const int kg = kib + lb1 * KWB;
      const int idn = ng + GetGroupID1() * (NWG / VWN);
      const int idk = kg + kwg;
      blm[kg * (NWG / VWN) + ng] = bgm[idk * (kSizeN / VWN) + idn];
    }
  }
}
#endif

// The M index (in vectors) of a work-item's mi-th vector within the tile.
INLINE_FUNC int TileIndexM(const int mi) {
#if STRM == 0
  return mi + get_local_id(0) * (MWI / VWM);
#else
  return get_local_id(0) + mi * MDIMC;
#endif
}

// The N index (in vectors) of a work-item's ni-th vector within the tile.
INLINE_FUNC int TileIndexN(const int ni) {
#if STRN == 0
  return ni + get_local_id(1) * (NWI / VWN);
#else
  return get_local_id(1) + ni * NDIMC;
#endif
}

#if SA == 0
INLINE_FUNC void GlobalToPrivateA(const __global realM* restrict agm, realM apm[MWI / VWM],
                                  const int kSizeM, const int idk) {
  for (int mi = 0; mi < MWI / VWM; ++mi) {
    const int idm = TileIndexM(mi) + GetGroupID0() * (MWG / VWM);
    apm[mi] = agm[idk * (kSizeM / VWM) + idm];
  }
}
#else
INLINE_FUNC void LocalToPrivateA(LOCAL_PTR realM* alm, realM apm[MWI / VWM], const int kg) {
  for (int mi = 0; mi < MWI / VWM; ++mi) apm[mi] = alm[kg * (MWG / VWM) + TileIndexM(mi)];
}
#endif

#if SB == 0
INLINE_FUNC void GlobalToPrivateB(const __global realN* restrict bgm, realN bpm[NWI / VWN],
                                  const int kSizeN, const int idk) {
  for (int ni = 0; ni < NWI / VWN; ++ni) {
    const int idn = TileIndexN(ni) + GetGroupID1() * (NWG / VWN);
    bpm[ni] = bgm[idk * (kSizeN / VWN) + idn];
  }
}
#else
INLINE_FUNC void LocalToPrivateB(LOCAL_PTR realN* blm, realN bpm[NWI / VWN], const int kg) {
  for (int ni = 0; ni < NWI / VWN; ++ni) bpm[ni] = blm[kg * (NWG / VWN) + TileIndexN(ni)];
}
#endif
)CL";

// Piece 3: the private multiply-add of a realM by one float, and the store
// of a work-item's results.
//
// Vector elements are named as components (.s0, .s1, ...), never reached
// through a pointer cast of a private vector: PoCL 3.1 with LLVM 15 on
// AVX-512 processors vectorises the work-item loops of a kernel with
// barriers and then loses stores made through such pointers (a wrong
// product, no error).
constexpr std::string_view kMultiplyAndStore = R"CL(
#define MultiplyAddElement(i) MultiplyAdd(cvec.s##i, avec.s##i, bval)

// cvec + avec * bval, element by element (one vector expression with
// USE_VECTOR_MAD).
INLINE_FUNC realM MultiplyAddVector(realM cvec, const realM avec, const real bval) {
#if USE_VECTOR_MAD == 1
  cvec += avec * bval;
#elif VWM == 1
  MultiplyAdd(cvec, avec, bval);
#else
  MultiplyAddElement(0);
  MultiplyAddElement(1);
#if VWM >= 4
  MultiplyAddElement(2);
  MultiplyAddElement(3);
#endif
#if VWM >= 8
  MultiplyAddElement(4);
  MultiplyAddElement(5);
  MultiplyAddElement(6);
  MultiplyAddElement(7);
#endif
#if VWM == 16
  MultiplyAddElement(8);
  MultiplyAddElement(9);
  MultiplyAddElement(A);
  MultiplyAddElement(B);
  MultiplyAddElement(C);
  MultiplyAddElement(D);
  MultiplyAddElement(E);
  MultiplyAddElement(F);
#endif
#endif
  return cvec;
}

// cpm[(ni * VWN + e) * (MWI / VWM) + mi] += apm[mi] * bval, for every mi.
#define AccumulateElement(e, bval)                                          \
  for (int mi = 0; mi < MWI / VWM; ++mi) {                                  \
    const int index = (ni * VWN + (e)) * (MWI / VWM) + mi;                  \
    cpm[index] = MultiplyAddVector(cpm[index], apm[mi], (bval));            \
  }

// cpm[(ni * VWN + e) * (MWI / VWM) + mi] += apm[mi] * element e of bpm[ni].
INLINE_FUNC void MultiplyAccumulate(realM cpm[NWI * (MWI / VWM)], realM apm[MWI / VWM],
                                    realN bpm[NWI / VWN]) {
  for (int ni = 0; ni < NWI / VWN; ++ni) {
#if VWN == 1
    AccumulateElement(0, bpm[ni]);
#else
    AccumulateElement(0, bpm[ni].s0);
    AccumulateElement(1, bpm[ni].s1);
#if VWN >= 4
    AccumulateElement(2, bpm[ni].s2);
    AccumulateElement(3, bpm[ni].s3);
#endif
#if VWN >= 8
    AccumulateElement(4, bpm[ni].s4);
    AccumulateElement(5, bpm[ni].s5);
    AccumulateElement(6, bpm[ni].s6);
    AccumulateElement(7, bpm[ni].s7);
#endif
#if VWN == 16
    AccumulateElement(8, bpm[ni].s8);
    AccumulateElement(9, bpm[ni].s9);
    AccumulateElement(10, bpm[ni].sA);
    AccumulateElement(11, bpm[ni].sB);
    AccumulateElement(12, bpm[ni].sC);
    AccumulateElement(13, bpm[ni].sD);
    AccumulateElement(14, bpm[ni].sE);
    AccumulateElement(15, bpm[ni].sF);
#endif
#endif
  }
}

// Writes the work-item's NWI x (MWI / VWM) results over C.
INLINE_FUNC void StoreResults(__global realM* cgm, realM cpm[NWI * (MWI / VWM)],
                              const int kSizeM) {
  for (int ni = 0; ni < NWI; ++ni) {
    for (int mi = 0; mi < MWI / VWM; ++mi) {
      const int mg = TileIndexM(mi);
#if STRN == 0
      const int ng = ni + get_local_id(1) * NWI;
#else
      const int ng = (ni % VWN) + get_local_id(1) * VWN + (ni / VWN) * VWN * NDIMC;
#endif
      const int idm = mg + GetGroupID0() * (MWG / VWM);
      const int idn = ng + GetGroupID1() * NWG;
      cgm[idn * (kSizeM / VWM) + idm] = cpm[ni * (MWI / VWM) + mi];
    }
  }
}
)CL";

// Piece 4: one work-group's tile of C over the whole K loop. Every
// work-item reaches every barrier.
constexpr std::string_view kBody = R"CL(
INLINE_FUNC void XgemmBody(const int kSizeM, const int kSizeN, const int kSizeK,
                           const __global realM* restrict agm,
                           const __global realN* restrict bgm, __global realM* cgm,
                           LOCAL_PTR realM* alm, LOCAL_PTR realN* blm) {
  realM cpm[NWI * (MWI / VWM)];
  for (int i = 0; i < NWI * (MWI / VWM); ++i) SetToZero(cpm[i]);
#if SA == 1 || SB == 1
  const int tid = get_local_id(0) + MDIMC * get_local_id(1);
#endif

  for (int kwg = 0; kwg < kSizeK; kwg += KWG) {
#if SA == 1
    GlobalToLocalA(agm, alm, kSizeM, tid, kwg);
#endif
#if SB == 1
    GlobalToLocalB(bgm, blm, kSizeN, tid, kwg);
#endif
#if SA == 1 || SB == 1
    barrier(CLK_LOCAL_MEM_FENCE);
#endif
    for (int pwi = 0; pwi < KWG; pwi += KWI) {
#pragma unroll
      for (int pit = 0; pit < KWI; ++pit) {
        realM apm[MWI / VWM];
        realN bpm[NWI / VWN];
#if SA == 0
        GlobalToPrivateA(agm, apm, kSizeM, kwg + pwi + pit);
#else
        LocalToPrivateA(alm, apm, pwi + pit);
#endif
#if SB == 0
        GlobalToPrivateB(bgm, bpm, kSizeN, kwg + pwi + pit);
#else
        LocalToPrivateB(blm, bpm, pwi + pit);
#endif
        MultiplyAccumulate(cpm, apm, bpm);
      }
    }
#if SA == 1 || SB == 1
    barrier(CLK_LOCAL_MEM_FENCE);
#endif
  }
#if GLOBAL_MEM_FENCE == 1
  barrier(CLK_GLOBAL_MEM_FENCE);
#endif
  StoreResults(cgm, cpm, kSizeM);
}
)CL";

// Piece 5: the entry point; batch entry = group id of dimension 2.
constexpr std::string_view kEntry = R"CL(
__kernel __attribute__((reqd_work_group_size(MDIMC, NDIMC, 1)))
void XgemmBatched(const int kSizeM, const int kSizeN, const int kSizeK,
                  const __global realM* restrict agm, const __global realN* restrict bgm,
                  __global realM* restrict cgm) {
  const int batch = get_group_id(2);
  const __global realM* restrict agm_ = &agm[(kSizeM * kSizeK * batch) / VWM];
  const __global realN* restrict bgm_ = &bgm[(kSizeK * kSizeN * batch) / VWN];
  __global realM* cgm_ = &cgm[(kSizeM * kSizeN * batch) / VWM];
#if SA == 1
  __local realM alm[KWG * MWG / VWM];
#else
  __local realM alm[1];
#endif
#if SB == 1
  __local realN blm[KWG * NWG / VWN];
#else
  __local realN blm[1];
#endif
  XgemmBody(kSizeM, kSizeN, kSizeK, agm_, bgm_, cgm_, alm, blm);
}
)CL";

}  // namespace

// Xgemv: y[b] (m) = A x[b] + bias, ReLU when relu != 0; A is m rows of n
// inputs at row stride a_ld. The input row goes through local memory in
// chunks of WGS1; rows r >= m still load and reach every barrier.
const std::string_view kXgemvSource = R"CL(
#ifndef WGS1
  #define WGS1 64
#endif
#ifndef WPT1
  #define WPT1 1
#endif
#ifndef UNROLL1
  #define UNROLL1 32
#endif

__kernel __attribute__((reqd_work_group_size(WGS1, 1, 1)))
void Xgemv(const int m, const int n, const __global real* restrict agm, const int a_offset,
           const int a_ld, const __global real* restrict xgm, const int x_offset,
           __global real* ygm, const int y_offset, const __global real* restrict bias,
           const int relu) {
  const int batch = get_global_id(1);
  const __global real* restrict x = xgm + batch * n;
  __global real* y = ygm + batch * m;
  __local real xlm[WGS1];

  real acc[WPT1];
  for (int w = 0; w < WPT1; ++w) SetToZero(acc[w]);

  const int n_tail = n % WGS1;
  const int n_floor = n - n_tail;
  for (int kwg = 0; kwg < n_floor; kwg += WGS1) {
    const int lid = get_local_id(0);
    xlm[lid] = x[kwg + lid + x_offset];
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int w = 0; w < WPT1; ++w) {
      const int gid = w * get_global_size(0) + get_global_id(0);
      if (gid < m) {
        for (int kloop = 0; kloop < WGS1; kloop += UNROLL1) {
#pragma unroll
          for (int kunroll = 0; kunroll < UNROLL1; ++kunroll) {
            const int k = kloop + kunroll;
            MultiplyAdd(acc[w], agm[a_ld * gid + kwg + k + a_offset], xlm[k]);
          }
        }
      }
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }

  for (int w = 0; w < WPT1; ++w) {
    const int gid = w * get_global_size(0) + get_global_id(0);
    if (gid < m) {
      for (int k = n_floor; k < n; ++k) {
        MultiplyAdd(acc[w], agm[a_ld * gid + k + a_offset], x[k + x_offset]);
      }
      real out = acc[w] + bias[gid];
      if (relu) out = out > ZERO ? out : ZERO;
      y[gid + y_offset] = out;
    }
  }
}
)CL";

// One text serves all tuning candidates, since the parameters enter as macros when the program is
// built. They must divide evenly, because the derived sizes use integer division: MWG 32, MDIMC 8
// and VWM 2 give MWI 4 and two vectors per work-item, but VWM 8 would give MWI / VWM = 0, an empty
// tile. MDIMA must likewise divide MDIMC * NDIMC, and KDIMA must divide KWG, when A is copied to
// local memory; NDIMB and KDIMB have the same duty for B. KWI must divide KWG, or the unrolled
// loop would run past the tile.
const std::string& SgemmSource() {
  // A function-local static is initialised on the first call, and C++ makes concurrent first
  // callers wait for that one initialisation. If joining throws, for example on a failed
  // allocation, the static counts as uninitialised and the next call tries again. The lambda lets
  // the string be built in a loop and still be const afterwards. It captures nothing because the
  // pieces are constants at namespace scope, and being constexpr they are ready even if the first
  // call comes during the start-up of another source file.
  static const std::string source = [] {
    std::string s;
    // OpenCL C needs a function or type declared before its use, so the pieces go from definitions
    // to callers: kCommon gives real and the group ids, kTilesAndMoves gives realM, realN and the
    // tile indices, kMultiplyAndStore uses both, kBody calls all of them, and kEntry calls
    // XgemmBody. The preprocessor also depends on this order. A test such as #if SA == 1 reads an
    // undefined SA as 0, so the defaults in kTilesAndMoves must come before the tests in the body
    // and the entry point, which have to agree on whether alm is a full tile or one element.
    for (std::string_view piece : {kCommon, kTilesAndMoves, kMultiplyAndStore, kBody, kEntry}) {
      // Appending adds no separator; the newlines at the edges of the raw literals keep the #endif
      // that closes one piece off the next piece's first line. Raw literals also keep backslashes
      // as written, which AccumulateElement needs: its line continuations must reach the OpenCL
      // compiler, and in an ordinary string literal they would be consumed by the C++ compiler. A
      // new line in that macro needs its own trailing backslash, and the macro's last line must
      // have none.
      s += piece;
    }
    // In the finished text, loads and stores must use the same index rules. With STRN 1, VWN 2 and
    // NDIMC 4, the work-item with local id 1 loads its second vector of B at TileIndexN(1) = 1 + 1
    // * 4 = 5, whose second float is column 11; StoreResults puts ni = 3 at 3 % 2 + 1 * 2 + (3 /
    // 2) * 2 * 4 = 11. Staggered group ids only permute the tiles: with 4 by 4 groups, group (1,
    // 0) takes tile (1, 1) and group (0, 1) takes tile (1, 0). Loads and stores both go through
    // GetGroupID0 and GetGroupID1, so they move together.
    return s;
  }();
  // The reference stays valid until static objects are destroyed at program exit, so callers may
  // keep it or a view of it without copying the text. OpenCLProgramSource() relies on this: it
  // wraps the result in a std::string_view inside a range-for list. If this function returned by
  // value, then before C++23 the temporary string would be gone by the time the loop body read the
  // view.
  return source;
}

}  // namespace vantal::opencl
