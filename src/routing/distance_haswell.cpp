// Squared-Euclidean kernels for AVX2: l2sq_f32_haswell, l2sq_f64_haswell and their
// multi-row forms. This file alone is compiled with -mavx2 (and, like the whole
// routing library, -ffp-contract=off); the dispatcher runs it only after checking
// that the processor has AVX2 and the OS saves the YMM registers.
//
// Same summation order as distance_baseline.cpp: one 256-bit register holds the eight
// f32 partial sums s0..s7 (or the four f64 sums s0..s3) of one row, so lane j is
// exactly s_j. Speed comes from scanning several centre rows per pass over the query:
// the rows' accumulator chains are independent and the query block is loaded once.
#include <algorithm>
#include <cstdint>

#include "routing/distance_common.hpp"
#include "routing/distance_isa.hpp"
#include "routing/nearest_filter_kernels.hpp"

#if !defined(__AVX2__)
#error "distance_haswell.cpp needs -mavx2 (x86-64 only, cmake/routing.cmake)"
#endif
#include <immintrin.h>

namespace skarvel::detail {
namespace {

template <int R, typename Out>
void l2sq_f32_group(const float* q, const float* rows, std::uint64_t dim, Out* out) {
  __m256 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
  std::uint64_t k = 0;
  for (; k + 8 <= dim; k += 8) {
    const __m256 qk = _mm256_loadu_ps(q + k);
    for (int r = 0; r < R; ++r) {
      const __m256 d = _mm256_sub_ps(qk, _mm256_loadu_ps(rows + r * dim + k));
      acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(d, d));
    }
  }
  for (int r = 0; r < R; ++r) {
    out[r] = static_cast<Out>(add_tail(q, rows + r * dim, k, dim, combine_f32(acc[r])));
  }
}

template <int R, typename Out>
void l2sq_f64_group(const double* q, const double* rows, std::uint64_t dim, Out* out) {
  __m256d acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_pd();
  std::uint64_t k = 0;
  for (; k + 4 <= dim; k += 4) {
    const __m256d qk = _mm256_loadu_pd(q + k);
    for (int r = 0; r < R; ++r) {
      const __m256d d = _mm256_sub_pd(qk, _mm256_loadu_pd(rows + r * dim + k));
      acc[r] = _mm256_add_pd(acc[r], _mm256_mul_pd(d, d));
    }
  }
  for (int r = 0; r < R; ++r) {
    out[r] = static_cast<Out>(add_tail(q, rows + r * dim, k, dim, combine_f64(acc[r])));
  }
}

void l2sq_f32_haswell(const void* a, const void* b, std::uint64_t n, double* out) {
  l2sq_f32_group<1>(static_cast<const float*>(a), static_cast<const float*>(b), n, out);
}

void l2sq_f64_haswell(const void* a, const void* b, std::uint64_t n, double* out) {
  l2sq_f64_group<1>(static_cast<const double*>(a), static_cast<const double*>(b), n, out);
}

// Eight rows: eight accumulators, the query block and the differences fit the 16 YMM
// registers, and eight independent add chains hide the adder latency.
constexpr int kRowsPerGroup = 8;

void l2sq_f32_rows_haswell(const void* query, const void* rows, std::uint64_t n_rows,
                           std::uint64_t dim, float* out) {
  const auto* q = static_cast<const float*>(query);
  const auto* c = static_cast<const float*>(rows);
  std::uint64_t i = 0;
  for (; i + kRowsPerGroup <= n_rows; i += kRowsPerGroup) {
    l2sq_f32_group<kRowsPerGroup>(q, c + i * dim, dim, out + i);
  }
  if (i + 4 <= n_rows) {
    l2sq_f32_group<4>(q, c + i * dim, dim, out + i);
    i += 4;
  }
  for (; i < n_rows; ++i) l2sq_f32_group<1>(q, c + i * dim, dim, out + i);
}

void l2sq_f64_rows_haswell(const void* query, const void* rows, std::uint64_t n_rows,
                           std::uint64_t dim, float* out) {
  const auto* q = static_cast<const double*>(query);
  const auto* c = static_cast<const double*>(rows);
  std::uint64_t i = 0;
  for (; i + kRowsPerGroup <= n_rows; i += kRowsPerGroup) {
    l2sq_f64_group<kRowsPerGroup>(q, c + i * dim, dim, out + i);
  }
  if (i + 4 <= n_rows) {
    l2sq_f64_group<4>(q, c + i * dim, dim, out + i);
    i += 4;
  }
  for (; i < n_rows; ++i) l2sq_f64_group<1>(q, c + i * dim, dim, out + i);
}

// ---- Several queries over the rows (PanelBlockKernel) -------------------------------
//
// Two queries share each row load: a tile of Q queries by R rows keeps Q * R accumulators
// (8 of the 16 YMM registers, beside the two query blocks and the temporaries), each one
// row's partial sums for one query in block order, so every value is the rows kernel's.

template <typename T>
struct RowTileOps;

template <>
struct RowTileOps<float> {
  using Vec = __m256;
  static constexpr std::uint64_t kBlock = 8;
  static Vec zero() { return _mm256_setzero_ps(); }
  static Vec load(const float* p) { return _mm256_loadu_ps(p); }
  static Vec sub(Vec a, Vec b) { return _mm256_sub_ps(a, b); }
  static Vec mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
  static Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
  static float combine(Vec v) { return combine_f32(v); }
};

template <>
struct RowTileOps<double> {
  using Vec = __m256d;
  static constexpr std::uint64_t kBlock = 4;
  static Vec zero() { return _mm256_setzero_pd(); }
  static Vec load(const double* p) { return _mm256_loadu_pd(p); }
  static Vec sub(Vec a, Vec b) { return _mm256_sub_pd(a, b); }
  static Vec mul(Vec a, Vec b) { return _mm256_mul_pd(a, b); }
  static Vec add(Vec a, Vec b) { return _mm256_add_pd(a, b); }
  static double combine(Vec v) { return combine_f64(v); }
};

template <typename T, int Q, int R>
void row_tile(const T* const (&q)[Q], const T* rows, std::uint64_t dim, float* out,
              std::uint64_t out_stride) {
  using Ops = RowTileOps<T>;
  using V = typename Ops::Vec;
  constexpr std::uint64_t B = Ops::kBlock;
  V acc[Q][R];
  for (int j = 0; j < Q; ++j) {
    for (int r = 0; r < R; ++r) acc[j][r] = Ops::zero();
  }
  std::uint64_t k = 0;
  for (; k + B <= dim; k += B) {
    V qk[Q];
    for (int j = 0; j < Q; ++j) qk[j] = Ops::load(q[j] + k);
    for (int r = 0; r < R; ++r) {
      const V c = Ops::load(rows + static_cast<std::uint64_t>(r) * dim + k);
      for (int j = 0; j < Q; ++j) {
        const V d = Ops::sub(qk[j], c);
        acc[j][r] = Ops::add(acc[j][r], Ops::mul(d, d));
      }
    }
  }
  for (int j = 0; j < Q; ++j) {
    for (int r = 0; r < R; ++r) {
      const T* row = rows + static_cast<std::uint64_t>(r) * dim;
      out[static_cast<std::uint64_t>(j) * out_stride + static_cast<std::uint64_t>(r)] =
          static_cast<float>(add_tail(q[j], row, k, dim, Ops::combine(acc[j][r])));
    }
  }
}

constexpr int kTileQueries = 2;
constexpr int kTileRows = 4;

template <typename T, RowsKernel Rows>
void rows_block_haswell(const void* const* queries, std::uint64_t n_queries, const void* panels,
                        std::uint64_t n_rows, std::uint64_t dim, float* out,
                        std::uint64_t out_stride) {
  const auto* c = static_cast<const T*>(panels);
  std::uint64_t j = 0;
  for (; j + kTileQueries <= n_queries; j += kTileQueries) {
    const T* q[kTileQueries];
    for (int i = 0; i < kTileQueries; ++i) {
      q[i] = static_cast<const T*>(queries[j + static_cast<unsigned>(i)]);
    }
    const std::uint64_t next_end =
        std::min<std::uint64_t>(j + std::uint64_t{2} * kTileQueries, n_queries);
    for (std::uint64_t i = j + kTileQueries; i < next_end; ++i) {
      prefetch_bytes(queries[i], dim * sizeof(T));
    }
    float* o = out + j * out_stride;
    std::uint64_t r = 0;
    for (; r + kTileRows <= n_rows; r += kTileRows) {
      row_tile<T, kTileQueries, kTileRows>(q, c + r * dim, dim, o + r, out_stride);
    }
    for (; r < n_rows; ++r) row_tile<T, kTileQueries, 1>(q, c + r * dim, dim, o + r, out_stride);
  }
  // An odd query alone, through the rows kernel.
  for (; j < n_queries; ++j) Rows(queries[j], panels, n_rows, dim, out + j * out_stride);
}

// Measured here, the lane-per-row panels (8 f32 rows per register) run slower on this
// level than the multi-row kernels above, so the scan keeps the row-major layout:
// panels one row wide, which is exactly row-major, scanned by the multi-row kernels.
constexpr L2sqKernels kHaswell = {&l2sq_f32_haswell,
                                  &l2sq_f64_haswell,
                                  &l2sq_f32_rows_haswell,
                                  &l2sq_f64_rows_haswell,
                                  &l2sq_f32_rows_haswell,
                                  &l2sq_f64_rows_haswell,
                                  1,
                                  1,
                                  &row_major_panel_rows<float, &l2sq_f32_rows_haswell>,
                                  &row_major_panel_rows<double, &l2sq_f64_rows_haswell>,
                                  &rows_block_haswell<float, &l2sq_f32_rows_haswell>,
                                  &rows_block_haswell<double, &l2sq_f64_rows_haswell>,
                                  &quant_dots_plain,
                                  &quant_dots_block_plain,
                                  &quantise_plain<float>,
                                  &quantise_plain<double>,
                                  &quant_bounds_plain,
                                  &max_magnitude_plain<float>,
                                  &max_magnitude_plain<double>,
                                  &survivors_plain};

}  // namespace

const L2sqKernels* haswell_l2sq_kernels() { return &kHaswell; }

}  // namespace skarvel::detail
