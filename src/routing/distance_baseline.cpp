// Squared-Euclidean kernels of the baseline level (SSE2 on x86-64, portable code on any
// other architecture): l2sq_f32_baseline, l2sq_f64_baseline and their multi-row forms.
//
// Summation order, shared by every level and fixed so that results are bit-identical
// everywhere (d[k] = a[k] - b[k]; every difference, square and sum rounded on its own):
//   f32: partial sums s0..s7, s_j += d[8m + j]^2 over the complete blocks of 8 in
//        increasing m; t_j = s_{j+4} + s_j; u0 = t2 + t0, u1 = t3 + t1; sum = u0 + u1;
//        then the remaining elements added one by one.
//   f64: partial sums s0..s3 over blocks of 4; sum = (s2 + s0) + (s3 + s1); then the
//        remaining elements one by one.
// On x86-64 the eight f32 lanes live in two 128-bit registers (s0..s3, s4..s7) and the
// four f64 lanes in two (s0 s1, s2 s3); on every other architecture the same order is
// written in plain scalar code, which is the whole kernel set there (cmake/routing.cmake).
// Built with -ffp-contract=off: a contracted multiply-add would round once instead of
// twice and change the bits. Every operation must also round to its own type: a target
// that evaluates float expressions in a wider format (x87) would change them too.
#include <cfloat>
#include <cstdint>

#include "routing/distance_common.hpp"
#include "routing/distance_isa.hpp"
#include "routing/nearest_filter_kernels.hpp"

#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "the kernels need float and double arithmetic rounded to its own type (FLT_EVAL_METHOD 0)"
#endif

#if defined(SKARVEL_X86_64)
#include <emmintrin.h>
#endif

namespace skarvel::detail {
namespace {

#if defined(SKARVEL_X86_64)

// lo = s0..s3, hi = s4..s7.
float combine_f32(__m128 lo, __m128 hi) {
  const __m128 t = _mm_add_ps(hi, lo);                           // t_j = s_{j+4} + s_j
  const __m128 u = _mm_add_ps(_mm_movehl_ps(t, t), t);           // u0 = t2 + t0, u1 = t3 + t1
  return _mm_cvtss_f32(_mm_add_ss(u, _mm_shuffle_ps(u, u, 1)));  // u0 + u1
}

// lo = s0 s1, hi = s2 s3.
double combine_f64(__m128d lo, __m128d hi) {
  const __m128d v = _mm_add_pd(hi, lo);  // s2 + s0, s3 + s1
  return _mm_cvtsd_f64(_mm_add_sd(v, _mm_unpackhi_pd(v, v)));
}

// R rows at once, writing each sum converted to Out (double for the single-pair
// kernels, float for the rows kernels): the query block is loaded once for all of them and the R
// independent accumulator chains keep the adders busy.
template <int R, typename Out>
void l2sq_f32_group(const float* q, const float* rows, std::uint64_t dim, Out* out) {
  __m128 lo[R];
  __m128 hi[R];
  for (int r = 0; r < R; ++r) lo[r] = hi[r] = _mm_setzero_ps();
  std::uint64_t k = 0;
  for (; k + 8 <= dim; k += 8) {
    const __m128 q0 = _mm_loadu_ps(q + k);
    const __m128 q1 = _mm_loadu_ps(q + k + 4);
    for (int r = 0; r < R; ++r) {
      const float* row = rows + r * dim + k;
      const __m128 d0 = _mm_sub_ps(q0, _mm_loadu_ps(row));
      const __m128 d1 = _mm_sub_ps(q1, _mm_loadu_ps(row + 4));
      lo[r] = _mm_add_ps(lo[r], _mm_mul_ps(d0, d0));
      hi[r] = _mm_add_ps(hi[r], _mm_mul_ps(d1, d1));
    }
  }
  for (int r = 0; r < R; ++r) {
    // With no complete block the partial sums are all +0 and so is their combination.
    out[r] = static_cast<Out>(add_tail(q, rows + r * dim, k, dim, combine_f32(lo[r], hi[r])));
  }
}

template <int R, typename Out>
void l2sq_f64_group(const double* q, const double* rows, std::uint64_t dim, Out* out) {
  __m128d lo[R];
  __m128d hi[R];
  for (int r = 0; r < R; ++r) lo[r] = hi[r] = _mm_setzero_pd();
  std::uint64_t k = 0;
  for (; k + 4 <= dim; k += 4) {
    const __m128d q0 = _mm_loadu_pd(q + k);
    const __m128d q1 = _mm_loadu_pd(q + k + 2);
    for (int r = 0; r < R; ++r) {
      const double* row = rows + r * dim + k;
      const __m128d d0 = _mm_sub_pd(q0, _mm_loadu_pd(row));
      const __m128d d1 = _mm_sub_pd(q1, _mm_loadu_pd(row + 2));
      lo[r] = _mm_add_pd(lo[r], _mm_mul_pd(d0, d0));
      hi[r] = _mm_add_pd(hi[r], _mm_mul_pd(d1, d1));
    }
  }
  for (int r = 0; r < R; ++r) {
    out[r] = static_cast<Out>(add_tail(q, rows + r * dim, k, dim, combine_f64(lo[r], hi[r])));
  }
}

#else  // other architectures: the same order in scalar code

template <int R, typename Out>
void l2sq_f32_group(const float* q, const float* rows, std::uint64_t dim, Out* out) {
  for (int r = 0; r < R; ++r) {
    const float* row = rows + r * dim;
    float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::uint64_t k = 0;
    for (; k + 8 <= dim; k += 8) {
      for (int j = 0; j < 8; ++j) {
        const float d = q[k + j] - row[k + j];
        const float sq = d * d;
        s[j] += sq;
      }
    }
    const float t0 = s[4] + s[0], t1 = s[5] + s[1], t2 = s[6] + s[2], t3 = s[7] + s[3];
    const float u0 = t2 + t0, u1 = t3 + t1;
    out[r] = static_cast<Out>(add_tail(q, row, k, dim, u0 + u1));
  }
}

template <int R, typename Out>
void l2sq_f64_group(const double* q, const double* rows, std::uint64_t dim, Out* out) {
  for (int r = 0; r < R; ++r) {
    const double* row = rows + r * dim;
    double s[4] = {0, 0, 0, 0};
    std::uint64_t k = 0;
    for (; k + 4 <= dim; k += 4) {
      for (int j = 0; j < 4; ++j) {
        const double d = q[k + j] - row[k + j];
        const double sq = d * d;
        s[j] += sq;
      }
    }
    out[r] = static_cast<Out>(add_tail(q, row, k, dim, (s[2] + s[0]) + (s[3] + s[1])));
  }
}

#endif

// The single-pair kernels write the sum widened to double (f32) or the double sum
// (f64); the rows kernels write what the narrowing adapter would return.

void l2sq_f32_baseline(const void* a, const void* b, std::uint64_t n, double* out) {
  l2sq_f32_group<1>(static_cast<const float*>(a), static_cast<const float*>(b), n, out);
}

void l2sq_f64_baseline(const void* a, const void* b, std::uint64_t n, double* out) {
  l2sq_f64_group<1>(static_cast<const double*>(a), static_cast<const double*>(b), n, out);
}

// Four rows: eight accumulators plus the two query halves and the differences fit the
// 16 XMM registers.
constexpr int kRowsPerGroup = 4;

void l2sq_f32_rows_baseline(const void* query, const void* rows, std::uint64_t n_rows,
                            std::uint64_t dim, float* out) {
  const auto* q = static_cast<const float*>(query);
  const auto* c = static_cast<const float*>(rows);
  std::uint64_t i = 0;
  for (; i + kRowsPerGroup <= n_rows; i += kRowsPerGroup) {
    l2sq_f32_group<kRowsPerGroup>(q, c + i * dim, dim, out + i);
  }
  for (; i < n_rows; ++i) l2sq_f32_group<1>(q, c + i * dim, dim, out + i);
}

void l2sq_f64_rows_baseline(const void* query, const void* rows, std::uint64_t n_rows,
                            std::uint64_t dim, float* out) {
  const auto* q = static_cast<const double*>(query);
  const auto* c = static_cast<const double*>(rows);
  std::uint64_t i = 0;
  for (; i + kRowsPerGroup <= n_rows; i += kRowsPerGroup) {
    l2sq_f64_group<kRowsPerGroup>(q, c + i * dim, dim, out + i);
  }
  for (; i < n_rows; ++i) l2sq_f64_group<1>(q, c + i * dim, dim, out + i);
}

// On this level the lane-per-row panels lose to the multi-row kernels above (SSE2 has
// no cheap broadcast), so the scan keeps the row-major layout: panels one row wide,
// which is exactly row-major, scanned by the multi-row kernels.
constexpr L2sqKernels kBaseline = {&l2sq_f32_baseline,
                                   &l2sq_f64_baseline,
                                   &l2sq_f32_rows_baseline,
                                   &l2sq_f64_rows_baseline,
                                   &l2sq_f32_rows_baseline,
                                   &l2sq_f64_rows_baseline,
                                   1,
                                   1,
                                   &row_major_panel_rows<float, &l2sq_f32_rows_baseline>,
                                   &row_major_panel_rows<double, &l2sq_f64_rows_baseline>,
                                   &panel_block_by_query<&l2sq_f32_rows_baseline>,
                                   &panel_block_by_query<&l2sq_f64_rows_baseline>,
                                   &quant_dots_plain,
                                   &quant_dots_block_plain,
                                   &quantise_plain<float>,
                                   &quantise_plain<double>,
                                   &quant_bounds_plain,
                                   &max_magnitude_plain<float>,
                                   &max_magnitude_plain<double>,
                                   &survivors_plain};

}  // namespace

const L2sqKernels* baseline_l2sq_kernels() { return &kBaseline; }

}  // namespace skarvel::detail
