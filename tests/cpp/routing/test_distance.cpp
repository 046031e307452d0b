// DistanceMetric: binding rules, adapters, capability detection, and the kernels of
// every SIMD level (single pair, multi-row and panel scans) against a scalar reference
// written from the summation order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "routing/aligned_allocator.hpp"
#include "routing/distance.hpp"
#include "support.hpp"

namespace skarvel {
namespace {

using test_support::same_bits_or_both_nan;
using testing_ref::ForcedLevel;
using testing_ref::kAllLevels;
using testing_ref::l2sq;

std::string level_name(const ::testing::TestParamInfo<SimdLevel>& info) {
  return simd_level_name(info.param);
}

// ---- Worked values, through a metric bound at each level ----------------------------

class MetricValues : public ::testing::TestWithParam<SimdLevel> {
 protected:
  void SetUp() override {
    if (!simd_level_available(GetParam())) GTEST_SKIP() << "level not available here";
    forced_ = std::make_unique<ForcedLevel>(GetParam());
  }
  std::unique_ptr<ForcedLevel> forced_;
};

TEST_P(MetricValues, WorkedExamples) {
  const float a[] = {1, 2, 3};
  const float b[] = {1, 0, 0};
  const auto f32 = DistanceMetric::create(3, 'e', 11);
  EXPECT_EQ(f32.simd_level, GetParam());
  EXPECT_EQ(f32.evaluate(a, b), 13.0f);

  // 0.1^2 in double is 0.010000000000000002; the narrowing adapter rounds it to float.
  const double x[] = {0.1};
  const double zero[] = {0.0};
  EXPECT_EQ(DistanceMetric::create(1, 'e', 10).evaluate(x, zero), 0.009999999776482582f);

  EXPECT_EQ(DistanceMetric::create(0, 'e', 11).evaluate(a, b), 0.0f);
  EXPECT_EQ(DistanceMetric::create(0, 'e', 10).evaluate(x, zero), 0.0f);
}

// With d0^2 = 2^24 and the other squares 1, the first block combines to 2^24 + 6
// (t0 = 2^24 + 1 rounds to 2^24) and the ninth square, added afterwards, rounds
// 2^24 + 7 up to 2^24 + 8. A left-to-right sum gives 2^24; folding the ninth square
// into s0 gives 2^24 + 6.
TEST_P(MetricValues, NinthElementIsAddedAfterTheBlockCombination) {
  const float a[] = {4096, 1, 1, 1, 1, 1, 1, 1, 1};
  const float b[9] = {};
  EXPECT_EQ(DistanceMetric::create(9, 'e', 11).evaluate(a, b), 16777224.0f);
}

INSTANTIATE_TEST_SUITE_P(Levels, MetricValues, ::testing::ValuesIn(kAllLevels), level_name);

// ---- Binding rules ---------------------------------------------------------------

struct BindCase {
  std::uint8_t metric;
  std::uint8_t scalar;
  bool bound;
};

class Binding : public ::testing::TestWithParam<BindCase> {};

TEST_P(Binding, OnlyTheSquaredEuclideanFloatPairsGetAKernel) {
  const BindCase& c = GetParam();
  const auto m = DistanceMetric::create(17, c.metric, c.scalar);
  EXPECT_EQ(m.dimensions, 17u);
  EXPECT_EQ(m.kernel_arg, 17u);
  EXPECT_EQ(m.metric_kind, c.metric);
  EXPECT_EQ(m.scalar_kind, c.scalar);
  EXPECT_EQ(m.kernel_capability, 1u);  // the dispatch catalogue only registers bit 1
  EXPECT_EQ(m.has_kernel(), c.bound);
  EXPECT_EQ(m.rows_kernel != nullptr, c.bound);
  // The level's other kernels for the same scalar kind travel with the metric.
  const L2sqKernels* level = l2sq_kernels(m.simd_level);
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(m.panel_kernel, !c.bound         ? nullptr
                            : c.scalar == 11 ? level->f32_panels
                                             : level->f64_panels);
  EXPECT_EQ(m.panel_width, !c.bound         ? 1u
                           : c.scalar == 11 ? level->f32_panel_width
                                            : level->f64_panel_width);
  EXPECT_EQ(m.panel_rows, !c.bound         ? nullptr
                          : c.scalar == 11 ? level->f32_panel_rows
                                           : level->f64_panel_rows);
  EXPECT_EQ(m.panel_block, !c.bound         ? nullptr
                           : c.scalar == 11 ? level->f32_panel_block
                                            : level->f64_panel_block);
  EXPECT_EQ(m.quantise, !c.bound         ? nullptr
                        : c.scalar == 11 ? level->quantise_f32
                                         : level->quantise_f64);
  EXPECT_EQ(m.quant_dots != nullptr, c.bound);
  EXPECT_EQ(m.adapter, c.bound ? &narrowing_adapter : &direct_adapter);
}

// Pairs the dispatch or portable catalogue would list but that the program never binds
// must stay without a kernel rather than pick up a squared-Euclidean one.
INSTANTIATE_TEST_SUITE_P(Pairs, Binding,
                         ::testing::Values(BindCase{'e', 11, true}, BindCase{'e', 10, true},
                                           BindCase{'e', 12, false}, BindCase{'e', 4, false},
                                           BindCase{'e', 23, false}, BindCase{'e', 1, false},
                                           BindCase{'e', 99, false}, BindCase{'i', 11, false},
                                           BindCase{'c', 10, false}, BindCase{'p', 11, false},
                                           BindCase{'h', 10, false}, BindCase{'b', 1, false},
                                           BindCase{'j', 1, false}, BindCase{'z', 11, false}),
                         [](const auto& test) {
                           return std::string(1, static_cast<char>(test.param.metric)) + "_" +
                                  std::to_string(test.param.scalar);
                         });

// ---- Adapters ----------------------------------------------------------------------

void fake_dispatch(const void*, const void*, std::uint64_t n, double* out) {
  *out = 0.1 * static_cast<double>(n);
}
float fake_portable(const void*, const void*, std::uint64_t n) {
  return 0.25f * static_cast<float>(n);
}

TEST(Adapters, NarrowReverseOrPassThroughTheKernelResult) {
  DistanceMetric m;
  m.kernel_arg = 3;
  m.kernel = reinterpret_cast<DistanceMetric::ErasedKernel>(&fake_dispatch);
  EXPECT_EQ(narrowing_adapter(m, nullptr, nullptr), static_cast<float>(0.1 * 3));
  EXPECT_EQ(reversing_adapter(m, nullptr, nullptr), 1.0f - static_cast<float>(0.1 * 3));
  m.kernel = reinterpret_cast<DistanceMetric::ErasedKernel>(&fake_portable);
  EXPECT_EQ(direct_adapter(m, nullptr, nullptr), 0.75f);
}

// ---- Capabilities and levels -------------------------------------------------------

TEST(Capabilities, MaskAndLevelsAgreeWithTheProcessor) {
  const std::uint32_t mask = capability_mask();
  EXPECT_EQ(mask & 1u, 1u);
  EXPECT_EQ(capability_mask(), mask);
  // Only bits of the documented set.
  EXPECT_EQ(mask & ~std::uint32_t{1 | 1024 | 2048 | 4096 | 8192 | 16384 | 32768}, 0u);
#if defined(__x86_64__)
  // The compiler runtime's own detection (which also checks the OS register state).
  // Each level is its capability bit(s) plus every lower level.
  const bool haswell = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  EXPECT_EQ(simd_level_available(SimdLevel::haswell), haswell);
  EXPECT_EQ(simd_level_available(SimdLevel::haswell), (mask & capability::kHaswell) != 0);
  EXPECT_EQ(simd_level_available(SimdLevel::skylake), haswell && __builtin_cpu_supports("avx512f"));
  // ice asks for VNNI itself: the capability bit kIce implies it, not the reverse.
  EXPECT_EQ(simd_level_available(SimdLevel::ice),
            simd_level_available(SimdLevel::skylake) && __builtin_cpu_supports("avx512vnni"));
  if (simd_level_available(SimdLevel::skylake) && (mask & capability::kIce) != 0) {
    EXPECT_TRUE(simd_level_available(SimdLevel::ice));
  }
  EXPECT_FALSE(simd_level_available(SimdLevel::neon));
#else
  // Other architectures have no x86 capability: the baseline, and on aarch64 the neon
  // level where the kernel reports the dot-product instructions.
  EXPECT_EQ(mask, capability::kSerial);
  for (SimdLevel level : {SimdLevel::haswell, SimdLevel::skylake, SimdLevel::ice}) {
    EXPECT_FALSE(simd_level_available(level)) << simd_level_name(level);
    EXPECT_EQ(l2sq_kernels(level), nullptr);
  }
#if defined(__aarch64__)
  const bool dot_product = (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) != 0;
  EXPECT_EQ(simd_level_available(SimdLevel::neon), dot_product);
  EXPECT_EQ(best_simd_level(), dot_product ? SimdLevel::neon : SimdLevel::baseline);
#else
  EXPECT_EQ(best_simd_level(), SimdLevel::baseline);
#endif
#endif
  EXPECT_TRUE(simd_level_available(SimdLevel::baseline));
  EXPECT_TRUE(simd_level_available(best_simd_level()));
  for (SimdLevel level : kAllLevels) {
    if (simd_level_available(level)) {
      EXPECT_LE(level, best_simd_level());
      EXPECT_NE(l2sq_kernels(level), nullptr) << simd_level_name(level);
    }
  }
}

// The same names and bits on every architecture, whichever levels it runs.
TEST(Capabilities, LevelNamesAndBitsAreFixed) {
  const char* names[] = {"baseline", "haswell", "skylake", "ice", "neon"};
  for (std::size_t i = 0; i < std::size(kAllSimdLevels); ++i) {
    EXPECT_STREQ(simd_level_name(kAllSimdLevels[i]), names[i]);
  }
  EXPECT_EQ((std::vector<std::uint32_t>{capability::kSerial, capability::kHaswell,
                                        capability::kSkylake, capability::kIce, capability::kGenoa,
                                        capability::kSapphire, capability::kTurin}),
            (std::vector<std::uint32_t>{1, 1024, 2048, 4096, 8192, 16384, 32768}));
}

TEST(Capabilities, ForcingALevelAffectsOnlyLaterMetrics) {
  const SimdLevel before = simd_level();
  const auto early = DistanceMetric::create(8, 'e', 11);
  {
    ForcedLevel forced(SimdLevel::baseline);
    ASSERT_TRUE(forced.ok());
    EXPECT_STREQ(simd_level_name(), "baseline");
    EXPECT_EQ(DistanceMetric::create(8, 'e', 11).simd_level, SimdLevel::baseline);
    EXPECT_EQ(early.simd_level, before);
  }
  EXPECT_EQ(simd_level(), before);
  if (!simd_level_available(SimdLevel::ice)) {
    EXPECT_FALSE(set_simd_level(SimdLevel::ice));
    EXPECT_EQ(simd_level(), before);
  }
}

// ---- Every level against the scalar reference ----------------------------------------

template <typename T>
std::vector<T> random_vector(std::mt19937_64& rng, std::size_t n, bool specials) {
  std::normal_distribution<T> normal(0, 1);
  std::uniform_int_distribution<int> exponent(-6, 6);
  std::vector<T> v(n);
  // Mixed magnitudes make the rounding of each partial sum matter.
  for (T& x : v) x = std::ldexp(normal(rng), exponent(rng));
  if (specials && n > 0) {
    const T values[] = {std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::infinity(),
                        -std::numeric_limits<T>::infinity()};
    std::uniform_int_distribution<std::size_t> pos(0, n - 1);
    for (T value : values) {
      if (rng() % 2 == 0) v[pos(rng)] = value;
    }
  }
  return v;
}

using LevelAndLength = std::tuple<SimdLevel, std::size_t>;

class KernelEquivalence : public ::testing::TestWithParam<LevelAndLength> {
 protected:
  // Single-pair kernel (raw sum in T before narrowing) and rows kernel (narrowed) of the
  // level, against the reference and against the portable build, on plain data and on
  // data with NaN and infinite entries.
  template <typename T>
  void check(DispatchKernel L2sqKernels::* single, RowsKernel L2sqKernels::* rows) {
    const auto [level, n] = GetParam();
    const L2sqKernels* kernels = l2sq_kernels(level);
    if (kernels == nullptr) GTEST_SKIP() << "level not available here";
    const L2sqKernels* portable = l2sq_kernels(SimdLevel::baseline);
    std::mt19937_64 rng(n * 7919 + 17);
    // 13 rows run through every group size of the rows kernels and their tails.
    constexpr std::size_t kRows = 13;
    for (bool specials : {false, true}) {
      SCOPED_TRACE(specials ? "with NaN/inf entries" : "finite");
      const std::vector<T> query = random_vector<T>(rng, n, specials);
      const std::vector<T> centres = random_vector<T>(rng, n * kRows, specials);
      float out[kRows];
      (kernels->*rows)(query.data(), centres.data(), kRows, n, out);
      for (std::size_t r = 0; r < kRows; ++r) {
        const T* row = centres.data() + r * n;
        const T expected = l2sq(query.data(), row, n);
        double got = 0, got_portable = 0;
        (kernels->*single)(query.data(), row, n, &got);
        (portable->*single)(query.data(), row, n, &got_portable);
        ASSERT_TRUE(same_bits_or_both_nan(static_cast<T>(got), expected))
            << "row " << r << ": " << got << " vs " << expected;
        ASSERT_TRUE(same_bits_or_both_nan(got, got_portable)) << "row " << r;
        ASSERT_TRUE(same_bits_or_both_nan(out[r], static_cast<float>(expected)))
            << "rows kernel, row " << r;
      }
    }
  }
};

TEST_P(KernelEquivalence, F32) { check<float>(&L2sqKernels::f32, &L2sqKernels::f32_rows); }
TEST_P(KernelEquivalence, F64) { check<double>(&L2sqKernels::f64, &L2sqKernels::f64_rows); }

std::vector<std::size_t> lengths() {
  std::vector<std::size_t> n;
  for (std::size_t i = 0; i <= 70; ++i) n.push_back(i);
  for (std::size_t i : {384, 1024, 1536, 4099}) n.push_back(i);
  return n;
}

INSTANTIATE_TEST_SUITE_P(Levels, KernelEquivalence,
                         ::testing::Combine(::testing::ValuesIn(kAllLevels),
                                            ::testing::ValuesIn(lengths())),
                         [](const ::testing::TestParamInfo<LevelAndLength>& test) {
                           return std::string(simd_level_name(std::get<0>(test.param))) + "_n" +
                                  std::to_string(std::get<1>(test.param));
                         });

// ---- Panel scans against the scalar reference -----------------------------------------

using LevelRowsLength = std::tuple<SimdLevel, std::size_t, std::size_t>;  // level, K, D

class PanelEquivalence : public ::testing::TestWithParam<LevelRowsLength> {
 protected:
  // K rows packed into the level's panels; every row's value must be the reference sum
  // narrowed to float, bit for bit, with NaN and infinities in both the query and the
  // centres; the same for single rows read on their own, in an order that is not the
  // panels', in runs of every length (the row kernel takes rows four at a time) and
  // with rows of two queries mixed; and for up to seven queries at once through the
  // block kernel (every remainder of its query tiles), which must give each query the
  // panel kernel's bits and leave the gaps of its output rows alone.
  template <typename T>
  void check(PanelKernel L2sqKernels::* panels, std::uint32_t L2sqKernels::* width,
             PanelRowsKernel L2sqKernels::* rows_of, PanelBlockKernel L2sqKernels::* block) {
    const auto [level, k, n] = GetParam();
    const L2sqKernels* kernels = l2sq_kernels(level);
    if (kernels == nullptr) GTEST_SKIP() << "level not available here";
    const std::uint32_t w = kernels->*width;
    ASSERT_GE(w, 1u);
    ASSERT_LE(w, kMaxPanelWidth);
    std::mt19937_64 rng(k * 104729 + n * 31 + 5);
    for (bool specials : {false, true}) {
      SCOPED_TRACE(specials ? "with NaN/inf entries" : "finite");
      const std::vector<T> query = random_vector<T>(rng, n, specials);
      std::vector<T> rows = random_vector<T>(rng, k * n, false);
      if (specials) {
        // About one row in four gets a special value.
        for (std::size_t r = 0; r < k; ++r) {
          const std::vector<T> row = random_vector<T>(rng, n, rng() % 4 == 0);
          std::copy(row.begin(), row.end(), rows.begin() + static_cast<std::ptrdiff_t>(r * n));
        }
      }
      std::vector<T, AlignedAllocator<T>> packed(panel_values(k, n, w));
      pack_panels(rows.data(), k, n, w, packed.data());
      const std::size_t n_panels = (k + w - 1) / w;
      std::vector<float> out(n_panels * w);
      (kernels->*panels)(query.data(), packed.data(), n_panels, n, out.data());
      for (std::size_t r = 0; r < k; ++r) {
        const float expected = static_cast<float>(l2sq(query.data(), rows.data() + r * n, n));
        ASSERT_TRUE(same_bits_or_both_nan(out[r], expected))
            << "row " << r << ": " << out[r] << " vs " << expected;
      }
      std::vector<std::int32_t> picked(k);
      for (std::size_t r = 0; r < k; ++r) picked[r] = static_cast<std::int32_t>(k - 1 - r);
      std::vector<float> single(k);
      for (std::size_t first = 0, run = 1; first < k; first += run, ++run) {
        const std::size_t count = std::min(run, k - first);
        (kernels->*rows_of)(query.data(), nullptr, packed.data(), n, picked.data() + first, count,
                            single.data() + first);
      }
      for (std::size_t i = 0; i < k; ++i) {
        ASSERT_TRUE(same_bits_or_both_nan(single[i], out[static_cast<std::size_t>(picked[i])]))
            << "row " << picked[i] << " alone: " << single[i];
      }
      // Two queries, rows alternating between them.
      std::vector<T> both = query;
      const std::vector<T> other = random_vector<T>(rng, n, specials);
      both.insert(both.end(), other.begin(), other.end());
      std::vector<std::uint32_t> query_of(k);
      for (std::size_t i = 0; i < k; ++i) query_of[i] = static_cast<std::uint32_t>(i % 2);
      (kernels->*rows_of)(both.data(), query_of.data(), packed.data(), n, picked.data(), k,
                          single.data());
      for (std::size_t i = 0; i < k; ++i) {
        const T* q = both.data() + query_of[i] * n;
        const auto r = static_cast<std::size_t>(picked[i]);
        const float expected = static_cast<float>(l2sq(q, rows.data() + r * n, n));
        ASSERT_TRUE(same_bits_or_both_nan(single[i], expected))
            << "row " << r << " with query " << query_of[i] << ": " << single[i];
      }
      // Queries of their own, not one after another in memory (each its own vector),
      // then each alone through the panel kernel.
      constexpr std::size_t kMostQueries = 7;
      std::vector<std::vector<T>> many;
      std::vector<const void*> pointers;
      for (std::size_t j = 0; j < kMostQueries; ++j) {
        many.push_back(j == 0 ? query : random_vector<T>(rng, n, specials && j % 3 == 1));
      }
      for (const std::vector<T>& q : many) pointers.push_back(q.data());
      const std::size_t stride = n_panels * w + 3;
      constexpr float kUntouched = -1.5f;
      for (std::size_t count = 1; count <= kMostQueries; ++count) {
        SCOPED_TRACE(std::to_string(count) + " queries at once");
        std::vector<float> got(count * stride, kUntouched);
        (kernels->*block)(pointers.data(), count, packed.data(), n_panels, n, got.data(), stride);
        for (std::size_t j = 0; j < count; ++j) {
          (kernels->*panels)(many[j].data(), packed.data(), n_panels, n, out.data());
          for (std::size_t r = 0; r < n_panels * w; ++r) {
            ASSERT_TRUE(same_bits_or_both_nan(got[j * stride + r], out[r]))
                << "query " << j << " row " << r << ": " << got[j * stride + r] << " vs " << out[r];
          }
          for (std::size_t r = n_panels * w; r < stride; ++r) {
            ASSERT_EQ(got[j * stride + r], kUntouched) << "query " << j << " wrote past its rows";
          }
        }
      }
    }
  }
};

TEST_P(PanelEquivalence, F32) {
  check<float>(&L2sqKernels::f32_panels, &L2sqKernels::f32_panel_width,
               &L2sqKernels::f32_panel_rows, &L2sqKernels::f32_panel_block);
}
TEST_P(PanelEquivalence, F64) {
  check<double>(&L2sqKernels::f64_panels, &L2sqKernels::f64_panel_width,
                &L2sqKernels::f64_panel_rows, &L2sqKernels::f64_panel_block);
}

// Row counts below, at and just past a panel of every level (4, 8, 16 f32; 2, 4, 8 f64)
// and across the panel groups; lengths with no block, a partial block, exact blocks and
// a tail.
INSTANTIATE_TEST_SUITE_P(
    Levels, PanelEquivalence,
    ::testing::Combine(::testing::ValuesIn(kAllLevels),
                       ::testing::Values(1, 3, 15, 16, 17, 33, 64, 150),
                       ::testing::Values(0, 1, 7, 8, 9, 31, 384, 1025)),
    testing_ref::level_rows_dim_name<::testing::TestParamInfo<LevelRowsLength>>);

// ---- Quantised filter kernels of every level ------------------------------------------

using LevelAndLength2 = std::tuple<SimdLevel, std::size_t>;

class QuantKernels : public ::testing::TestWithParam<LevelAndLength2> {
 protected:
  template <typename T>
  void check_quantise(QuantiseKernel quantise) {
    const std::size_t n = std::get<1>(GetParam());
    std::mt19937_64 rng(n * 13 + 1);
    std::normal_distribution<double> normal;
    std::vector<T> x(n);
    for (T& v : x) v = static_cast<T>(normal(rng) * 1e-3);
    if (n > 2) x[1] = T(1e-42);  // a subnormal float among normal values
    double m = 0;
    for (T v : x) m = std::max(m, std::fabs(static_cast<double>(v)));
    for (int offset : {0, 128}) {
      std::vector<std::uint8_t> code(n);
      QuantStats st;
      quantise(x.data(), n, m, offset, code.data(), &st);
      long double err = 0;
      std::int64_t sum = 0, sum_sq = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const int c = offset == 0 ? static_cast<std::int8_t>(code[k]) : code[k] - 128;
        ASSERT_LE(std::abs(c), 127);
        sum += c;
        sum_sq += c * c;
        const long double d =
            static_cast<long double>(x[k]) - static_cast<long double>(st.scale) * c;
        err += d * d;
      }
      EXPECT_EQ(st.sum, sum);
      EXPECT_EQ(st.sum_sq, sum_sq);
      EXPECT_EQ(st.scale, m / 127.0);
      EXPECT_GE(static_cast<long double>(st.err), std::sqrt(err));
      EXPECT_LE(st.err, std::sqrt(static_cast<double>(err)) * 1.01 + 1e-12);
    }
  }
};

TEST_P(QuantKernels, QuantiseBoundsItsErrorDotsAndBoundsMatchThePlainFormulas) {
  const L2sqKernels* k = l2sq_kernels(std::get<0>(GetParam()));
  if (k == nullptr) GTEST_SKIP() << "level not available here";
  check_quantise<float>(k->quantise_f32);
  check_quantise<double>(k->quantise_f64);

  const std::size_t rows = std::get<1>(GetParam()) + 3;
  const std::uint64_t dp = 12, n_panels = (rows + 15) / 16;
  std::mt19937_64 rng(rows);
  std::vector<std::int8_t> panels(n_panels * 16 * dp);
  for (auto& v : panels) v = static_cast<std::int8_t>(static_cast<int>(rng() % 255) - 127);
  std::vector<std::uint8_t> queries(3 * dp);
  for (auto& v : queries) v = static_cast<std::uint8_t>(rng() % 256);
  std::vector<std::int32_t> block(3 * n_panels * 16), one(n_panels * 16);
  k->quant_dots_block(queries.data(), 3, panels.data(), n_panels, dp, block.data(), n_panels * 16);
  for (std::uint64_t q = 0; q < 3; ++q) {
    k->quant_dots(queries.data() + q * dp, panels.data(), n_panels, dp, one.data());
    for (std::uint64_t r = 0; r < n_panels * 16; ++r) {
      std::int64_t want = 0;
      for (std::uint64_t c = 0; c < dp; ++c) {
        want += queries[q * dp + c] * panels[r / 16 * 16 * dp + c / 4 * 64 + r % 16 * 4 + c % 4];
      }
      ASSERT_EQ(one[r], want) << "row " << r;
      ASSERT_EQ(block[q * n_panels * 16 + r], want) << "row " << r;
    }
  }
  std::vector<double> bias(rows), scale(rows), sq(rows), lo(rows);
  for (std::size_t j = 0; j < rows; ++j) {
    bias[j] = static_cast<double>(rng() % 1000) * 128;
    scale[j] = 1e-3 * static_cast<double>(1 + rng() % 7);
    sq[j] = 0.5 + 1e-3 * static_cast<double>(rng() % 100);
  }
  const double got =
      k->quant_bounds(rows, one.data(), bias.data(), scale.data(), sq.data(), 0.7, 2e-3, lo.data());
  double want_min = std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j < rows; ++j) {
    const double m = 2e-3 * scale[j] * (static_cast<double>(one[j]) - bias[j]);
    const double base = 0.7 + sq[j];
    const double err = 0x1p-48 * (base + std::fabs(m));
    ASSERT_EQ(lo[j], (base - m) - err) << "row " << j;
    want_min = std::min(want_min, (base - m) + err);
  }
  EXPECT_EQ(got, want_min);
}

INSTANTIATE_TEST_SUITE_P(Levels, QuantKernels,
                         ::testing::Combine(::testing::ValuesIn(kAllLevels),
                                            ::testing::Values(0, 1, 7, 8, 9, 31, 100)),
                         [](const ::testing::TestParamInfo<LevelAndLength2>& test) {
                           return std::string(simd_level_name(std::get<0>(test.param))) + "_n" +
                                  std::to_string(std::get<1>(test.param));
                         });

}  // namespace
}  // namespace skarvel
