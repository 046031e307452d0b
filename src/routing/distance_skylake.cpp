// Squared-Euclidean kernels for AVX-512F: l2sq_f32_skylake, l2sq_f64_skylake and
// their multi-row forms. This file alone is compiled with -mavx512f (and, like the
// whole routing library, -ffp-contract=off); the dispatcher runs it only after
// checking that the processor has AVX-512F and the OS saves the ZMM state.
//
// Same summation order as distance_baseline.cpp. A 512-bit register holds two centre
// rows: its low 256 bits are the eight f32 partial sums s0..s7 (four f64 sums s0..s3)
// of one row and its high 256 bits those of the next row, so each lane still
// accumulates exactly one s_j of one row in block order. The query block is broadcast
// into both halves. A single pair of vectors has no second row to pair with and runs
// the 256-bit form.
//
// The nearest-centre scan uses the panel form instead (below): panels of 16 f32 rows
// (8 f64 rows) stored in blocks, so each register load is two whole rows' values and
// the scan needs no pairing inserts.
//
// GCC 12's AVX-512 headers fill unused lanes from a self-initialised "undefined"
// vector, which -Wmaybe-uninitialized (and, for _mm512_cvtpd_ps, -Wuninitialized)
// reports once the intrinsics are inlined here (GCC bug 105593, fixed in GCC 13).
// Nothing in this file reads an uninitialised value. Set before the includes, so that
// it also covers the code of the shared headers instantiated here.
#if defined(__AVX512F__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "routing/distance_common.hpp"
#include "routing/distance_isa.hpp"
#include "routing/nearest_filter_kernels.hpp"

#if !defined(__AVX512F__)
#error "distance_skylake.cpp needs -mavx512f (x86-64 only, cmake/routing.cmake)"
#endif
#include <immintrin.h>

namespace skarvel::detail {
namespace {

// 256-bit halves of 512-bit registers, through the double-precision forms that
// AVX-512F has (the single-precision ones need AVX-512DQ).
__m512 pair_f32(__m256 lo, const float* hi) {
  return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(lo)),
                                             _mm256_castps_pd(_mm256_loadu_ps(hi)), 1));
}
__m512 broadcast_f32(const float* p) {
  return _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(_mm256_loadu_ps(p))));
}
__m256 high_f32(__m512 v) {
  return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
}

// One row in a 256-bit register, as in the AVX2 kernels.
template <typename Out>
void l2sq_f32_single(const float* q, const float* row, std::uint64_t dim, Out* out) {
  __m256 acc = _mm256_setzero_ps();
  std::uint64_t k = 0;
  for (; k + 8 <= dim; k += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(q + k), _mm256_loadu_ps(row + k));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
  }
  *out = static_cast<Out>(add_tail(q, row, k, dim, combine_f32(acc)));
}

template <typename Out>
void l2sq_f64_single(const double* q, const double* row, std::uint64_t dim, Out* out) {
  __m256d acc = _mm256_setzero_pd();
  std::uint64_t k = 0;
  for (; k + 4 <= dim; k += 4) {
    const __m256d d = _mm256_sub_pd(_mm256_loadu_pd(q + k), _mm256_loadu_pd(row + k));
    acc = _mm256_add_pd(acc, _mm256_mul_pd(d, d));
  }
  *out = static_cast<Out>(add_tail(q, row, k, dim, combine_f64(acc)));
}

// P pairs of rows (2P rows) per pass over the query.
template <int P>
void l2sq_f32_pairs(const float* q, const float* rows, std::uint64_t dim, float* out) {
  __m512 acc[P];
  for (int p = 0; p < P; ++p) acc[p] = _mm512_setzero_ps();
  std::uint64_t k = 0;
  for (; k + 8 <= dim; k += 8) {
    const __m512 qk = broadcast_f32(q + k);
    for (int p = 0; p < P; ++p) {
      const float* r0 = rows + static_cast<std::uint64_t>(2 * p) * dim + k;
      const __m512 c = pair_f32(_mm256_loadu_ps(r0), r0 + dim);
      const __m512 d = _mm512_sub_ps(qk, c);
      acc[p] = _mm512_add_ps(acc[p], _mm512_mul_ps(d, d));
    }
  }
  for (int p = 0; p < P; ++p) {
    const float* r0 = rows + static_cast<std::uint64_t>(2 * p) * dim;
    out[static_cast<std::ptrdiff_t>(2 * p)] =
        add_tail(q, r0, k, dim, combine_f32(_mm512_castps512_ps256(acc[p])));
    out[2 * p + 1] = add_tail(q, r0 + dim, k, dim, combine_f32(high_f32(acc[p])));
  }
}

template <int P>
void l2sq_f64_pairs(const double* q, const double* rows, std::uint64_t dim, float* out) {
  __m512d acc[P];
  for (int p = 0; p < P; ++p) acc[p] = _mm512_setzero_pd();
  std::uint64_t k = 0;
  for (; k + 4 <= dim; k += 4) {
    const __m512d qk = _mm512_broadcast_f64x4(_mm256_loadu_pd(q + k));
    for (int p = 0; p < P; ++p) {
      const double* r0 = rows + static_cast<std::uint64_t>(2 * p) * dim + k;
      const __m512d c = _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(r0)),
                                           _mm256_loadu_pd(r0 + dim), 1);
      const __m512d d = _mm512_sub_pd(qk, c);
      acc[p] = _mm512_add_pd(acc[p], _mm512_mul_pd(d, d));
    }
  }
  for (int p = 0; p < P; ++p) {
    const double* r0 = rows + static_cast<std::uint64_t>(2 * p) * dim;
    out[static_cast<std::ptrdiff_t>(2 * p)] =
        static_cast<float>(add_tail(q, r0, k, dim, combine_f64(_mm512_castpd512_pd256(acc[p]))));
    out[2 * p + 1] = static_cast<float>(
        add_tail(q, r0 + dim, k, dim, combine_f64(_mm512_extractf64x4_pd(acc[p], 1))));
  }
}

void l2sq_f32_skylake(const void* a, const void* b, std::uint64_t n, double* out) {
  l2sq_f32_single(static_cast<const float*>(a), static_cast<const float*>(b), n, out);
}

void l2sq_f64_skylake(const void* a, const void* b, std::uint64_t n, double* out) {
  l2sq_f64_single(static_cast<const double*>(a), static_cast<const double*>(b), n, out);
}

// Four pairs (eight rows) per pass over the query; fewer leave the adders waiting.
constexpr std::uint64_t kPairsPerGroup = 4;

void l2sq_f32_rows_skylake(const void* query, const void* rows, std::uint64_t n_rows,
                           std::uint64_t dim, float* out) {
  const auto* q = static_cast<const float*>(query);
  const auto* c = static_cast<const float*>(rows);
  std::uint64_t i = 0;
  for (; i + 2 * kPairsPerGroup <= n_rows; i += 2 * kPairsPerGroup) {
    l2sq_f32_pairs<kPairsPerGroup>(q, c + i * dim, dim, out + i);
  }
  for (; i + 2 <= n_rows; i += 2) l2sq_f32_pairs<1>(q, c + i * dim, dim, out + i);
  if (i < n_rows) l2sq_f32_single(q, c + i * dim, dim, out + i);
}

void l2sq_f64_rows_skylake(const void* query, const void* rows, std::uint64_t n_rows,
                           std::uint64_t dim, float* out) {
  const auto* q = static_cast<const double*>(query);
  const auto* c = static_cast<const double*>(rows);
  std::uint64_t i = 0;
  for (; i + 2 * kPairsPerGroup <= n_rows; i += 2 * kPairsPerGroup) {
    l2sq_f64_pairs<kPairsPerGroup>(q, c + i * dim, dim, out + i);
  }
  for (; i + 2 <= n_rows; i += 2) l2sq_f64_pairs<1>(q, c + i * dim, dim, out + i);
  if (i < n_rows) l2sq_f64_single(q, c + i * dim, dim, out + i);
}

// ---- Panel scan (PanelKernel, PanelRowsKernel in distance.hpp) --------------------
//
// Panels of 16 f32 rows (8 f64 rows). A block of a panel holds 8 f32 (4 f64) columns of
// every row, row after row, so one 64-byte load covers two rows' values of one set of
// partial sums: register i of a block accumulates rows 2i (low half) and 2i + 1 (high
// half), each lane one s_j of one row in block order, against the query block broadcast
// into both halves. After the last block the partial sums of all rows are combined in
// the fixed order with shuffles across registers, which leaves one register of row sums
// (in row order after a final permutation); the tail columns, stored one column per
// register, are then added to it one by one, lane per row.

constexpr std::uint64_t kF32PanelRows = 16;
constexpr std::uint64_t kF64PanelRows = 8;

// Row sums of a f32 panel: z[i] holds s0..s7 of row 2i, then s0..s7 of row 2i + 1.
// t_j = s_{j+4} + s_j, u0 = t2 + t0, u1 = t3 + t1, sum = u0 + u1, for all 16 rows.
__m512 combine_rows_f32(const __m512 (&z)[8]) {
  // t[m], quarter L: t0..t3 of row 4m + L.
  __m512 t[4];
  for (std::size_t m = 0; m < 4; ++m) {
    const __m512 lo = _mm512_shuffle_f32x4(z[2 * m], z[2 * m + 1], _MM_SHUFFLE(2, 0, 2, 0));
    const __m512 hi = _mm512_shuffle_f32x4(z[2 * m], z[2 * m + 1], _MM_SHUFFLE(3, 1, 3, 1));
    t[m] = _mm512_add_ps(hi, lo);
  }
  // u[h], quarter L: u0, u1 of row 8h + L, then u0, u1 of row 8h + 4 + L.
  __m512 u[2];
  for (std::size_t h = 0; h < 2; ++h) {
    const __m512 t01 = _mm512_shuffle_ps(t[2 * h], t[2 * h + 1], _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 t23 = _mm512_shuffle_ps(t[2 * h], t[2 * h + 1], _MM_SHUFFLE(3, 2, 3, 2));
    u[h] = _mm512_add_ps(t23, t01);
  }
  // Lane 4L + e: the sum of row L + 4e.
  const __m512 u0 = _mm512_shuffle_ps(u[0], u[1], _MM_SHUFFLE(2, 0, 2, 0));
  const __m512 u1 = _mm512_shuffle_ps(u[0], u[1], _MM_SHUFFLE(3, 1, 3, 1));
  const __m512 sums = _mm512_add_ps(u0, u1);
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return _mm512_permutexvar_ps(order, sums);
}

// Row sums of a f64 panel: z[i] holds s0..s3 of row 2i, then s0..s3 of row 2i + 1.
// (s2 + s0) + (s3 + s1) for all 8 rows.
__m512d combine_rows_f64(const __m512d (&z)[4]) {
  // v[m], quarter L: s2 + s0, s3 + s1 of row 4m + L.
  __m512d v[2];
  for (std::size_t m = 0; m < 2; ++m) {
    const __m512d lo = _mm512_shuffle_f64x2(z[2 * m], z[2 * m + 1], _MM_SHUFFLE(2, 0, 2, 0));
    const __m512d hi = _mm512_shuffle_f64x2(z[2 * m], z[2 * m + 1], _MM_SHUFFLE(3, 1, 3, 1));
    v[m] = _mm512_add_pd(hi, lo);
  }
  // Lane 2L + e: the sum of row L + 4e.
  const __m512d sums =
      _mm512_add_pd(_mm512_unpacklo_pd(v[0], v[1]), _mm512_unpackhi_pd(v[0], v[1]));
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  return _mm512_permutexvar_pd(order, sums);
}

// A panel's registers: kRegs per block, each two rows' partial sums.
struct PanelOpsF32 {
  using Scalar = float;
  using Vec = __m512;
  static constexpr std::uint64_t kRows = kF32PanelRows;
  static constexpr std::uint64_t kBlock = 8;
  static constexpr std::size_t kRegs = 8;
  static Vec zero() { return _mm512_setzero_ps(); }
  static Vec broadcast_block(const float* q) { return broadcast_f32(q); }
  static Vec broadcast(float s) { return _mm512_set1_ps(s); }
  static Vec load(const float* p) { return _mm512_loadu_ps(p); }
  static Vec squared_difference(Vec a, Vec b) {
    const Vec d = _mm512_sub_ps(a, b);
    return _mm512_mul_ps(d, d);
  }
  static Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
  static Vec combine_rows(const Vec (&z)[kRegs]) { return combine_rows_f32(z); }
  static void store_narrowed(float* out, Vec v) { _mm512_storeu_ps(out, v); }
};

struct PanelOpsF64 {
  using Scalar = double;
  using Vec = __m512d;
  static constexpr std::uint64_t kRows = kF64PanelRows;
  static constexpr std::uint64_t kBlock = 4;
  static constexpr std::size_t kRegs = 4;
  static Vec zero() { return _mm512_setzero_pd(); }
  static Vec broadcast_block(const double* q) { return _mm512_broadcast_f64x4(_mm256_loadu_pd(q)); }
  static Vec broadcast(double s) { return _mm512_set1_pd(s); }
  static Vec load(const double* p) { return _mm512_loadu_pd(p); }
  static Vec squared_difference(Vec a, Vec b) {
    const Vec d = _mm512_sub_pd(a, b);
    return _mm512_mul_pd(d, d);
  }
  static Vec add(Vec a, Vec b) { return _mm512_add_pd(a, b); }
  static Vec combine_rows(const Vec (&z)[kRegs]) { return combine_rows_f64(z); }
  // Round to nearest (the MXCSR default), like the scalar narrowing.
  static void store_narrowed(float* out, Vec v) { _mm256_storeu_ps(out, _mm512_cvtpd_ps(v)); }
};

// P consecutive panels per pass over the query.
template <typename Ops, int P>
void panel_group(const typename Ops::Scalar* q, const typename Ops::Scalar* panels,
                 std::uint64_t dim, float* out) {
  using S = typename Ops::Scalar;
  using V = typename Ops::Vec;
  constexpr std::uint64_t W = Ops::kRows;
  constexpr std::uint64_t B = Ops::kBlock;
  constexpr std::size_t kLanes = 64 / sizeof(S);
  const std::uint64_t full = dim / B * B;
  V acc[P][Ops::kRegs];
  for (int p = 0; p < P; ++p) {
    for (std::size_t i = 0; i < Ops::kRegs; ++i) acc[p][i] = Ops::zero();
  }
  for (std::uint64_t k = 0; k < full; k += B) {
    const V qk = Ops::broadcast_block(q + k);
    for (int p = 0; p < P; ++p) {
      const S* block = panels + p * W * dim + k * W;
      for (std::size_t i = 0; i < Ops::kRegs; ++i) {
        acc[p][i] = Ops::add(acc[p][i], Ops::squared_difference(qk, Ops::load(block + i * kLanes)));
      }
    }
  }
  for (int p = 0; p < P; ++p) {
    // With no complete block the partial sums are all +0 and so is their combination.
    V sum = Ops::combine_rows(acc[p]);
    const S* tail = panels + p * W * dim + full * W;
    for (std::uint64_t k = full; k < dim; ++k) {
      sum = Ops::add(
          sum, Ops::squared_difference(Ops::broadcast(q[k]), Ops::load(tail + (k - full) * W)));
    }
    Ops::store_narrowed(out + p * W, sum);
  }
}

// Groups of P panels, then single panels.
template <typename Ops, int P>
void panels_scan(const void* query, const void* panels, std::uint64_t n_panels, std::uint64_t dim,
                 float* out) {
  using S = typename Ops::Scalar;
  constexpr std::uint64_t W = Ops::kRows;
  const auto* q = static_cast<const S*>(query);
  const auto* c = static_cast<const S*>(panels);
  std::uint64_t p = 0;
  for (; p + P <= n_panels; p += P) panel_group<Ops, P>(q, c + p * W * dim, dim, out + p * W);
  for (; p < n_panels; ++p) panel_group<Ops, 1>(q, c + p * W * dim, dim, out + p * W);
}

// ---- Several queries over the panels (PanelBlockKernel) ---------------------------
//
// The panel scan above loads every block of a panel once per query: with many centres
// it streams the whole panel copy from the caches for each query, and waits on it. Here
// Q queries share each block load: a tile of Q queries by P panels keeps Q * P * kRegs
// accumulators (24 of the 32 ZMM registers), each lane still one s_j of one row and one
// query in block order, so every value is the panel kernel's, bit for bit.

template <typename Ops, int Q, int P>
void panel_tile(const typename Ops::Scalar* const (&q)[Q], const typename Ops::Scalar* panels,
                std::uint64_t dim, float* out, std::uint64_t out_stride) {
  using S = typename Ops::Scalar;
  using V = typename Ops::Vec;
  constexpr std::uint64_t W = Ops::kRows;
  constexpr std::uint64_t B = Ops::kBlock;
  constexpr std::size_t kLanes = 64 / sizeof(S);
  constexpr std::size_t R = Ops::kRegs;
  const std::uint64_t full = dim / B * B;
  V acc[Q][P][R];
  for (int j = 0; j < Q; ++j) {
    for (int p = 0; p < P; ++p) {
      for (std::size_t i = 0; i < R; ++i) acc[j][p][i] = Ops::zero();
    }
  }
  for (std::uint64_t k = 0; k < full; k += B) {
    V qk[Q];
    for (int j = 0; j < Q; ++j) qk[j] = Ops::broadcast_block(q[j] + k);
    for (int p = 0; p < P; ++p) {
      const S* block = panels + p * W * dim + k * W;
      for (std::size_t i = 0; i < R; ++i) {
        const V c = Ops::load(block + i * kLanes);
        for (int j = 0; j < Q; ++j) {
          acc[j][p][i] = Ops::add(acc[j][p][i], Ops::squared_difference(qk[j], c));
        }
      }
    }
  }
  for (int j = 0; j < Q; ++j) {
    for (int p = 0; p < P; ++p) {
      V sum = Ops::combine_rows(acc[j][p]);
      const S* tail = panels + p * W * dim + full * W;
      for (std::uint64_t k = full; k < dim; ++k) {
        sum = Ops::add(sum, Ops::squared_difference(Ops::broadcast(q[j][k]),
                                                    Ops::load(tail + (k - full) * W)));
      }
      Ops::store_narrowed(out + static_cast<std::uint64_t>(j) * out_stride + p * W, sum);
    }
  }
}

// Q queries over all the panels: tiles of P panels, then single panels.
template <typename Ops, int Q, int P>
void panel_tile_row(const typename Ops::Scalar* const (&q)[Q], const typename Ops::Scalar* panels,
                    std::uint64_t n_panels, std::uint64_t dim, float* out,
                    std::uint64_t out_stride) {
  constexpr std::uint64_t W = Ops::kRows;
  std::uint64_t p = 0;
  for (; p + P <= n_panels; p += P) {
    panel_tile<Ops, Q, P>(q, panels + p * W * dim, dim, out + p * W, out_stride);
  }
  for (; p < n_panels; ++p) {
    panel_tile<Ops, Q, 1>(q, panels + p * W * dim, dim, out + p * W, out_stride);
  }
}

// The `count` queries from queries[0] on, count < Q, as one tile of that many.
template <typename Ops, int Q, int P>
void panel_tile_rest(const void* const* queries, std::uint64_t count, const void* panels,
                     std::uint64_t n_panels, std::uint64_t dim, float* out,
                     std::uint64_t out_stride) {
  using S = typename Ops::Scalar;
  if constexpr (Q > 1) {
    constexpr int kRest = Q - 1;
    if (count < static_cast<std::uint64_t>(kRest)) {
      panel_tile_rest<Ops, kRest, P>(queries, count, panels, n_panels, dim, out, out_stride);
      return;
    }
    const S* q[kRest];
    for (int j = 0; j < kRest; ++j) q[j] = static_cast<const S*>(queries[j]);
    panel_tile_row<Ops, kRest, P>(q, static_cast<const S*>(panels), n_panels, dim, out, out_stride);
  }
}

template <typename Ops, int Q, int P>
void panels_block_scan(const void* const* queries, std::uint64_t n_queries, const void* panels,
                       std::uint64_t n_panels, std::uint64_t dim, float* out,
                       std::uint64_t out_stride) {
  using S = typename Ops::Scalar;
  const auto* c = static_cast<const S*>(panels);
  std::uint64_t j = 0;
  for (; j + Q <= n_queries; j += Q) {
    const S* q[Q];
    for (int i = 0; i < Q; ++i) q[i] = static_cast<const S*>(queries[j + static_cast<unsigned>(i)]);
    for (std::uint64_t i = j + Q; i < std::min<std::uint64_t>(j + std::uint64_t{2} * Q, n_queries);
         ++i) {
      prefetch_bytes(queries[i], dim * sizeof(S));
    }
    panel_tile_row<Ops, Q, P>(q, c, n_panels, dim, out + j * out_stride, out_stride);
  }
  if (j < n_queries) {
    panel_tile_rest<Ops, Q, P>(queries + j, n_queries - j, panels, n_panels, dim,
                               out + j * out_stride, out_stride);
  }
}

// One row's 256-bit register of partial sums, as in l2sq_f32_single / l2sq_f64_single.
struct RowOpsF32 {
  using Scalar = float;
  using Vec = __m256;
  static constexpr std::uint64_t kRows = kF32PanelRows;  // rows per panel
  static constexpr std::uint64_t kBlock = 8;             // columns per block
  static Vec zero() { return _mm256_setzero_ps(); }
  static Vec load(const float* p) { return _mm256_loadu_ps(p); }
  static Vec squared_difference(Vec a, Vec b) {
    const Vec d = _mm256_sub_ps(a, b);
    return _mm256_mul_ps(d, d);
  }
  static Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
  static float combine(Vec v) { return combine_f32(v); }
};

struct RowOpsF64 {
  using Scalar = double;
  using Vec = __m256d;
  static constexpr std::uint64_t kRows = kF64PanelRows;
  static constexpr std::uint64_t kBlock = 4;
  static Vec zero() { return _mm256_setzero_pd(); }
  static Vec load(const double* p) { return _mm256_loadu_pd(p); }
  static Vec squared_difference(Vec a, Vec b) {
    const Vec d = _mm256_sub_pd(a, b);
    return _mm256_mul_pd(d, d);
  }
  static Vec add(Vec a, Vec b) { return _mm256_add_pd(a, b); }
  static double combine(Vec v) { return combine_f64(v); }
};

// N rows of the panels on their own, row r against query q[r]; N independent chains
// keep the adder busy.
template <typename Ops, int N>
void panel_rows_n(const typename Ops::Scalar* const* q, const typename Ops::Scalar* panels,
                  std::uint64_t dim, const std::int32_t* rows, float* out) {
  using S = typename Ops::Scalar;
  constexpr std::uint64_t W = Ops::kRows;
  constexpr std::uint64_t B = Ops::kBlock;
  if (dim == 0) {  // no values: the sum of nothing (and `panels` may be null)
    for (int r = 0; r < N; ++r) out[r] = 0.0f;
    return;
  }
  const std::uint64_t full = dim / B * B;
  const S* base[N];
  typename Ops::Vec acc[N];
  for (int r = 0; r < N; ++r) {
    const auto row = static_cast<std::uint64_t>(rows[r]);
    base[r] = panels + row / W * W * dim + row % W * B;
    acc[r] = Ops::zero();
  }
  // Each block of a row lies on its own cache line, a panel row apart: the hardware
  // prefetcher does not follow that across pages, so ask for all of them first.
  for (int r = 0; r < N; ++r) {
    for (std::uint64_t k = 0; k < full; k += B) _mm_prefetch(base[r] + k * W, _MM_HINT_T0);
  }
  for (std::uint64_t k = 0; k < full; k += B) {
    for (int r = 0; r < N; ++r) {
      acc[r] = Ops::add(acc[r],
                        Ops::squared_difference(Ops::load(q[r] + k), Ops::load(base[r] + k * W)));
    }
  }
  for (int r = 0; r < N; ++r) {
    // The tail column k of row i lies at (k - full) * W + i after the blocks.
    const std::uint64_t i = static_cast<std::uint64_t>(rows[r]) % W;
    const S* tail = base[r] - i * B + full * W + i;
    S sum = Ops::combine(acc[r]);
    for (std::uint64_t k = full; k < dim; ++k) {
      const S d = q[r][k] - tail[(k - full) * W];
      const S sq = d * d;
      sum += sq;
    }
    out[r] = static_cast<float>(sum);
  }
}

template <typename T,
          void (*Four)(const T* const*, const T*, std::uint64_t, const std::int32_t*, float*),
          void (*One)(const T* const*, const T*, std::uint64_t, const std::int32_t*, float*)>
void panel_rows(const void* queries, const std::uint32_t* query_of, const void* panels,
                std::uint64_t dim, const std::int32_t* rows, std::uint64_t n_rows, float* out) {
  const auto* q = static_cast<const T*>(queries);
  const auto* c = static_cast<const T*>(panels);
  const T* query[4] = {q, q, q, q};
  std::uint64_t i = 0;
  for (; i + 4 <= n_rows; i += 4) {
    if (query_of != nullptr) {
      for (std::uint64_t r = 0; r < 4; ++r) query[r] = q + query_of[i + r] * dim;
    }
    Four(query, c, dim, rows + i, out + i);
  }
  for (; i < n_rows; ++i) {
    if (query_of != nullptr) query[0] = q + query_of[i] * dim;
    One(query, c, dim, rows + i, out + i);
  }
}

// ---- Quantised filter helpers (QuantiseKernel, QuantBoundsKernel) ----------------
//
// The arithmetic of quantise_plain and quant_bounds_plain (nearest_filter_kernels.hpp), eight
// doubles per register; only the order of the error sum's additions differs, which its
// bound allows.

template <typename T>
__m512d load8_pd(const T* p) {
  if constexpr (std::is_same_v<T, float>) {
    return _mm512_cvtps_pd(_mm256_loadu_ps(p));
  } else {
    return _mm512_loadu_pd(p);
  }
}

// The stats of a vectorised pass over the first k values (err_sq: its sum of squared
// differences) joined with those of quantise_plain over the rest: the pass's bound as in
// quantise_plain, then the two norms' squares added (the tail's bound already holds
// its own error).
QuantStats with_tail(double err_sq, std::int32_t sum, std::int32_t sum_sq, std::uint64_t k,
                     double m, double scale, const QuantStats& rest) {
  const double main_err = quant_error_bound(err_sq, k, m);
  QuantStats stats;
  stats.scale = scale;
  stats.sum = rest.sum + sum;
  stats.sum_sq = rest.sum_sq + sum_sq;
  stats.err = std::sqrt(main_err * main_err + rest.err * rest.err) * (1.0 + 0x1p-40);
  return stats;
}

template <typename T>
void quantise_skylake(const void* values, std::uint64_t n, double m, int offset, std::uint8_t* code,
                      QuantStats* out) {
  const auto* x = static_cast<const T*>(values);
  const double scale = m > 0 ? m / kQuantCodeMax : 0.0;
  const double inv = m > 0 ? kQuantCodeMax / m : 0.0;
  const __m512d vinv = _mm512_set1_pd(inv);
  const __m512d vscale = _mm512_set1_pd(scale);
  const __m512d round = _mm512_set1_pd(0x1.8p52);
  const __m512d hi = _mm512_set1_pd(kQuantCodeMax);
  const __m512d lo = _mm512_set1_pd(-kQuantCodeMax);
  const __m256i voff = _mm256_set1_epi32(offset);
  __m512d err = _mm512_setzero_pd();
  __m256i sum = _mm256_setzero_si256();
  __m256i sum_sq = _mm256_setzero_si256();
  std::uint64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m512d v = load8_pd(x + k);
    const __m512d r = _mm512_sub_pd(_mm512_add_pd(_mm512_mul_pd(v, vinv), round), round);
    const __m512d c = _mm512_min_pd(_mm512_max_pd(r, lo), hi);
    const __m256i ci = _mm512_cvttpd_epi32(c);
    const __m128i bytes = _mm512_cvtepi32_epi8(_mm512_castsi256_si512(_mm256_add_epi32(ci, voff)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(code + k), bytes);
    sum = _mm256_add_epi32(sum, ci);
    sum_sq = _mm256_add_epi32(sum_sq, _mm256_mullo_epi32(ci, ci));
    const __m512d diff = _mm512_sub_pd(v, _mm512_mul_pd(vscale, c));
    err = _mm512_add_pd(err, _mm512_mul_pd(diff, diff));
  }
  QuantStats rest;
  quantise_plain<T>(x + k, n - k, m, offset, code + k, &rest);
  // Zero-extended: a plain cast leaves the upper half undefined.
  const __m512i sum16 = _mm512_inserti64x4(_mm512_setzero_si512(), sum, 0);
  const __m512i sum_sq16 = _mm512_inserti64x4(_mm512_setzero_si512(), sum_sq, 0);
  *out = with_tail(_mm512_reduce_add_pd(err), _mm512_reduce_add_epi32(sum16),
                   _mm512_reduce_add_epi32(sum_sq16), k, m, scale, rest);
}

// Float values with a largest magnitude in [2^-100, 2^40] choose their codes in single
// precision, sixteen at a time: any codes in [-127, 127] are valid, since the error
// bound is measured from the codes actually chosen, and that measurement stays in double
// as in quantise_plain. (Within that range 127 / m and the products stay finite and
// normal in float; other inputs take the double form.)
void quantise_f32_skylake(const void* values, std::uint64_t n, double m, int offset,
                          std::uint8_t* code, QuantStats* out) {
  if (!(m >= 0x1p-100 && m <= 0x1p40)) {
    quantise_skylake<float>(values, n, m, offset, code, out);
    return;
  }
  const auto* x = static_cast<const float*>(values);
  const double scale = m / kQuantCodeMax;
  const __m512 vinv = _mm512_set1_ps(static_cast<float>(kQuantCodeMax / m));
  const __m512d vscale = _mm512_set1_pd(scale);
  constexpr auto kCodeMax = static_cast<std::int32_t>(kQuantCodeMax);
  const __m512i hi = _mm512_set1_epi32(kCodeMax);
  const __m512i lo = _mm512_set1_epi32(-kCodeMax);
  const __m512i voff = _mm512_set1_epi32(offset);
  __m512d err0 = _mm512_setzero_pd();
  __m512d err1 = _mm512_setzero_pd();
  __m512i sum = _mm512_setzero_si512();
  __m512i sum_sq = _mm512_setzero_si512();
  std::uint64_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m512 v = _mm512_loadu_ps(x + k);
    // Round to nearest (the MXCSR default), then clamp.
    const __m512i ci =
        _mm512_min_epi32(_mm512_max_epi32(_mm512_cvtps_epi32(_mm512_mul_ps(v, vinv)), lo), hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(code + k),
                     _mm512_cvtepi32_epi8(_mm512_add_epi32(ci, voff)));
    sum = _mm512_add_epi32(sum, ci);
    sum_sq = _mm512_add_epi32(sum_sq, _mm512_mullo_epi32(ci, ci));
    const __m512d v0 = _mm512_cvtps_pd(_mm512_castps512_ps256(v));
    const __m512d v1 =
        _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
    const __m512d c0 = _mm512_cvtepi32_pd(_mm512_castsi512_si256(ci));
    const __m512d c1 = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(ci, 1));
    const __m512d d0 = _mm512_sub_pd(v0, _mm512_mul_pd(vscale, c0));
    const __m512d d1 = _mm512_sub_pd(v1, _mm512_mul_pd(vscale, c1));
    err0 = _mm512_add_pd(err0, _mm512_mul_pd(d0, d0));
    err1 = _mm512_add_pd(err1, _mm512_mul_pd(d1, d1));
  }
  QuantStats rest;
  quantise_plain<float>(x + k, n - k, m, offset, code + k, &rest);
  *out = with_tail(_mm512_reduce_add_pd(_mm512_add_pd(err0, err1)), _mm512_reduce_add_epi32(sum),
                   _mm512_reduce_add_epi32(sum_sq), k, m, scale, rest);
}

double quant_bounds_skylake(std::uint64_t n, const std::int32_t* dots, const double* code_bias,
                            const double* scale, const double* sq_norm, double b, double two_sq,
                            double* lo) {
  const __m512d vb = _mm512_set1_pd(b);
  const __m512d vtwo = _mm512_set1_pd(two_sq);
  const __m512d rounding = _mm512_set1_pd(kQuantBoundsRounding);
  __m512d lowest = _mm512_set1_pd(__builtin_inf());
  std::uint64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m512d qc = _mm512_sub_pd(
        _mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(dots + j))),
        _mm512_loadu_pd(code_bias + j));
    const __m512d m = _mm512_mul_pd(_mm512_mul_pd(vtwo, _mm512_loadu_pd(scale + j)), qc);
    const __m512d base = _mm512_add_pd(vb, _mm512_loadu_pd(sq_norm + j));
    const __m512d r2 = _mm512_sub_pd(base, m);
    const __m512d err = _mm512_mul_pd(rounding, _mm512_add_pd(base, _mm512_abs_pd(m)));
    _mm512_storeu_pd(lo + j, _mm512_sub_pd(r2, err));
    lowest = _mm512_min_pd(lowest, _mm512_add_pd(r2, err));
  }
  const double tail =
      quant_bounds_plain(n - j, dots + j, code_bias + j, scale + j, sq_norm + j, b, two_sq, lo + j);
  const double main = _mm512_reduce_min_pd(lowest);
  return tail < main ? tail : main;
}

// The survivor test of survivors_plain, eight rows per register, the passing indices
// stored by a compressing store.
std::uint64_t survivors_skylake(std::uint64_t n, const double* lo, const double* err, double t,
                                double e, std::int32_t* out) {
  const __m512d up = _mm512_set1_pd(1.0 + kFilterSlack);
  const __m512d down = _mm512_set1_pd(1.0 - kFilterSlack);
  const __m512d vt = _mm512_set1_pd(t);
  const __m512d ve = _mm512_set1_pd(e);
  __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i eight = _mm256_set1_epi32(8);
  std::uint64_t m = 0;
  std::uint64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m512d reach =
        _mm512_mul_pd(_mm512_add_pd(vt, _mm512_add_pd(ve, _mm512_loadu_pd(err + j))), up);
    const __mmask8 keep =
        _mm512_cmp_pd_mask(_mm512_mul_pd(_mm512_loadu_pd(lo + j), down),
                           _mm512_mul_pd(_mm512_mul_pd(reach, reach), up), _CMP_LE_OQ);
    _mm512_mask_compressstoreu_epi32(out + m, static_cast<__mmask16>(keep),
                                     _mm512_castsi256_si512(index));
    m += static_cast<std::uint64_t>(__builtin_popcount(keep));
    index = _mm256_add_epi32(index, eight);
  }
  const std::uint64_t rest = survivors_plain(n - j, lo + j, err + j, t, e, out + m);
  for (std::uint64_t i = m; i < m + rest; ++i) out[i] += static_cast<std::int32_t>(j);
  return m + rest;
}

// Two f32 panels (four f64 panels) per pass: 16 accumulators of the 32 ZMM registers,
// and each query broadcast serves them all.
constexpr int kF32PanelsPerGroup = 2;
constexpr int kF64PanelsPerGroup = 4;

// Tiles of the block scan: three queries by one f32 panel (8 registers each) or by two
// f64 panels (4 each), 24 accumulators.
constexpr int kF32TileQueries = 3;
constexpr int kF32TilePanels = 1;
constexpr int kF64TileQueries = 3;
constexpr int kF64TilePanels = 2;

constexpr L2sqKernels kSkylake = {
    &l2sq_f32_skylake,
    &l2sq_f64_skylake,
    &l2sq_f32_rows_skylake,
    &l2sq_f64_rows_skylake,
    &panels_scan<PanelOpsF32, kF32PanelsPerGroup>,
    &panels_scan<PanelOpsF64, kF64PanelsPerGroup>,
    kF32PanelRows,
    kF64PanelRows,
    &panel_rows<float, &panel_rows_n<RowOpsF32, 4>, &panel_rows_n<RowOpsF32, 1>>,
    &panel_rows<double, &panel_rows_n<RowOpsF64, 4>, &panel_rows_n<RowOpsF64, 1>>,
    &panels_block_scan<PanelOpsF32, kF32TileQueries, kF32TilePanels>,
    &panels_block_scan<PanelOpsF64, kF64TileQueries, kF64TilePanels>,
    &quant_dots_plain,
    &quant_dots_block_plain,
    &quantise_f32_skylake,
    &quantise_skylake<double>,
    &quant_bounds_skylake,
    &max_magnitude_plain<float>,
    &max_magnitude_plain<double>,
    &survivors_skylake};

}  // namespace

const L2sqKernels* skylake_l2sq_kernels() { return &kSkylake; }

}  // namespace skarvel::detail
