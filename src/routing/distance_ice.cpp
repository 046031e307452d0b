// The quantised filter's integer dot products with AVX-512 VNNI (the ice level). This
// file alone is compiled with -mavx512f -mavx512vnni; the dispatcher runs it only when
// the processor has the ice capability bit and the OS saves the ZMM state.
//
// One vpdpbusd multiplies four unsigned query bytes by four signed centre bytes of each
// of 16 rows and adds the four products to that row's 32-bit sum, exactly (no
// saturation in this form). The panel layout (QuantDotKernel in distance.hpp) puts the
// four bytes of a row's column group in one 32-bit lane, so a panel column group is one
// 64-byte load and the query's four bytes are one broadcast.
#include <cstdint>
#include <cstring>

#include "routing/distance_isa.hpp"

#if !(defined(__AVX512F__) && defined(__AVX512VNNI__))
#error "distance_ice.cpp needs -mavx512f -mavx512vnni (x86-64 only, cmake/routing.cmake)"
#endif
#include <immintrin.h>

namespace skarvel::detail {
namespace {

constexpr std::uint64_t kRows = kQuantPanelRows;

__m512i broadcast4(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return _mm512_set1_epi32(v);
}

// P consecutive panels for one query. Two sums per panel (even and odd column groups,
// added at the end: integer sums are exact in any order), so that 2P independent
// chains cover the latency of vpdpbusd.
template <int P>
void dots_group(const std::uint8_t* q, const std::int8_t* panels, std::uint64_t dp,
                std::int32_t* out) {
  __m512i even[P], odd[P];
  for (int p = 0; p < P; ++p) even[p] = odd[p] = _mm512_setzero_si512();
  std::uint64_t g = 0;
  for (; g + 8 <= dp; g += 8) {
    const __m512i q0 = broadcast4(q + g);
    const __m512i q1 = broadcast4(q + g + 4);
    for (int p = 0; p < P; ++p) {
      const std::int8_t* c = panels + p * kRows * dp + g * kRows;
      even[p] = _mm512_dpbusd_epi32(even[p], q0, _mm512_loadu_si512(c));
      odd[p] = _mm512_dpbusd_epi32(odd[p], q1, _mm512_loadu_si512(c + 4 * kRows));
    }
  }
  if (g < dp) {
    const __m512i q0 = broadcast4(q + g);
    for (int p = 0; p < P; ++p) {
      even[p] =
          _mm512_dpbusd_epi32(even[p], q0, _mm512_loadu_si512(panels + p * kRows * dp + g * kRows));
    }
  }
  for (int p = 0; p < P; ++p)
    _mm512_storeu_si512(out + p * kRows, _mm512_add_epi32(even[p], odd[p]));
}

void quant_dots_vnni(const std::uint8_t* query, const std::int8_t* panels, std::uint64_t n_panels,
                     std::uint64_t dp, std::int32_t* out) {
  std::uint64_t p = 0;
  for (; p + 4 <= n_panels; p += 4)
    dots_group<4>(query, panels + p * kRows * dp, dp, out + p * kRows);
  for (; p < n_panels; ++p) dots_group<1>(query, panels + p * kRows * dp, dp, out + p * kRows);
}

// Q queries x P panels: Q * P accumulators; each panel load serves Q queries and each
// query broadcast P panels.
template <int Q, int P>
void block_tile(const std::uint8_t* queries, const std::int8_t* panels, std::uint64_t dp,
                std::int32_t* out, std::uint64_t out_stride) {
  __m512i acc[Q][P];
  for (int j = 0; j < Q; ++j) {
    for (int p = 0; p < P; ++p) acc[j][p] = _mm512_setzero_si512();
  }
  for (std::uint64_t g = 0; g < dp; g += 4) {
    __m512i c[P];
    for (int p = 0; p < P; ++p) c[p] = _mm512_loadu_si512(panels + p * kRows * dp + g * kRows);
    for (int j = 0; j < Q; ++j) {
      const __m512i qv = broadcast4(queries + j * dp + g);
      for (int p = 0; p < P; ++p) acc[j][p] = _mm512_dpbusd_epi32(acc[j][p], qv, c[p]);
    }
  }
  for (int j = 0; j < Q; ++j) {
    for (int p = 0; p < P; ++p) _mm512_storeu_si512(out + j * out_stride + p * kRows, acc[j][p]);
  }
}

template <int Q>
void block_rows(const std::uint8_t* queries, const std::int8_t* panels, std::uint64_t n_panels,
                std::uint64_t dp, std::int32_t* out, std::uint64_t out_stride) {
  std::uint64_t p = 0;
  for (; p + 2 <= n_panels; p += 2) {
    block_tile<Q, 2>(queries, panels + p * kRows * dp, dp, out + p * kRows, out_stride);
  }
  if (p < n_panels)
    block_tile<Q, 1>(queries, panels + p * kRows * dp, dp, out + p * kRows, out_stride);
}

void quant_dots_block_vnni(const std::uint8_t* queries, std::uint64_t n_queries,
                           const std::int8_t* panels, std::uint64_t n_panels, std::uint64_t dp,
                           std::int32_t* out, std::uint64_t out_stride) {
  // Eight queries by two panels: 16 of the 32 ZMM registers hold sums.
  constexpr std::uint64_t kQueries = 8;
  std::uint64_t j = 0;
  for (; j + kQueries <= n_queries; j += kQueries) {
    block_rows<kQueries>(queries + j * dp, panels, n_panels, dp, out + j * out_stride, out_stride);
  }
  for (; j < n_queries; ++j) {
    block_rows<1>(queries + j * dp, panels, n_panels, dp, out + j * out_stride, out_stride);
  }
}

constexpr QuantKernels kIce = {&quant_dots_vnni, &quant_dots_block_vnni};

}  // namespace

const QuantKernels* ice_quant_kernels() { return &kIce; }

}  // namespace skarvel::detail
