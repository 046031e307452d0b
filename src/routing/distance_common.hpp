// Pieces shared by the per-instruction-set kernel files (distance_<level>.cpp); the
// plain forms of the nearest filter's kernels are in nearest_filter_kernels.hpp.
//
// Everything here has internal linkage (an unnamed namespace), so every kernel file
// gets its own copy compiled with its own instruction-set flags. An inline function
// with external linkage would instead be merged by the linker into one copy, which
// could be the AVX one running on a processor without AVX.
#pragma once

#include <cstdint>

#include "routing/distance.hpp"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace skarvel::detail {
namespace {

// Adds the squared differences of elements k..n-1 to `sum` one by one, in index order:
// the tail that follows the complete blocks of the partial sums.
template <typename T>
T add_tail(const T* a, const T* b, std::uint64_t k, std::uint64_t n, T sum) {
  for (; k < n; ++k) {
    const T d = a[k] - b[k];
    const T sq = d * d;
    sum += sq;
  }
  return sum;
}

// ---- Single rows of one-row panels (plain row-major) --------------------------------

// The PanelRowsKernel of a level whose panels are one row wide: row r starts at
// r * dim, and the level's multi-row kernel computes it alone.
template <typename T, RowsKernel Rows>
void row_major_panel_rows(const void* queries, const std::uint32_t* query_of, const void* panels,
                          std::uint64_t dim, const std::int32_t* rows, std::uint64_t n_rows,
                          float* out) {
  const auto* q = static_cast<const T*>(queries);
  const auto* c = static_cast<const T*>(panels);
  for (std::uint64_t i = 0; i < n_rows; ++i) {
    const T* query = query_of == nullptr ? q : q + query_of[i] * dim;
    Rows(query, c + static_cast<std::uint64_t>(rows[i]) * dim, 1, dim, out + i);
  }
}

// Asks for the cache lines of `bytes` bytes from p. A block kernel reads a few queries
// side by side, each a short run of lines the hardware prefetcher barely picks up, so it
// fetches the next tile's queries while it works on the current one.
inline void prefetch_bytes(const void* p, std::uint64_t bytes) {
  const auto* c = static_cast<const char*>(p);
  for (std::uint64_t b = 0; b < bytes; b += 64) __builtin_prefetch(c + b);
}

// The PanelBlockKernel of a level without a tiled form: each query through the level's
// panel kernel on its own.
template <PanelKernel Panels>
void panel_block_by_query(const void* const* queries, std::uint64_t n_queries, const void* panels,
                          std::uint64_t n_panels, std::uint64_t dim, float* out,
                          std::uint64_t out_stride) {
  for (std::uint64_t j = 0; j < n_queries; ++j) {
    Panels(queries[j], panels, n_panels, dim, out + j * out_stride);
  }
}

#if defined(__AVX2__)

// s = s0..s7: t_j = s_{j+4} + s_j, u0 = t2 + t0, u1 = t3 + t1, then u0 + u1.
inline float combine_f32(__m256 s) {
  const __m128 lo = _mm256_castps256_ps128(s);
  const __m128 hi = _mm256_extractf128_ps(s, 1);
  const __m128 t = _mm_add_ps(hi, lo);
  const __m128 u = _mm_add_ps(_mm_movehl_ps(t, t), t);
  return _mm_cvtss_f32(_mm_add_ss(u, _mm_shuffle_ps(u, u, 1)));
}

// s = s0..s3: (s2 + s0) + (s3 + s1).
inline double combine_f64(__m256d s) {
  const __m128d lo = _mm256_castpd256_pd128(s);
  const __m128d hi = _mm256_extractf128_pd(s, 1);
  const __m128d v = _mm_add_pd(hi, lo);
  return _mm_cvtsd_f64(_mm_add_sd(v, _mm_unpackhi_pd(v, v)));
}

#endif

}  // namespace
}  // namespace skarvel::detail
