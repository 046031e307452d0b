// The filtered nearest-centre search (assign, assign_batch) against the exact scan
// (assign_exact): same id and same distance bits on hand-made near-ties and on random
// data of several shapes and distributions, both precisions, every SIMD level here.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "routing/cluster_backend.hpp"
#include "support.hpp"

namespace skarvel {
namespace {

using test_support::same_bits;
using testing_ref::ForcedLevel;
using testing_ref::kAllLevels;

// Both filtered paths against the exact scan for every query (rows of `dim` values).
template <typename T>
void expect_same_as_exact(const CpuClusterBackendT<T>& backend, const std::vector<T>& queries,
                          std::int32_t dim) {
  // The dimension is checked first because it is the divisor; with dimension 0 there are no
  // queries and the comparison loop does not run.
  const std::size_t n = dim == 0 ? 0 : queries.size() / static_cast<std::size_t>(dim);
  std::vector<ClusterAssignment<T>> batch(n), automatic(n);
  // The last argument forces the filter for the whole batch, so this path is tested even where the
  // automatic choice below would use the plain scan.
  backend.assign_batch_with(queries.data(), n, batch.data(), true);
  // As the engine calls it: the filter where it pays, the plain scan after blocks where
  // most centres survived.
  backend.assign_batch(queries.data(), n, automatic.data());
  for (std::size_t i = 0; i < n; ++i) {
    const T* q = queries.data() + i * static_cast<std::size_t>(dim);
    // The exact scan is the reference. Four results are held against it: the forced filter and the
    // automatic choice, each for a single query and within a batch.
    const ClusterAssignment<T> exact = backend.assign_exact(q);
    const ClusterAssignment<T> single = backend.assign_with(q, true);
    // As route calls it: after a query where most centres survived, the plain scan for a
    // while.
    const ClusterAssignment<T> chosen = backend.assign(q, static_cast<std::uint64_t>(dim));
    ASSERT_EQ(single.cluster_id, exact.cluster_id) << "query " << i;
    ASSERT_EQ(chosen.cluster_id, exact.cluster_id) << "query " << i << " alone";
    ASSERT_EQ(batch[i].cluster_id, exact.cluster_id) << "query " << i << " in the batch";
    ASSERT_EQ(automatic[i].cluster_id, exact.cluster_id) << "query " << i << " in the batch";
    // A negative id means that no centre was chosen, as can happen with NaN or overflowing
    // distances, and then the distance carries no result to compare. Otherwise the bits must
    // agree, with no tolerance: a filter may skip centres but may not change how the winner's
    // distance is computed.
    if (exact.cluster_id >= 0) {
      ASSERT_TRUE(same_bits(single.distance, exact.distance)) << "query " << i;
      ASSERT_TRUE(same_bits(chosen.distance, exact.distance)) << "query " << i;
      ASSERT_TRUE(same_bits(batch[i].distance, exact.distance)) << "query " << i;
      ASSERT_TRUE(same_bits(automatic[i].distance, exact.distance)) << "query " << i;
    }
  }
}

// ---- Hand-made near-ties ----------------------------------------------------------

struct TieCase {
  // One table serves both precisions: values are written as doubles and narrowed for the float
  // run. The name becomes part of the test name, so it may hold only letters, digits and
  // underscores.
  std::string name;
  std::vector<double> centres;  // row-major
  std::int32_t dim;
  std::vector<double> queries;  // row-major
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The float overload of nextafter is used and its result, 1 + 2^-23, widens to double exactly. A
// step of one double ulp would round back to 1 in the float run and the case would lose its point.
const double kOneUp = std::nextafter(1.0f, 2.0f);  // 1 + one float ulp

std::vector<double> repeat(std::vector<double> row, int times) {
  std::vector<double> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), row.begin(), row.end());
  return out;
}

// A centre whose single-precision squared distance from the origin (two values, tail
// order) is exactly the largest finite float, found by search.
std::vector<double> flt_max_centre() {
  const DistanceMetric metric = DistanceMetric::create(2, 'e', 11);
  const float zero[2] = {0, 0};
  float a = 0x1.6p63f;
  // Walks the first coordinate down one float at a time and, for each, solves for the second. No
  // formula would do, since the rounded float sum has to hit FLT_MAX exactly and that depends on
  // the metric's own rounding.
  for (int i = 0; i < 256; ++i, a = std::nextafter(a, 0.0f)) {
    // The square is taken in double, where the product of two floats is exact, so the remainder is
    // not blurred by a float rounding of a * a.
    const double rest = static_cast<double>(FLT_MAX) - static_cast<double>(a) * a;
    // Starts one float above the rounded root and tries eight values downwards, so both sides of
    // the root are covered.
    float y = std::nextafter(static_cast<float>(std::sqrt(rest)), FLT_MAX);
    for (int j = 0; j < 8; ++j, y = std::nextafter(y, 0.0f)) {
      const float c[2] = {a, y};
      if (metric.evaluate(zero, c) == FLT_MAX) return {a, y};
    }
  }
  // The origin marks a failed search. A found centre has a non-zero second coordinate, which the
  // FLT_MAX test further down checks before relying on it.
  return {0, 0};
}

std::vector<TieCase> tie_cases() {
  std::vector<TieCase> cases;
  // The origin is at distance 1 from all four centres, so the winner depends on the tie rule
  // alone; the other two queries lean towards one centre.
  cases.push_back({"equal_distances", {1, 0, -1, 0, 0, 1, 0, -1}, 2, {0, 0, 0.5, 0, 0, 0.25}});
  // From 0 the centres 1 and -1 tie while the first one is a single float ulp farther away. The
  // queries at plus and minus 1e-7 tip that tie one way and then the other.
  cases.push_back({"one_ulp_apart", {kOneUp, 1, -1}, 1, {0, 1e-7, -1e-7}});
  {
    // Centres +-e_last; queries on the bisecting hyperplane (last coordinate 0).
    std::vector<double> c(2 * 9, 0.0), q;
    // Indices 8 and 17 are the last of the nine values in each row. A query with 0 there has the
    // same sum to both centres: its first eight squares plus 1.
    c[8] = 1;
    c[17] = -1;
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    for (int i = 0; i < 20; ++i) {
      // Rounding the draws to float gives both precisions the very same query points.
      for (int k = 0; k < 8; ++k) q.push_back(static_cast<float>(normal(rng)));
      q.push_back(0);
    }
    cases.push_back({"bisecting_hyperplane", c, 9, q});
  }
  {
    std::vector<double> c = repeat({0.25, -0.5, 0.75, 0.1, 0.3, -0.2, 0.9}, 4);
    // The four rows are equal but for the last value: rows 0 and 3 match the query exactly and tie
    // at distance 0, while rows 1 and 2 are about one float step off, a squared difference of
    // roughly 4e-15.
    c[6] = 0.9;
    c[13] = std::nextafter(0.9f, 1.0f);
    c[20] = std::nextafter(0.9f, 0.0f);
    c[27] = 0.9;
    cases.push_back(
        {"differ_in_last_dimension", c, 7, repeat({0.25, -0.5, 0.75, 0.1, 0.3, -0.2, 0.9}, 1)});
  }
  // Squares here are very large yet finite: from the origin to (3e18, -3e18) the squared distance
  // is 1.8e37, below the float maximum of about 3.4e38.
  cases.push_back({"huge_magnitudes",
                   {3e18, -3e18, 1e12, 2e12, -1e12, 5e11},
                   2,
                   {1e12, 1e12, 2e18, -2e18, 0, 0}});
  cases.push_back({"near_guard_magnitudes", {1e12, -1e12, 1.0e12, -0.99e12}, 2, {0, 0, 1e12, 0}});
  // Squares near 1e-60 lie far below the smallest float, about 1.4e-45, so distinct centres can
  // end up at the same squared distance of zero in single precision.
  cases.push_back({"tiny_magnitudes", {1e-30, 2e-30, -1e-30, 3e-30}, 2, {0, 0, 1e-30, 2.5e-30}});
  cases.push_back({"subnormals", {1e-40, 0, 0, 2e-45, -1e-42, 1e-44}, 2, {0, 0, 1e-40, 1e-45}});
  cases.push_back({"nan_centre", {1, kNaN, 3, 0}, 2, {0, 0, 2, 0}});
  cases.push_back({"infinite_centre", {kInf, 0, 1, 1, 2, 2}, 2, {0, 0, 1.5, 1.5}});
  // The last query is an ordinary point after two infinite ones, so it also shows that an
  // overflowing query leaves nothing behind that changes the next answer.
  cases.push_back({"infinite_query", {1, 1, 2, 2}, 2, {kInf, 0, 1, -kInf, 0, 0}});
  cases.push_back({"nan_query", {1, 1, 2, 2}, 2, {kNaN, 0, 1, 1}});
  cases.push_back({"all_equal_centres", repeat({0.5, -0.25, 1}, 40), 3, {0, 0, 0, 0.5, -0.25, 1}});
  cases.push_back({"flt_max_squared_distance", flt_max_centre(), 2, {0, 0}});
  cases.push_back({"flt_max_dim_1", {0, 1e30}, 1, {std::sqrt(static_cast<double>(FLT_MAX)), 0}});
  // The value 1 occurs twice, and 1.5 lies halfway between 1 and 2, so three centres tie at 0.5.
  // The query 1.5000001 is one float step above 1.5 and moves the choice to 2.
  cases.push_back({"dim_1", {3, 1, 2, 1, -1}, 1, {2, 1.5, 0, -2, 1.5000001}});
  {
    // Coordinates of -1, 0 and 1 give squared distances that are whole numbers of at most 13 * 4 =
    // 52. They are exact in both precisions, so ties among the 35 centres are real ties and not
    // rounding effects.
    std::mt19937_64 rng(9);
    std::uniform_int_distribution<int> v(-1, 1);
    std::vector<double> c, q;
    for (int i = 0; i < 35 * 13; ++i) c.push_back(v(rng));
    for (int i = 0; i < 10 * 13; ++i) q.push_back(v(rng));
    cases.push_back({"odd_dim_integer_ties", c, 13, q});
  }
  return cases;
}

using LevelAndCase = std::tuple<SimdLevel, TieCase>;

class NearTies : public ::testing::TestWithParam<LevelAndCase> {
 protected:
  template <typename T>
  void check() {
    // Declared before the backend, so the level is set before any centre is loaded, and this
    // object outlives the backend. GTEST_SKIP returns from this function alone, so the other
    // precision makes the same check again.
    ForcedLevel forced(std::get<0>(GetParam()));
    if (!forced.ok()) GTEST_SKIP() << "level not available here";
    const TieCase& c = std::get<1>(GetParam());
    const std::vector<T> centres(c.centres.begin(), c.centres.end());
    const std::vector<T> queries(c.queries.begin(), c.queries.end());
    CpuClusterBackendT<T> backend(1);  // the filter however few the centres
    // The centre count follows from the flat list: eight values at dimension 2 are four centres.
    // The list length must be a multiple of the dimension.
    backend.load_centroids(centres.data(), static_cast<std::int32_t>(centres.size()) / c.dim,
                           c.dim);
    expect_same_as_exact(backend, queries, c.dim);
  }
};

TEST_P(NearTies, FloatAndDouble) {
  // A failed ASSERT inside the comparison ends that helper and not the test, so the double run
  // still takes place and reports its own result.
  check<float>();
  check<double>();
}

INSTANTIATE_TEST_SUITE_P(Table, NearTies,
                         ::testing::Combine(::testing::ValuesIn(kAllLevels),
                                            ::testing::ValuesIn(tie_cases())),
                         [](const ::testing::TestParamInfo<LevelAndCase>& test) {
                           return std::string(simd_level_name(std::get<0>(test.param))) + "_" +
                                  std::get<1>(test.param).name;
                         });

TEST(NearTies, LargestFiniteSquaredDistanceWinsOnlyInTheDoubleEngine) {
  // The float engine must find no centre at a squared distance of exactly FLT_MAX, although the
  // value is finite, and reports -1. The double engine, given one at that distance, must accept
  // it.
  const std::vector<double> c = flt_max_centre();
  ASSERT_NE(c[1], 0.0) << "no centre at exactly FLT_MAX found";
  const float cf[2] = {static_cast<float>(c[0]), static_cast<float>(c[1])};
  const float qf[2] = {0, 0};
  CpuClusterBackendT<float> f32;
  f32.load_centroids(cf, 1, 2);
  EXPECT_EQ(f32.assign(qf, 2).cluster_id, -1);
  CpuClusterBackendT<double> f64;
  const double centre[1] = {0};
  const double query[1] = {std::sqrt(static_cast<double>(FLT_MAX))};
  f64.load_centroids(centre, 1, 1);
  const ClusterAssignment<double> got = f64.assign(query, 1);
  EXPECT_EQ(got.cluster_id, 0);
  // The reported distance is the root of the squared one. With the centre at 0 it equals the
  // query's own coordinate, about 1.8e19.
  EXPECT_EQ(got.distance, std::sqrt(static_cast<double>(FLT_MAX)));
}

// ---- Randomised differential test -------------------------------------------------

enum class Data { embeddings, equidistant, integers };

const char* data_name(Data d) {
  switch (d) {
    case Data::embeddings: return "embeddings";
    case Data::equidistant: return "equidistant";
    case Data::integers: return "integers";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new kind is added without a name.
  return "?";
}

// centres (k x d) and queries (n x d) in double, drawn with a fixed seed.
void draw(Data kind, std::int32_t k, std::int32_t d, std::int32_t n, std::uint64_t seed,
          std::vector<double>& centres, std::vector<double>& queries) {
  // The seed fixes the engine's sequence, but the standard leaves the algorithm of
  // normal_distribution open, so another standard library may draw different points. The tests
  // compare two searches on the same data and do not depend on particular values.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  // Scales the row starting at the given offset to the given length. A zero row stays zero instead
  // of being divided by 0. At dimension 1 each centre becomes plus or minus the scale, so seven
  // centres are bound to contain duplicates.
  const auto unit = [&](std::vector<double>& v, std::size_t at, double scale) {
    double s = 0;
    for (std::int32_t j = 0; j < d; ++j) s += v[at + j] * v[at + j];
    s = std::sqrt(s);
    for (std::int32_t j = 0; j < d; ++j) v[at + j] = s > 0 ? v[at + j] / s * scale : 0;
  };
  centres.assign(static_cast<std::size_t>(k) * d, 0);
  queries.assign(static_cast<std::size_t>(n) * d, 0);
  switch (kind) {
    case Data::embeddings:
      // Loose clusters of unit vectors: centres of norm ~0.6, queries a centre plus noise
      // as large as the centre, normalised (nearest and second nearest close together).
      for (auto& v : centres) v = normal(rng);
      for (std::int32_t i = 0; i < k; ++i) unit(centres, static_cast<std::size_t>(i) * d, 0.6);
      for (std::int32_t i = 0; i < n; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) * d;
        const std::size_t c = static_cast<std::size_t>(rng() % k) * d;
        // Dividing by the root of d keeps the noise vector's length near 0.8 at any dimension.
        // With a centre of length 0.6 the expected squared length is 0.36 + 0.64 = 1, so the
        // normalisation that follows changes little.
        for (std::int32_t j = 0; j < d; ++j) queries[at + j] = normal(rng) * 0.8 / std::sqrt(d);
        for (std::int32_t j = 0; j < d; ++j) queries[at + j] += centres[c + j];
        unit(queries, at, 1.0);
      }
      break;
    case Data::equidistant:
      // Centres on a sphere of radius 1 around a point, queries within 1e-6 of it.
      for (auto& v : centres) v = normal(rng);
      for (std::int32_t i = 0; i < k; ++i) unit(centres, static_cast<std::size_t>(i) * d, 1.0);
      // The shift comes after the scaling, since the sphere has to be centred on the point (0.5,
      // ..., 0.5) that the queries surround. All centres are then nearly equally far from each
      // query, which leaves a filter very little to separate them by.
      for (auto& v : centres) v += 0.5;
      for (auto& v : queries) v = 0.5 + normal(rng) * 1e-6;
      break;
    case Data::integers:
      // The remainder is converted before 2 is subtracted, because 0 - 2 in the generator's
      // unsigned type would wrap. The values run from -2 to 2, so squared distances are whole
      // numbers of at most 16 * 384 = 6144 and exact ties are common.
      for (auto& v : centres) v = static_cast<double>(rng() % 5) - 2;
      for (auto& v : queries) v = static_cast<double>(rng() % 5) - 2;
      break;
  }
}

using Differential = std::tuple<SimdLevel, Data, std::tuple<std::int32_t, std::int32_t>>;

class FilterDifferential : public ::testing::TestWithParam<Differential> {
 protected:
  template <typename T>
  void check() {
    ForcedLevel forced(std::get<0>(GetParam()));
    if (!forced.ok()) GTEST_SKIP() << "level not available here";
    const Data kind = std::get<1>(GetParam());
    const auto [k, d] = std::get<2>(GetParam());
    std::vector<double> c64, q64;
    // The seed depends on the shape, for example 1234 + 7 * 7919 + 1 = 56668 for seven centres of
    // dimension 1. Each level and both precisions thus start from the same doubles, and a failure
    // can be repeated.
    draw(kind, k, d, 150, 1234 + static_cast<std::uint64_t>(k) * 7919 + d, c64, q64);
    const std::vector<T> centres(c64.begin(), c64.end());
    const std::vector<T> queries(q64.begin(), q64.end());
    CpuClusterBackendT<T> backend(1);  // the filter however few the centres
    backend.load_centroids(centres.data(), k, d);
    // Checked before the comparison, since without the filter the exact scan would just be
    // compared with itself.
    EXPECT_TRUE(backend.filter_enabled());
    expect_same_as_exact(backend, queries, d);
    if (kind == Data::embeddings && k >= 64) {
      // The filter must actually prune here, or this test proves nothing.
      std::int64_t total = 0;
      for (int i = 0; i < 150; ++i) total += backend.count_survivors(queries.data() + i * d);
      // On average fewer than a quarter of the centres may survive: 2400 of 9600 at 64 centres and
      // 3750 of 15000 at 100. The other distributions and smaller shapes are left out because
      // close distances or few centres may rightly leave most of them standing.
      EXPECT_LT(total, 150 * k / 4);
    }
  }
};

// Joins level, distribution and shape, as in "embeddings_k64_d96" after the level's name, which
// keeps each combination unique.
std::string differential_name(const ::testing::TestParamInfo<Differential>& info) {
  const std::tuple<std::int32_t, std::int32_t> shape = std::get<2>(info.param);
  return std::string(simd_level_name(std::get<0>(info.param))) + "_" +
         data_name(std::get<1>(info.param)) + "_k" + std::to_string(std::get<0>(shape)) + "_d" +
         std::to_string(std::get<1>(shape));
}

TEST_P(FilterDifferential, FloatAndDouble) {
  check<float>();
  check<double>();
}

// The shapes include a single centre, a single dimension and sizes next to multiples of 8, 16 and
// 32, where a block loop leaves a remainder. Three distributions and six shapes give 18 tests for
// each level.
INSTANTIATE_TEST_SUITE_P(
    Shapes, FilterDifferential,
    ::testing::Combine(::testing::ValuesIn(kAllLevels),
                       ::testing::Values(Data::embeddings, Data::equidistant, Data::integers),
                       ::testing::Values(std::make_tuple(1, 5), std::make_tuple(7, 1),
                                         std::make_tuple(17, 3), std::make_tuple(33, 31),
                                         std::make_tuple(64, 96), std::make_tuple(100, 384))),
    differential_name);

// A batch where the filter leaves every centre for some queries and one or two for
// others, in the same blocks, over more blocks than one call tries the filter in: the
// queries sent to the exact scan of many queries, the blocks that skip the filter and
// the queries rechecked must all give assign_exact's bits, at every level and with the
// default threshold of the filter.
class MixedBatch : public ::testing::TestWithParam<SimdLevel> {
 protected:
  template <typename T>
  void check() {
    ForcedLevel forced(GetParam());
    if (!forced.ok()) GTEST_SKIP() << "level not available here";
    constexpr std::int32_t k = 120, d = 40;
    std::vector<double> c64, far, near;
    draw(Data::equidistant, k, d, 24, 99, c64, far);
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal;
    // Queries next to a centre: the filter leaves only a few.
    near.resize(24 * d);
    for (std::size_t i = 0; i < near.size(); ++i) {
      near[i] = c64[(i / d * 37 % k) * d + i % d] + normal(rng) * 1e-3;
    }
    // Runs of each kind of every length from 1 to 24, then 1,100 rows of one kind.
    std::vector<T> queries;
    std::size_t from_far = 0, from_near = 0;
    const auto take = [&](bool equidistant) {
      const std::vector<double>& src = equidistant ? far : near;
      std::size_t& at = equidistant ? from_far : from_near;
      queries.insert(queries.end(), src.begin() + static_cast<std::ptrdiff_t>(at % 24 * d),
                     src.begin() + static_cast<std::ptrdiff_t>(at % 24 * d + d));
      ++at;
    };
    for (int run = 1; run <= 24; ++run) {
      for (int i = 0; i < run; ++i) take(run % 2 == 0);
    }
    for (int i = 0; i < 1100; ++i) take(true);
    for (int i = 0; i < 200; ++i) take(i % 3 != 0);
    const std::vector<T> centres(c64.begin(), c64.end());
    CpuClusterBackendT<T> backend;
    backend.load_centroids(centres.data(), k, d);
    ASSERT_TRUE(backend.filter_enabled());
    // Both kinds are what they should be, or the test proves nothing.
    ASSERT_EQ(backend.count_survivors(queries.data() + d), k);  // equidistant
    ASSERT_LT(backend.count_survivors(queries.data()), k / 4);  // near a centre
    expect_same_as_exact(backend, queries, d);
  }
};

TEST_P(MixedBatch, FloatAndDouble) {
  check<float>();
  check<double>();
}

INSTANTIATE_TEST_SUITE_P(Levels, MixedBatch, ::testing::ValuesIn(kAllLevels),
                         [](const ::testing::TestParamInfo<SimdLevel>& test) {
                           return std::string(simd_level_name(test.param));
                         });

// All scratch belongs to the call: threads routing one backend at once get the answers a
// single thread gets.
TEST(FilterConcurrency, ThreadsShareOneBackend) {
  std::vector<double> c64, q64;
  draw(Data::embeddings, 96, 64, 200, 77, c64, q64);
  const std::vector<float> centres(c64.begin(), c64.end());
  const std::vector<float> queries(q64.begin(), q64.end());
  CpuClusterBackendT<float> backend;
  backend.load_centroids(centres.data(), 96, 64);
  std::vector<ClusterAssignment<float>> expected(200);
  // The reference answers are computed before a thread starts and are only read afterwards, so
  // they need no lock.
  for (int i = 0; i < 200; ++i) expected[i] = backend.assign_exact(queries.data() + i * 64);
  // Each thread adds to its own element, and distinct int elements may be written at the same
  // time. A vector of bool would pack the slots into shared words and create a data race.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run; the rest is captured by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      // Twenty rounds over 200 queries give each thread 4000 batched and 4000 single searches, so
      // the calls of different threads have time to overlap.
      for (int round = 0; round < 20; ++round) {
        std::vector<ClusterAssignment<float>> got(200);
        backend.assign_batch(queries.data(), 200, got.data());
        for (int i = 0; i < 200; ++i) {
          const auto one = backend.assign(queries.data() + i * 64, 64);
          mismatches[t] += got[i].cluster_id != expected[i].cluster_id ||
                           one.cluster_id != expected[i].cluster_id ||
                           !same_bits(got[i].distance, expected[i].distance);
        }
      }
    });
  }
  // The joins must come before the counters are read: they end the threads' writes and make them
  // visible here.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace skarvel
