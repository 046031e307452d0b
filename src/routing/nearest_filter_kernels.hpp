// The plain forms of the nearest filter's kernels (distance.hpp gives their contracts,
// nearest_filter.cpp the proof they serve): the whole filter of the baseline and haswell
// levels, and the tails and the integer dot products of skylake; ice replaces the dot
// products with its VNNI form (distance_ice.cpp).
//
// Like distance_common.hpp, everything here has internal linkage, so that each kernel
// file compiles its own copy with its own instruction-set flags.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "routing/distance.hpp"

namespace skarvel::detail {
namespace {

// Integer sums are exact in any order, so this form and the VNNI one (distance_ice.cpp)
// give the same values; the compiler vectorises these loops for each file's flags.
// |sum| <= dp * 255 * 127, which the caller keeps below 2^31.

inline void quant_dots_plain(const std::uint8_t* query, const std::int8_t* panels,
                             std::uint64_t n_panels, std::uint64_t dp, std::int32_t* out) {
  constexpr std::uint64_t kRows = kQuantPanelRows;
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

// Quantising (QuantiseKernel). The bound on || x - scale * code ||: the norm of the
// rounded differences inflated for its own rounding (n additions and a square root,
// relative error below 2^-30 for n <= 2^16), plus what rounding scale * code and the
// subtraction can hide (at most 2^-52 m per element, so sqrt(n) 2^-52 m in norm; taken
// as 2^-51), plus the underflow of the squares (n 2^-1074 at most, far below 2^-500).
// Eight separate partial sums keep the loop vectorisable without reassociation.
//
// quant_error_bound is that bound for n values of largest magnitude m whose rounded
// differences have the squared sum err_sq.
inline double quant_error_bound(double err_sq, std::uint64_t n, double m) {
  return std::sqrt(err_sq) * (1.0 + 0x1p-30) + std::sqrt(static_cast<double>(n)) * 0x1p-51 * m +
         0x1p-500;
}

template <typename T>
void quantise_plain(const void* values, std::uint64_t n, double m, int offset, std::uint8_t* code,
                    QuantStats* out) {
  constexpr double kRound = 0x1.8p52;  // adding and removing it rounds to an integer
  const auto* x = static_cast<const T*>(values);
  const double scale = m > 0 ? m / kQuantCodeMax : 0.0;
  const double inv = m > 0 ? kQuantCodeMax / m : 0.0;
  double err[8] = {};
  std::int32_t s[8] = {};
  std::int32_t ss[8] = {};
  const auto one = [&](std::uint64_t k, int j) {
    const double v = static_cast<double>(x[k]);
    const double r = (v * inv + kRound) - kRound;
    const double c = r > kQuantCodeMax ? kQuantCodeMax : (r < -kQuantCodeMax ? -kQuantCodeMax : r);
    const auto ci = static_cast<std::int32_t>(c);
    code[k] = static_cast<std::uint8_t>(ci + offset);
    s[j] += ci;
    ss[j] += ci * ci;
    const double diff = v - scale * c;
    err[j] += diff * diff;
  };
  std::uint64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (int j = 0; j < 8; ++j) one(k + static_cast<std::uint64_t>(j), j);
  }
  for (; k < n; ++k) one(k, static_cast<int>(k % 8));
  double err_sq = 0;
  QuantStats stats;
  for (int j = 0; j < 8; ++j) {
    err_sq += err[j];
    stats.sum += s[j];
    stats.sum_sq += ss[j];
  }
  stats.scale = scale;
  stats.err = quant_error_bound(err_sq, n, m);
  *out = stats;
}

// QuantBoundsKernel, with the rounding bound kQuantBoundsRounding.
inline double quant_bounds_plain(std::uint64_t n, const std::int32_t* dots, const double* code_bias,
                                 const double* scale, const double* sq_norm, double b,
                                 double two_sq, double* lo) {
  constexpr double kInf = __builtin_inf();
  double lowest[8] = {kInf, kInf, kInf, kInf, kInf, kInf, kInf, kInf};
  const auto one = [&](std::uint64_t j, int lane) {
    const double qc = static_cast<double>(dots[j]) - code_bias[j];  // exact integers
    const double m = two_sq * scale[j] * qc;
    const double base = b + sq_norm[j];
    const double r2 = base - m;
    const double err = kQuantBoundsRounding * (base + (m < 0 ? -m : m));
    lo[j] = r2 - err;
    const double hi = r2 + err;
    lowest[lane] = hi < lowest[lane] ? hi : lowest[lane];
  };
  std::uint64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    for (int l = 0; l < 8; ++l) one(j + static_cast<std::uint64_t>(l), l);
  }
  for (; j < n; ++j) one(j, static_cast<int>(j % 8));
  double result = kInf;
  for (const double v : lowest) result = v < result ? v : result;
  return result;
}

// MagnitudeKernel. Taken on the bit patterns with the sign cleared: their order is the
// order of the magnitudes, and NaN and infinity lie above every finite value, so the
// loop is a plain unsigned maximum that vectorises.
template <typename T>
double max_magnitude_plain(const void* values, std::uint64_t n) {
  using Bits = std::conditional_t<std::is_same_v<T, float>, std::uint32_t, std::uint64_t>;
  constexpr Bits kMagnitude = static_cast<Bits>(~Bits{0}) >> 1;
  constexpr Bits kInfinity =
      std::is_same_v<T, float> ? Bits{0x7f800000u} : static_cast<Bits>(0x7ff0000000000000ull);
  const auto* x = static_cast<const T*>(values);
  Bits most = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    Bits b;
    std::memcpy(&b, x + k, sizeof b);
    most = std::max<Bits>(most, b & kMagnitude);
  }
  if (most >= kInfinity) return __builtin_nan("");
  T m;
  std::memcpy(&m, &most, sizeof m);
  return static_cast<double>(m);
}

// SurvivorsKernel. Branch-free: where a row fails, the next one overwrites its entry.
inline std::uint64_t survivors_plain(std::uint64_t n, const double* lo, const double* err, double t,
                                     double e, std::int32_t* out) {
  constexpr double kUp = 1.0 + kFilterSlack;
  constexpr double kDown = 1.0 - kFilterSlack;
  std::uint64_t m = 0;
  for (std::uint64_t j = 0; j < n; ++j) {
    const double reach = (t + (e + err[j])) * kUp;
    out[m] = static_cast<std::int32_t>(j);
    m += lo[j] * kDown <= reach * reach * kUp ? 1 : 0;
  }
  return m;
}

}  // namespace
}  // namespace skarvel::detail
