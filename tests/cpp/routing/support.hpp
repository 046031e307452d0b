// Shared by the routing tests: a plain scalar squared-Euclidean sum written straight
// from the summation order the kernels promise, and a scope guard that forces a SIMD
// level. Results are compared with test_support::same_bits_or_both_nan.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/checkpoint_compare.hpp"
#include "common/test_names.hpp"
#include "model/checkpoint.hpp"
#include "routing/distance.hpp"

namespace skarvel {

// Readable level names in test output.
inline void PrintTo(SimdLevel level, std::ostream* os) { *os << simd_level_name(level); }

namespace testing_ref {

inline constexpr const SimdLevel (&kAllLevels)[std::size(kAllSimdLevels)] = kAllSimdLevels;

// A model record with an id, its per-cluster error rates and its two prices.
inline ModelFeatures model(std::string id, std::vector<float> error_rates, float in, float out) {
  ModelFeatures m;
  m.model_id = std::move(id);
  m.error_rates = std::move(error_rates);
  m.cost_per_1m_input_tokens = in;
  m.cost_per_1m_output_tokens = out;
  return m;
}

// Test names for (level, rows, dimension) parameters: "skylake_k16_d384".
template <typename Info>
std::string level_rows_dim_name(const Info& info) {
  return std::string(simd_level_name(std::get<0>(info.param))) + "_k" +
         std::to_string(std::get<1>(info.param)) + "_d" + std::to_string(std::get<2>(info.param));
}

// Forces a level for the metrics created in a scope and restores the previous one.
class ForcedLevel {
 public:
  explicit ForcedLevel(SimdLevel level) : saved_(simd_level()), ok_(set_simd_level(level)) {}
  ~ForcedLevel() { set_simd_level(saved_); }
  ForcedLevel(const ForcedLevel&) = delete;
  ForcedLevel& operator=(const ForcedLevel&) = delete;
  bool ok() const { return ok_; }

 private:
  SimdLevel saved_;
  bool ok_;
};

// f32: eight partial sums over blocks of 8, t_j = s_{j+4} + s_j, (t2 + t0) + (t3 + t1),
// then the tail one by one. f64: four partial sums over blocks of 4, (s2 + s0) + (s3 + s1),
// then the tail. Returns the sum in T, before any narrowing.
template <typename T>
T l2sq(const T* a, const T* b, std::size_t n) {
  constexpr std::size_t kLanes = std::is_same_v<T, float> ? 8 : 4;
  T s[kLanes] = {};
  std::size_t k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) {
      const T d = a[k + j] - b[k + j];
      const T sq = d * d;
      s[j] = s[j] + sq;
    }
  }
  T sum;
  if constexpr (kLanes == 8) {
    const T t0 = s[4] + s[0], t1 = s[5] + s[1], t2 = s[6] + s[2], t3 = s[7] + s[3];
    const T u0 = t2 + t0, u1 = t3 + t1;
    sum = u0 + u1;
  } else {
    sum = (s[2] + s[0]) + (s[3] + s[1]);
  }
  for (; k < n; ++k) {
    const T d = a[k] - b[k];
    const T sq = d * d;
    sum = sum + sq;
  }
  return sum;
}

}  // namespace testing_ref
}  // namespace skarvel
