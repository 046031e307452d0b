// Pieces shared by the per-instruction-set kernel files (distance_<level>.cpp).
//
// Everything here has internal linkage (an unnamed namespace), so every kernel file
// gets its own copy compiled with its own instruction-set flags. An inline function
// with external linkage would instead be merged by the linker into one copy, which
// could be the AVX one running on a processor without AVX.
#pragma once

#include <cstdint>
#include <type_traits>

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

// ---- Panel scan -------------------------------------------------------------------
//
// One generic body for every level; `Ops` supplies the level's register type and its
// operations (each a single instruction; no fused multiply-add):
//
//   Scalar, Vec, kWidth     scalar type, register type, lanes per register (= rows per
//                           panel)
//   zero(), broadcast(s), load(p), sub(a, b), mul(a, b), add(a, b)
//   store_narrowed(out, v)  writes the kWidth lanes rounded to float
//
// For f32, acc[j] (j = 0..7) holds the partial sum s_j of all kWidth rows of a panel;
// for f64 acc[j] (j = 0..3). Every operation is lane-wise, so lane i runs exactly the
// scalar sequence of row i: s_j += (q[kB + j] - c[kB + j])^2 over the complete blocks,
// the fixed combination, the tail one by one, the rounding to float.

// f32: t_j = s_{j+4} + s_j, u0 = t2 + t0, u1 = t3 + t1, sum = u0 + u1.
template <typename Ops>
typename Ops::Vec combine_panel(const typename Ops::Vec (&s)[8]) {
  const auto t0 = Ops::add(s[4], s[0]);
  const auto t1 = Ops::add(s[5], s[1]);
  const auto t2 = Ops::add(s[6], s[2]);
  const auto t3 = Ops::add(s[7], s[3]);
  return Ops::add(Ops::add(t2, t0), Ops::add(t3, t1));
}

// f64: (s2 + s0) + (s3 + s1).
template <typename Ops>
typename Ops::Vec combine_panel(const typename Ops::Vec (&s)[4]) {
  return Ops::add(Ops::add(s[2], s[0]), Ops::add(s[3], s[1]));
}

// P consecutive panels per pass over the query: the broadcast of each query element is
// shared by the P panels, and P * B accumulator chains keep the adders busy.
template <typename Ops, int P>
void l2sq_panel_group(const typename Ops::Scalar* q, const typename Ops::Scalar* panels,
                      std::uint64_t dim, float* out) {
  using S = typename Ops::Scalar;
  using V = typename Ops::Vec;
  constexpr std::uint64_t W = Ops::kWidth;
  constexpr int B = std::is_same_v<S, float> ? 8 : 4;  // columns per block
  V acc[P][B];
  for (int p = 0; p < P; ++p) {
    for (int j = 0; j < B; ++j) acc[p][j] = Ops::zero();
  }
  std::uint64_t k = 0;
  for (; k + B <= dim; k += B) {
    for (int j = 0; j < B; ++j) {
      const V qk = Ops::broadcast(q[k + j]);
      for (int p = 0; p < P; ++p) {
        const V d = Ops::sub(qk, Ops::load(panels + p * W * dim + (k + j) * W));
        acc[p][j] = Ops::add(acc[p][j], Ops::mul(d, d));
      }
    }
  }
  for (int p = 0; p < P; ++p) {
    // With no complete block the partial sums are all +0 and so is their combination.
    V sum = combine_panel<Ops>(acc[p]);
    const S* panel = panels + p * W * dim;
    for (std::uint64_t t = k; t < dim; ++t) {
      const V d = Ops::sub(Ops::broadcast(q[t]), Ops::load(panel + t * W));
      sum = Ops::add(sum, Ops::mul(d, d));
    }
    Ops::store_narrowed(out + p * W, sum);
  }
}

// The PanelKernel of one level: groups of P panels, then single panels.
template <typename Ops, int P>
void l2sq_panels(const void* query, const void* panels, std::uint64_t n_panels, std::uint64_t dim,
                 float* out) {
  using S = typename Ops::Scalar;
  constexpr std::uint64_t W = Ops::kWidth;
  const auto* q = static_cast<const S*>(query);
  const auto* c = static_cast<const S*>(panels);
  std::uint64_t p = 0;
  for (; p + P <= n_panels; p += P) l2sq_panel_group<Ops, P>(q, c + p * W * dim, dim, out + p * W);
  for (; p < n_panels; ++p) l2sq_panel_group<Ops, 1>(q, c + p * W * dim, dim, out + p * W);
}

// ---- Quantised filter, plain form ---------------------------------------------------
//
// Integer sums are exact in any order, so this form and the VNNI one (distance_ice.cpp)
// give the same values; the compiler vectorises these loops for each file's flags.
// |sum| <= dp * 255 * 127, which the caller keeps below 2^31.

inline void quant_dots_plain(const std::uint8_t* query, const std::int8_t* panels,
                             std::uint64_t n_panels, std::uint64_t dp, std::int32_t* out) {
  constexpr std::uint64_t kRows = 16;
  for (std::uint64_t p = 0; p < n_panels; ++p) {
    std::int32_t acc[kRows] = {};
    const std::int8_t* panel = panels + p * kRows * dp;
    for (std::uint64_t g = 0; g < dp; g += 4) {
      const std::int8_t* block = panel + g * kRows;
      for (std::uint64_t i = 0; i < kRows; ++i) {
        std::int32_t s = 0;
        for (std::uint64_t t = 0; t < 4; ++t) {
          s +=
              static_cast<std::int32_t>(query[g + t]) * static_cast<std::int32_t>(block[i * 4 + t]);
        }
        acc[i] += s;
      }
    }
    for (std::uint64_t i = 0; i < kRows; ++i) out[p * kRows + i] = acc[i];
  }
}

inline void quant_dots_block_plain(const std::uint8_t* queries, std::uint64_t n_queries,
                                   const std::int8_t* panels, std::uint64_t n_panels,
                                   std::uint64_t dp, std::int32_t* out, std::uint64_t out_stride) {
  for (std::uint64_t j = 0; j < n_queries; ++j) {
    quant_dots_plain(queries + j * dp, panels, n_panels, dp, out + j * out_stride);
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
