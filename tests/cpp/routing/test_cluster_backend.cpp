// CpuClusterBackendT: nearest-centre rules at every SIMD level, load refusals, and
// every level's panel scan against a brute-force scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "routing/cluster_backend.hpp"
#include "support.hpp"

namespace skarvel {
namespace {

using test_support::same_bits_or_both_nan;
using testing_ref::ForcedLevel;
using testing_ref::kAllLevels;
using testing_ref::l2sq;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct AssignCase {
  const char* name;
  std::vector<double> centres;  // row-major
  std::int32_t dim;
  std::vector<double> query;
  std::int32_t id;
  double distance;  // ignored when id is -1
};

template <typename T>
ClusterAssignment<T> run(const AssignCase& c) {
  const std::vector<T> centres(c.centres.begin(), c.centres.end());
  const std::vector<T> query(c.query.begin(), c.query.end());
  CpuClusterBackendT<T> backend;
  backend.load_centroids(centres.data(), static_cast<std::int32_t>(centres.size()) / c.dim, c.dim);
  return backend.assign(query.data(), query.size());
}

class Assign : public ::testing::TestWithParam<AssignCase> {};

// At every level: these few rows fill only part of a panel, and the zero padding rows
// (at distance |query|^2, often below the real rows') must never be chosen.
TEST_P(Assign, FloatAndDoubleAtEveryLevel) {
  const AssignCase& c = GetParam();
  for (SimdLevel level : kAllLevels) {
    ForcedLevel forced(level);
    if (!forced.ok()) continue;
    SCOPED_TRACE(simd_level_name(level));
    const auto f = run<float>(c);
    const auto d = run<double>(c);
    EXPECT_EQ(f.cluster_id, c.id);
    EXPECT_EQ(d.cluster_id, c.id);
    if (c.id >= 0) {
      EXPECT_EQ(f.distance, static_cast<float>(c.distance));
      EXPECT_EQ(d.distance, c.distance);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Assign,
    ::testing::Values(
        AssignCase{"QueryAtFirstCentre", {0, 0, 3, 4}, 2, {0, 0}, 0, 0},
        AssignCase{"QueryAtSecondCentre", {0, 0, 3, 4}, 2, {3, 4}, 1, 0},
        AssignCase{"BeyondSecondCentre", {0, 0, 3, 4}, 2, {6, 8}, 1, 5},
        AssignCase{"TieKeepsLowerIndex", {5, 1, 0, -1, 0, 1}, 2, {0, 0}, 1, 1},
        AssignCase{"QueryEqualToCentre3", {1, 1, 2, 2, 3, 3, 4, 4, 5, 5}, 2, {4, 4}, 3, 0},
        AssignCase{"NaNQuery", {0, 0, 3, 4}, 2, {kNaN, 0}, -1, 0},
        AssignCase{"NaNRowKeepsEarlierMinimum", {1, kNaN, 3}, 1, {0}, 0, 1},
        AssignCase{"RowsAfterNaNStillCompete", {5, kNaN, 3}, 1, {0}, 2, 3},
        AssignCase{"InfiniteRowNeverWins", {kInf, 2}, 1, {0}, 1, 2},
        AssignCase{"AllRowsInfinite", {kInf, -kInf}, 1, {0}, -1, 0},
        // A square beyond the float range is infinite after narrowing, even for doubles.
        AssignCase{"OverflowingDistance", {1e30, 4}, 1, {0}, 1, 4}),
    [](const ::testing::TestParamInfo<AssignCase>& test) { return test.param.name; });

TEST(CpuClusterBackend, DoubleDistanceCarriesSinglePrecisionSquare) {
  // 0.1^2 = 0.010000000000000002 in double; the metric rounds it to the float
  // 0.009999999776482582 and the square root is then taken in double.
  CpuClusterBackendT<double> backend;
  const double centre = 0.0;
  const double query = 0.1;
  backend.load_centroids(&centre, 1, 1);
  const auto a = backend.assign(&query, 1);
  EXPECT_EQ(a.cluster_id, 0);
  EXPECT_EQ(a.distance, 0.0999999988824129);
}

TEST(CpuClusterBackend, EmptyBackend) {
  CpuClusterBackendT<float> backend;
  EXPECT_EQ(backend.get_n_clusters(), 0);
  EXPECT_EQ(backend.get_dim(), 0);
  EXPECT_FALSE(backend.is_accelerated());
  const float query = 1.0f;
  const auto a = backend.assign(&query, 1);
  EXPECT_EQ(a.cluster_id, -1);
  EXPECT_EQ(a.distance, 0.0f);

  backend.load_centroids(nullptr, 0, 4);  // loaded, but still nothing to choose
  EXPECT_EQ(backend.assign(&query, 1).cluster_id, -1);
}

TEST(CpuClusterBackend, ReloadReplacesEverything) {
  CpuClusterBackendT<float> backend;
  const float first[] = {0, 0, 0, 9, 9, 9};
  backend.load_centroids(first, 2, 3);
  const float second[] = {7, 1};
  backend.load_centroids(second, 2, 1);
  EXPECT_EQ(backend.get_n_clusters(), 2);
  EXPECT_EQ(backend.get_dim(), 1);
  const float query = 2.0f;
  const auto a = backend.assign(&query, 1);
  EXPECT_EQ(a.cluster_id, 1);
  EXPECT_EQ(a.distance, 1.0f);
}

struct RefusedLoad {
  std::int32_t n_clusters;
  std::int32_t dim;
};

class LoadRefusal : public ::testing::TestWithParam<RefusedLoad> {};

// Refused before anything is read or allocated (the data pointer is null), and the
// centres loaded before stay in use.
TEST_P(LoadRefusal, ThrowsInvalidArgumentAndKeepsCentres) {
  CpuClusterBackendT<double> backend;
  const double centres[] = {1, 2};
  backend.load_centroids(centres, 2, 1);
  EXPECT_THROW(backend.load_centroids(nullptr, GetParam().n_clusters, GetParam().dim),
               std::invalid_argument);
  EXPECT_EQ(backend.get_n_clusters(), 2);
  const double query = 2.25;
  EXPECT_EQ(backend.assign(&query, 1).cluster_id, 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LoadRefusal,
                         ::testing::Values(RefusedLoad{-1, 4}, RefusedLoad{4, -1},
                                           RefusedLoad{65536, 32768},  // 2^31 values
                                           RefusedLoad{2147483647, 2}),
                         [](const auto& test) {
                           return "k" + test_support::number_name(test.param.n_clusters) + "_d" +
                                  test_support::number_name(test.param.dim);
                         });

// ---- Every SIMD level against a brute-force scan ---------------------------------------

template <typename T>
ClusterAssignment<T> brute_force(const std::vector<T>& centres, std::int32_t n, std::int32_t dim,
                                 const T* query) {
  ClusterAssignment<T> best{-1, std::numeric_limits<T>::max()};
  for (std::int32_t i = 0; i < n; ++i) {
    const T* row = centres.data() + static_cast<std::size_t>(i) * dim;
    const T d = static_cast<T>(static_cast<float>(l2sq(query, row, dim)));
    if (d < best.distance) best = {i, d};
  }
  best.distance = std::sqrt(best.distance);
  return best;
}

using LevelAndShape = std::tuple<SimdLevel, std::int32_t, std::int32_t>;  // level, n, dim

class AssignOracle : public ::testing::TestWithParam<LevelAndShape> {
 protected:
  template <typename T>
  void check() {
    const SimdLevel level = std::get<0>(GetParam());
    const std::int32_t n = std::get<1>(GetParam());
    const std::int32_t dim = std::get<2>(GetParam());
    ForcedLevel forced(level);
    if (!forced.ok()) GTEST_SKIP() << "level not available here";

    std::mt19937_64 rng(static_cast<std::uint64_t>(n) * 131 + static_cast<std::uint64_t>(dim));
    std::normal_distribution<T> normal(0, 1);
    const T specials[] = {std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::infinity(),
                          -std::numeric_limits<T>::infinity()};
    std::uniform_int_distribution<std::size_t> pick(0, 2);
    // With scattered specials: about one centre row in four and one query in three hold
    // a NaN or an infinity somewhere.
    for (bool scattered : {false, true}) {
      SCOPED_TRACE(scattered ? "scattered NaN/inf" : "plain");
      std::vector<T> centres(static_cast<std::size_t>(n) * dim);
      for (T& x : centres) x = normal(rng);
      const auto row = [&](std::int32_t i) { return centres.begin() + std::ptrdiff_t{i} * dim; };
      std::uniform_int_distribution<std::int32_t> column(0, dim - 1);
      if (scattered) {
        for (std::int32_t i = 0; i < n; ++i) {
          if (rng() % 4 == 0) *(row(i) + column(rng)) = specials[pick(rng)];
        }
      }
      // Duplicated rows make exact ties; a NaN row and an infinite row must never win.
      if (n > 3) std::copy(row(1), row(2), row(n - 1));
      if (n > 5) *row(2) = std::numeric_limits<T>::quiet_NaN();
      if (n > 7) *(row(4) + dim - 1) = std::numeric_limits<T>::infinity();

      CpuClusterBackendT<T> backend;
      backend.load_centroids(centres.data(), n, dim);
      std::vector<T> queries;
      std::vector<ClusterAssignment<T>> wanted;
      for (int q = 0; q < 8; ++q) {
        std::vector<T> query(static_cast<std::size_t>(dim));
        for (T& x : query) x = normal(rng);
        // Some queries sit exactly on a centre (distance 0, and a tie for row 1).
        if (q % 3 == 0) std::copy(row(q % n), row(q % n + 1), query.begin());
        if (scattered && q % 3 == 1) {
          query[static_cast<std::size_t>(column(rng))] = specials[pick(rng)];
        }
        const auto got = backend.assign(query.data(), query.size());
        const auto want = brute_force(centres, n, dim, query.data());
        ASSERT_EQ(got.cluster_id, want.cluster_id) << "query " << q;
        ASSERT_TRUE(same_bits_or_both_nan(got.distance, want.distance)) << "query " << q;
        queries.insert(queries.end(), query.begin(), query.end());
        wanted.push_back(want);
      }
      // The same eight queries together, through the scan of many queries and the batch.
      std::vector<ClusterAssignment<T>> rows(wanted.size()), batch(wanted.size());
      backend.assign_exact_rows(queries.data(), wanted.size(), rows.data());
      backend.assign_batch(queries.data(), wanted.size(), batch.data());
      for (std::size_t q = 0; q < wanted.size(); ++q) {
        ASSERT_EQ(rows[q].cluster_id, wanted[q].cluster_id) << "query " << q << " of many";
        ASSERT_TRUE(same_bits_or_both_nan(rows[q].distance, wanted[q].distance)) << "query " << q;
        ASSERT_EQ(batch[q].cluster_id, wanted[q].cluster_id) << "query " << q << " in the batch";
        ASSERT_TRUE(same_bits_or_both_nan(batch[q].distance, wanted[q].distance)) << "query " << q;
      }
    }
  }
};

TEST_P(AssignOracle, F32) { check<float>(); }
TEST_P(AssignOracle, F64) { check<double>(); }

// ---- The exact scan of many queries against assign_exact ---------------------------

struct ManyCase {
  std::int32_t n;    // centres
  std::int32_t dim;  // values per centre
  std::size_t queries;
};

using LevelAndMany = std::tuple<SimdLevel, ManyCase>;

class ExactMany : public ::testing::TestWithParam<LevelAndMany> {
 protected:
  // More queries than one group of the scan takes, centres over several chunks (with
  // a partial last panel), duplicated and NaN rows, some queries on a centre and some
  // with a NaN: every answer and its distance bits must be assign_exact's, through
  // query pointers in any order and through rows in C order.
  template <typename T>
  void check() {
    const auto [level, c] = GetParam();
    ForcedLevel forced(level);
    if (!forced.ok()) GTEST_SKIP() << "level not available here";
    std::mt19937_64 rng(static_cast<std::uint64_t>(c.n) * 7 + static_cast<std::uint64_t>(c.dim));
    std::normal_distribution<T> normal(0, 1);
    const auto dim = static_cast<std::size_t>(c.dim);
    std::vector<T> centres(static_cast<std::size_t>(c.n) * dim);
    for (T& x : centres) x = normal(rng);
    std::copy_n(centres.begin() + static_cast<std::ptrdiff_t>(dim), dim,
                centres.end() - static_cast<std::ptrdiff_t>(dim));  // the last row ties row 1
    centres[2 * dim] = std::numeric_limits<T>::quiet_NaN();
    std::vector<T> queries(c.queries * dim);
    for (T& x : queries) x = normal(rng);
    for (std::size_t q = 0; q < c.queries; q += 5) {
      std::copy_n(centres.begin() + static_cast<std::ptrdiff_t>(q % 2 * dim), dim,
                  queries.begin() + static_cast<std::ptrdiff_t>(q * dim));
    }
    queries[7 * dim] = std::numeric_limits<T>::quiet_NaN();
    CpuClusterBackendT<T> backend;
    backend.load_centroids(centres.data(), c.n, c.dim);

    std::vector<ClusterAssignment<T>> rows(c.queries), many(c.queries);
    backend.assign_exact_rows(queries.data(), c.queries, rows.data());
    std::vector<const T*> reversed(c.queries);
    for (std::size_t q = 0; q < c.queries; ++q) {
      reversed[q] = queries.data() + (c.queries - 1 - q) * dim;
    }
    backend.assign_exact_many(reversed.data(), c.queries, many.data());
    for (std::size_t q = 0; q < c.queries; ++q) {
      const ClusterAssignment<T> want = backend.assign_exact(queries.data() + q * dim);
      const ClusterAssignment<T>& other = many[c.queries - 1 - q];
      ASSERT_EQ(rows[q].cluster_id, want.cluster_id) << "query " << q;
      ASSERT_EQ(other.cluster_id, want.cluster_id) << "query " << q << " by pointer";
      if (want.cluster_id >= 0) {
        ASSERT_TRUE(same_bits_or_both_nan(rows[q].distance, want.distance)) << "query " << q;
        ASSERT_TRUE(same_bits_or_both_nan(other.distance, want.distance)) << "query " << q;
      }
    }
    EXPECT_EQ(rows[7].cluster_id, -1);  // the NaN query
  }
};

TEST_P(ExactMany, F32) { check<float>(); }
TEST_P(ExactMany, F64) { check<double>(); }

INSTANTIATE_TEST_SUITE_P(
    Levels, ExactMany,
    ::testing::Combine(::testing::ValuesIn(kAllLevels),
                       ::testing::Values(ManyCase{9, 5, 10}, ManyCase{150, 1025, 50},
                                         ManyCase{300, 17, 101}, ManyCase{70, 384, 97})),
    [](const ::testing::TestParamInfo<LevelAndMany>& test) {
      const ManyCase& c = std::get<1>(test.param);
      return std::string(simd_level_name(std::get<0>(test.param))) + "_k" + std::to_string(c.n) +
             "_d" + std::to_string(c.dim) + "_q" + std::to_string(c.queries);
    });

TEST(ExactMany, NoCentresAndNoQueries) {
  CpuClusterBackendT<float> backend;
  backend.load_centroids(nullptr, 0, 3);
  const float queries[6] = {1, 2, 3, 4, 5, 6};
  std::vector<ClusterAssignment<float>> out(2, ClusterAssignment<float>{5, 1.0f});
  backend.assign_exact_rows(queries, 2, out.data());
  for (const auto& a : out) {
    EXPECT_EQ(a.cluster_id, -1);
    EXPECT_EQ(a.distance, 0.0f);
  }
  backend.assign_exact_rows(queries, 0, nullptr);  // nothing to do, nothing touched
}

// Row counts below, at and across the 64-row chunks of the scan and the panels of every
// level (4, 8, 16 f32 rows; 2, 4, 8 f64 rows), so that a partial last panel with padding
// lanes occurs at every level; lengths with no block, exact blocks and a tail.
INSTANTIATE_TEST_SUITE_P(Levels, AssignOracle,
                         ::testing::Combine(::testing::ValuesIn(kAllLevels),
                                            ::testing::Values(1, 3, 9, 15, 16, 17, 33, 64, 150),
                                            ::testing::Values(1, 7, 8, 9, 31, 64, 384, 385, 1025)),
                         testing_ref::level_rows_dim_name<::testing::TestParamInfo<LevelAndShape>>);

}  // namespace
}  // namespace skarvel
