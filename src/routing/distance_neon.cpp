// Squared-Euclidean kernels and the quantised filter's dot products for aarch64 (the neon
// level): l2sq_f32_neon, l2sq_f64_neon, their multi-row forms and quant_dots_sdot. This
// file alone is compiled with -march=armv8.2-a+dotprod (and, like the whole routing
// library, -ffp-contract=off, so no multiply and add fuse); the dispatcher runs it only
// when the kernel reports the dot-product instructions (HWCAP_ASIMDDP).
//
// Same summation order as distance_baseline.cpp: the eight f32 partial sums s0..s7 of a
// row live in two 128-bit registers (s0..s3, s4..s7), the four f64 sums in two (s0 s1,
// s2 s3), lane j accumulating exactly s_j in block order. Several rows per pass share
// each query load; the 32 vector registers hold eight rows' sums.
//
// SDOT multiplies four signed bytes by four signed bytes per 32-bit lane and adds the
// four products to the lane, exactly. The query's bytes are unsigned (code +
// kQueryCodeOffset, 128), so the kernel takes q - 128 (a signed byte) and adds 128 times
// each row's byte sum: q * c = (q - 128) * c + 128 * c, every term an exact integer well
// inside 32 bits. The rest of the filter (quantising, bounds, magnitude, survivors) is
// the plain form of nearest_filter_kernels.hpp, vectorised for this file's flags.
#include <cstdint>
#include <cstring>

#include "routing/distance_common.hpp"
#include "routing/distance_isa.hpp"
#include "routing/nearest_filter_kernels.hpp"

#if !defined(__ARM_NEON) || !defined(__ARM_FEATURE_DOTPROD)
#error "distance_neon.cpp needs -march=armv8.2-a+dotprod (aarch64 only, cmake/routing.cmake)"
#endif
#include <arm_neon.h>

namespace skarvel::detail {
namespace {

// lo = s0..s3, hi = s4..s7: t_j = s_{j+4} + s_j; u0 = t2 + t0, u1 = t3 + t1; u0 + u1.
float combine_f32(float32x4_t lo, float32x4_t hi) {
  const float32x4_t t = vaddq_f32(hi, lo);
  const float32x2_t u = vadd_f32(vget_high_f32(t), vget_low_f32(t));
  return vget_lane_f32(u, 0) + vget_lane_f32(u, 1);
}

// lo = s0 s1, hi = s2 s3: (s2 + s0) + (s3 + s1).
double combine_f64(float64x2_t lo, float64x2_t hi) {
  const float64x2_t v = vaddq_f64(hi, lo);
  return vgetq_lane_f64(v, 0) + vgetq_lane_f64(v, 1);
}

template <int R, typename Out>
void l2sq_f32_group(const float* q, const float* rows, std::uint64_t dim, Out* out) {
  float32x4_t lo[R];
  float32x4_t hi[R];
  for (int r = 0; r < R; ++r) lo[r] = hi[r] = vdupq_n_f32(0.0f);
  std::uint64_t k = 0;
  for (; k + 8 <= dim; k += 8) {
    const float32x4_t q0 = vld1q_f32(q + k);
    const float32x4_t q1 = vld1q_f32(q + k + 4);
    for (int r = 0; r < R; ++r) {
      const float* row = rows + r * dim + k;
      const float32x4_t d0 = vsubq_f32(q0, vld1q_f32(row));
      const float32x4_t d1 = vsubq_f32(q1, vld1q_f32(row + 4));
      lo[r] = vaddq_f32(lo[r], vmulq_f32(d0, d0));
      hi[r] = vaddq_f32(hi[r], vmulq_f32(d1, d1));
    }
  }
  for (int r = 0; r < R; ++r) {
    out[r] = static_cast<Out>(add_tail(q, rows + r * dim, k, dim, combine_f32(lo[r], hi[r])));
  }
}

template <int R, typename Out>
void l2sq_f64_group(const double* q, const double* rows, std::uint64_t dim, Out* out) {
  float64x2_t lo[R];
  float64x2_t hi[R];
  for (int r = 0; r < R; ++r) lo[r] = hi[r] = vdupq_n_f64(0.0);
  std::uint64_t k = 0;
  for (; k + 4 <= dim; k += 4) {
    const float64x2_t q0 = vld1q_f64(q + k);
    const float64x2_t q1 = vld1q_f64(q + k + 2);
    for (int r = 0; r < R; ++r) {
      const double* row = rows + r * dim + k;
      const float64x2_t d0 = vsubq_f64(q0, vld1q_f64(row));
      const float64x2_t d1 = vsubq_f64(q1, vld1q_f64(row + 2));
      lo[r] = vaddq_f64(lo[r], vmulq_f64(d0, d0));
      hi[r] = vaddq_f64(hi[r], vmulq_f64(d1, d1));
    }
  }
  for (int r = 0; r < R; ++r) {
    out[r] = static_cast<Out>(add_tail(q, rows + r * dim, k, dim, combine_f64(lo[r], hi[r])));
  }
}

void l2sq_f32_neon(const void* a, const void* b, std::uint64_t n, double* out) {
  l2sq_f32_group<1>(static_cast<const float*>(a), static_cast<const float*>(b), n, out);
}

void l2sq_f64_neon(const void* a, const void* b, std::uint64_t n, double* out) {
  l2sq_f64_group<1>(static_cast<const double*>(a), static_cast<const double*>(b), n, out);
}

// Eight rows: sixteen accumulators, the query block and the differences fit the 32
// vector registers.
constexpr int kRowsPerGroup = 8;

template <typename T, void (*Group8)(const T*, const T*, std::uint64_t, float*),
          void (*Group1)(const T*, const T*, std::uint64_t, float*)>
void rows_neon(const void* query, const void* rows, std::uint64_t n_rows, std::uint64_t dim,
               float* out) {
  const auto* q = static_cast<const T*>(query);
  const auto* c = static_cast<const T*>(rows);
  std::uint64_t i = 0;
  for (; i + kRowsPerGroup <= n_rows; i += kRowsPerGroup) Group8(q, c + i * dim, dim, out + i);
  for (; i < n_rows; ++i) Group1(q, c + i * dim, dim, out + i);
}

constexpr auto l2sq_f32_rows_neon =
    &rows_neon<float, &l2sq_f32_group<kRowsPerGroup, float>, &l2sq_f32_group<1, float>>;
constexpr auto l2sq_f64_rows_neon =
    &rows_neon<double, &l2sq_f64_group<kRowsPerGroup, float>, &l2sq_f64_group<1, float>>;

// Every unsigned byte minus 128 is a signed byte; with another offset some would not be.
static_assert(kQueryCodeOffset == 128, "the SDOT form takes the query code offset as 128");

void quant_dots_sdot(const std::uint8_t* query, const std::int8_t* panels, std::uint64_t n_panels,
                     std::uint64_t dp, std::int32_t* out) {
  constexpr std::uint64_t kRows = kQuantPanelRows;  // 16: four registers of four rows
  const int8x16_t ones = vdupq_n_s8(1);
  const uint8x16_t offset = vdupq_n_u8(static_cast<std::uint8_t>(kQueryCodeOffset));
  for (std::uint64_t p = 0; p < n_panels; ++p) {
    int32x4_t dots[4];
    int32x4_t sums[4];
    for (int i = 0; i < 4; ++i) dots[i] = sums[i] = vdupq_n_s32(0);
    const std::int8_t* panel = panels + p * kRows * dp;
    for (std::uint64_t g = 0; g < dp; g += 4) {
      std::uint32_t q4;
      std::memcpy(&q4, query + g, sizeof q4);
      // Each byte minus 128, as a signed byte, in every lane.
      const int8x16_t qs =
          vreinterpretq_s8_u8(vsubq_u8(vreinterpretq_u8_u32(vdupq_n_u32(q4)), offset));
      const std::int8_t* block = panel + g * kRows;
      for (int i = 0; i < 4; ++i) {
        const int8x16_t c = vld1q_s8(block + 16 * i);  // rows 4i..4i+3, four bytes each
        dots[i] = vdotq_s32(dots[i], qs, c);
        sums[i] = vdotq_s32(sums[i], ones, c);
      }
    }
    for (int i = 0; i < 4; ++i) {
      vst1q_s32(out + p * kRows + 4 * i, vmlaq_n_s32(dots[i], sums[i], kQueryCodeOffset));
    }
  }
}

void quant_dots_block_sdot(const std::uint8_t* queries, std::uint64_t n_queries,
                           const std::int8_t* panels, std::uint64_t n_panels, std::uint64_t dp,
                           std::int32_t* out, std::uint64_t out_stride) {
  for (std::uint64_t j = 0; j < n_queries; ++j) {
    quant_dots_sdot(queries + j * dp, panels, n_panels, dp, out + j * out_stride);
  }
}

// Panels one row wide (row-major), scanned by the multi-row kernels, as on baseline.
constexpr L2sqKernels kNeon = {&l2sq_f32_neon,
                               &l2sq_f64_neon,
                               l2sq_f32_rows_neon,
                               l2sq_f64_rows_neon,
                               l2sq_f32_rows_neon,
                               l2sq_f64_rows_neon,
                               1,
                               1,
                               &row_major_panel_rows<float, l2sq_f32_rows_neon>,
                               &row_major_panel_rows<double, l2sq_f64_rows_neon>,
                               &panel_block_by_query<l2sq_f32_rows_neon>,
                               &panel_block_by_query<l2sq_f64_rows_neon>,
                               &quant_dots_sdot,
                               &quant_dots_block_sdot,
                               &quantise_plain<float>,
                               &quantise_plain<double>,
                               &quant_bounds_plain,
                               &max_magnitude_plain<float>,
                               &max_magnitude_plain<double>,
                               &survivors_plain};

}  // namespace

const L2sqKernels* neon_l2sq_kernels() { return &kNeon; }

}  // namespace skarvel::detail
