// The golden table: distances (as bit patterns), chosen clusters and rankings for fixed
// inputs, both precisions, every kernel level this machine runs, compared line by line
// with golden_table.txt beside this file. The file was written by an x86-64 build and is
// checked unchanged by every build on every architecture (make test-aarch64 runs it
// under qemu), so any architecture, level or compiler that changes one bit fails here.
//
// Inputs come from a fixed integer generator and are exact binary fractions, so they
// are the same on every machine. Sizes cover the kernels' block tails (n mod 8, n mod 4),
// the multi-row groups, the panels of the wide levels (16 f32 / 8 f64 rows), centre
// counts below and above the quantised filter's threshold (48), near-ties between
// centres and exact duplicates.
//
// After a deliberate change of the bits (never for a new architecture or level), the
// test writes the table it computed to golden_table.actual.txt in its working folder
// and names it; review the difference, then copy it over golden_table.txt.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "routing/distance.hpp"
#include "routing/engine.hpp"

#include "support.hpp"

#ifndef SKARVEL_GOLDEN_TABLE
#error "SKARVEL_GOLDEN_TABLE must name the committed table (tests/cpp/CMakeLists.txt)"
#endif

namespace skarvel {
namespace {

using testing_ref::ForcedLevel;
using testing_ref::model;

// SplitMix64: fully defined, unlike the standard library's distributions.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n) (the modulo bias is irrelevant here).
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // A signed integer of `bits` magnitude bits times 2^-exp with exp in [lo, hi]: exact in
  // T for bits <= 24 (float) or 53 (double), with magnitudes spread over many binades
  // so that the rounding of every partial sum matters.
  template <typename T>
  T value(int bits, int lo, int hi) {
    const auto m = static_cast<std::int64_t>(next() >> (64 - bits));
    const std::int64_t sign = (next() & 1) != 0 ? -1 : 1;
    const int exp = lo + static_cast<int>(below(static_cast<std::uint64_t>(hi - lo + 1)));
    return static_cast<T>(std::ldexp(static_cast<double>(sign * m), -exp));
  }

 private:
  std::uint64_t state_;
};

template <typename T>
constexpr int kMantissaBits = std::is_same_v<T, float> ? 24 : 53;

template <typename T>
std::vector<T> random_values(Generator& g, std::size_t n) {
  std::vector<T> v(n);
  for (T& x : v) x = g.value<T>(kMantissaBits<T>, kMantissaBits<T> - 2, kMantissaBits<T> + 6);
  return v;
}

std::string hex_bits(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  char text[9];
  std::snprintf(text, sizeof text, "%08x", b);
  return text;
}

std::string hex_bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(b));
  return text;
}

template <typename T>
const char* dtype() {
  return std::is_same_v<T, float> ? "f32" : "f64";
}

// One pair per line, then one line of a 21-row scan (five groups of four rows and one
// single row on the row-major levels).
template <typename T>
void distance_lines(std::ostream& out) {
  constexpr std::uint8_t kKind = std::is_same_v<T, float> ? scalar_kind::kF32 : scalar_kind::kF64;
  constexpr std::uint64_t kRows = 21;
  for (const std::uint64_t dim : {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100, 384, 385}) {
    Generator g(1000 + dim);
    const DistanceMetric metric =
        DistanceMetric::create(dim, metric_kind::kSquaredEuclidean, kKind);
    const std::vector<T> query = random_values<T>(g, dim);
    const std::vector<T> rows = random_values<T>(g, dim * kRows);
    out << "distance " << dtype<T>() << " d" << dim << ":";
    for (std::uint64_t r = 0; r < 3; ++r) {
      out << ' ' << hex_bits(metric.evaluate(query.data(), rows.data() + r * dim));
    }
    std::vector<float> scan(kRows);
    metric.evaluate_rows(query.data(), rows.data(), kRows, scan.data());
    out << " |";
    for (const float d : scan) out << ' ' << hex_bits(d);
    out << '\n';
  }
}

struct RouteCase {
  std::uint64_t clusters;
  std::uint64_t dim;
};

// Centres in a few tight groups (so that queries near a group leave several survivors
// of the filter), with centre 1 repeated as the last one (an exact tie: the lowest index
// wins). Queries: centres moved by a small step, plus free points.
template <typename T>
void route_lines(std::ostream& out, const RouteCase& rc) {
  const std::uint64_t k = rc.clusters;
  const std::uint64_t dim = rc.dim;
  Generator g(7000 + k * 1000 + dim);
  const std::vector<T> hubs = random_values<T>(g, 4 * dim);
  Matrix<T> centres(k, dim);
  for (std::uint64_t c = 0; c < k; ++c) {
    const T* hub = hubs.data() + (c % 4) * dim;
    for (std::uint64_t j = 0; j < dim; ++j) {
      centres.data[c * dim + j] = hub[j] + g.value<T>(12, 14, 18);
    }
  }
  for (std::uint64_t j = 0; j < dim; ++j) centres.data[(k - 1) * dim + j] = centres.data[dim + j];

  SkarvelCheckpoint cp;
  cp.embedding.model = "golden";
  cp.embedding.dtype = std::is_same_v<T, float> ? "float32" : "float64";
  cp.clustering.n_clusters = static_cast<std::int32_t>(k);
  cp.routing.cost_bias_min = 0.0f;
  cp.routing.cost_bias_max = 1.0f;
  for (int m = 0; m < 6; ++m) {
    std::vector<float> errors(k);
    for (float& e : errors) e = static_cast<float>(g.below(1000)) / 1000.0f;
    const auto price = static_cast<float>(1 + g.below(400)) / 8.0f;
    cp.models.push_back(model("model-" + std::to_string(m), errors, price, 2 * price));
  }
  const Matrix<T> centres_copy = centres;
  cp.cluster_centers = std::move(centres);
  auto built = Skarvel<T>::from_checkpoint(std::move(cp));
  ASSERT_TRUE(built.has_value());
  const Skarvel<T> engine = std::move(built).value();

  constexpr std::uint64_t kQueries = 12;
  std::vector<T> queries(kQueries * dim);
  for (std::uint64_t q = 0; q < kQueries; ++q) {
    const T* near = centres_copy.data.data() + (q * 7 % k) * dim;
    for (std::uint64_t j = 0; j < dim; ++j) {
      queries[q * dim + j] = q < 8 ? near[j] + g.value<T>(10, 12, 20) : g.value<T>(20, 18, 22);
    }
  }
  const std::vector<std::string> subset = {"model-4", "model-1", "model-2"};
  const auto batch = engine.route_batch(queries.data(), kQueries, dim, 0.25f, subset);
  for (std::uint64_t q = 0; q < kQueries; ++q) {
    out << "route " << dtype<T>() << " k" << k << " d" << dim << " q" << q << ":";
    for (const float bias : {0.0f, 0.5f, 1.0f}) {
      const RouteResult<T> r = engine.route(queries.data() + q * dim, dim, bias, {});
      out << ' ' << r.cluster_id << ' ' << hex_bits(r.cluster_distance) << ' '
          << r.selected_model();
      for (const std::string& id : r.alternatives()) out << ',' << id;
    }
    const RouteResult<T>& b = batch[q];
    out << " | " << b.cluster_id << ' ' << hex_bits(b.cluster_distance) << ' '
        << b.selected_model();
    for (const std::string& id : b.alternatives()) out << ',' << id;
    out << '\n';
  }
}

std::string golden_table() {
  std::ostringstream out;
  distance_lines<float>(out);
  distance_lines<double>(out);
  for (const RouteCase rc : {RouteCase{5, 16}, RouteCase{48, 33}, RouteCase{64, 384},
                             RouteCase{130, 100}, RouteCase{300, 17}}) {
    route_lines<float>(out, rc);
    route_lines<double>(out, rc);
  }
  return out.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class GoldenTable : public ::testing::TestWithParam<SimdLevel> {};

TEST_P(GoldenTable, ReproducesTheCommittedBits) {
  ForcedLevel forced(GetParam());
  if (!forced.ok()) GTEST_SKIP() << "level not available here";

  // A missing file reads as an empty table: the computed one is still written out.
  std::ifstream file(SKARVEL_GOLDEN_TABLE, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  const std::string actual = golden_table();
  if (actual == expected) return;

  const std::string written = "golden_table.actual.txt";
  std::ofstream(written, std::ios::binary) << actual;
  const std::vector<std::string> want = lines_of(expected);
  const std::vector<std::string> got = lines_of(actual);
  std::size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  ADD_FAILURE() << "the table differs from " << SKARVEL_GOLDEN_TABLE << " first at line " << i + 1
                << " (of " << want.size()
                << "):\n  expected: " << (i < want.size() ? want[i] : "<end>")
                << "\n  computed: " << (i < got.size() ? got[i] : "<end>")
                << "\nthe computed table is in " << written << " (working folder of the test)";
}

INSTANTIATE_TEST_SUITE_P(Levels, GoldenTable, ::testing::ValuesIn(kAllSimdLevels),
                         [](const auto& test) { return simd_level_name(test.param); });

}  // namespace
}  // namespace skarvel
