// Benchmark of the routing core: nearest-centre scans per SIMD level and whole routes.
//
// Settings: seed 20240611, K x D = 16 x 384, 128 x 1024 and 1024 x 1536, float32 and
// float64, 8 models, 32 distinct queries cycled, each figure the best of 7 runs of at
// least 50 ms, the measured functions taking turns. Printed per shape and precision:
//   route ns   Skarvel<T>::route with no filter (engine built from an in-memory checkpoint)
//   scan ns    CpuClusterBackendT<T>::assign with the dispatched kernels (the bare scan
//              over the lane-per-row panels)
//   GB/s       centre bytes (K * D * sizeof(T)) read per second by the bare scan
//   route/scan how much the scorer and the result add on top of the scan
//   x portable the bare scan with the portable (SSE2) kernels, divided by the dispatched one
//   x scalar   a plain scalar loop in the same summation order, divided by the dispatched one
//   x rows     the same scan over row-major centres with the dispatched multi-row kernels
//              (DistanceMetric::evaluate_rows), divided by the panel scan
//   x many     the bare scan divided by the exact scan of many queries
//              (CpuClusterBackendT<T>::assign_exact_rows over all 32 queries at once, per
//              query): what a batch the filter cannot prune costs per row
// plus, for every available level, the panel scan time, the row-major multi-row scan
// time and the scan of many queries, per query.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "routing/aligned_allocator.hpp"
#include "routing/distance.hpp"
#include "routing/engine.hpp"

namespace {

using namespace skarvel;

constexpr std::uint64_t kSeed = 20240611;
constexpr int kQueries = 32;
constexpr int kModels = 8;
constexpr int kRuns = 7;
constexpr double kMinRunSeconds = 0.05;

std::string cpu_model() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned regs[12] = {};
  if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) >= 0x80000004u) {
    for (unsigned i = 0; i < 3; ++i) {
      __get_cpuid(0x80000002u + i, &regs[4 * i], &regs[4 * i + 1], &regs[4 * i + 2],
                  &regs[4 * i + 3]);
    }
    char text[49] = {};
    std::memcpy(text, regs, 48);
    std::string s(text);
    const auto first = s.find_first_not_of(' ');
    return first == std::string::npos ? "unknown" : s.substr(first);
  }
#endif
  return "unknown";
}

// Nanoseconds per call of each f(i), i cycling over the queries: the functions take
// turns, one timed run each, and each keeps its best run, so that a burst of load on
// the machine cannot favour one of them.
std::vector<double> ns_per_call(const std::vector<std::function<void(int)>>& fs) {
  using clock = std::chrono::steady_clock;
  std::vector<double> best(fs.size(), std::numeric_limits<double>::infinity());
  for (int run = 0; run < kRuns; ++run) {
    for (std::size_t j = 0; j < fs.size(); ++j) {
      std::uint64_t calls = 0;
      const auto start = clock::now();
      double elapsed = 0;
      do {
        for (int i = 0; i < kQueries; ++i) fs[j](i);
        calls += kQueries;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
      } while (elapsed < kMinRunSeconds);
      best[j] = std::min(best[j], elapsed * 1e9 / static_cast<double>(calls));
    }
  }
  return best;
}

// The plain scalar loop: the kernels' summation order, one element at a time.
template <typename T>
float scalar_l2sq(const T* a, const T* b, std::size_t n) {
  constexpr std::size_t kLanes = std::is_same_v<T, float> ? 8 : 4;
  T s[kLanes] = {};
  std::size_t k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) {
      const T d = a[k + j] - b[k + j];
      s[j] += d * d;
    }
  }
  T sum;
  if constexpr (kLanes == 8) {
    sum = ((s[6] + s[2]) + (s[4] + s[0])) + ((s[7] + s[3]) + (s[5] + s[1]));
  } else {
    sum = (s[2] + s[0]) + (s[3] + s[1]);
  }
  for (; k < n; ++k) {
    const T d = a[k] - b[k];
    sum += d * d;
  }
  return static_cast<float>(sum);
}

template <typename T>
std::int32_t scalar_scan(const std::vector<T>& centres, std::int32_t k, std::int32_t d,
                         const T* query) {
  T best = std::numeric_limits<T>::max();
  std::int32_t id = -1;
  for (std::int32_t i = 0; i < k; ++i) {
    const T dist = scalar_l2sq(query, centres.data() + static_cast<std::size_t>(i) * d,
                               static_cast<std::size_t>(d));
    if (dist < best) {
      best = dist;
      id = i;
    }
  }
  return id;
}

// The scan over row-major centres with a metric's multi-row kernel, 64 rows at a time,
// and the backend's minimum rule.
template <typename T>
std::int32_t rows_scan(const DistanceMetric& metric,
                       const std::vector<T, AlignedAllocator<T>>& centres, std::int32_t k,
                       std::int32_t d, const T* query) {
  constexpr std::int32_t kChunk = 64;
  float distances[kChunk];
  T best = std::numeric_limits<T>::max();
  std::int32_t id = -1;
  for (std::int32_t first = 0; first < k; first += kChunk) {
    const std::int32_t count = std::min(kChunk, k - first);
    metric.evaluate_rows(query, centres.data() + static_cast<std::size_t>(first) * d,
                         static_cast<std::uint64_t>(count), distances);
    for (std::int32_t i = 0; i < count; ++i) {
      const T dist = static_cast<T>(distances[i]);
      if (dist < best) {
        best = dist;
        id = first + i;
      }
    }
  }
  return id;
}

template <typename T>
void run_shape(std::int32_t k, std::int32_t d, SimdLevel dispatched) {
  std::mt19937_64 rng(kSeed + static_cast<std::uint64_t>(k) * 7 + static_cast<std::uint64_t>(d));
  std::normal_distribution<T> normal(0, 1);
  std::vector<T> centres(static_cast<std::size_t>(k) * d);
  for (T& x : centres) x = normal(rng);
  std::vector<T> queries(static_cast<std::size_t>(kQueries) * d);
  for (T& x : queries) x = normal(rng);
  volatile std::int64_t sink = 0;

  SkarvelCheckpoint checkpoint;
  checkpoint.embedding.model = "bench";
  checkpoint.embedding.dtype = Skarvel<T>::dtype_name();
  Matrix<T> matrix(static_cast<std::uint64_t>(k), static_cast<std::uint64_t>(d));
  matrix.data = centres;
  checkpoint.cluster_centers = std::move(matrix);
  checkpoint.clustering.n_clusters = k;
  checkpoint.routing.cost_bias_min = 0.0f;
  checkpoint.routing.cost_bias_max = 1.0f;
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int m = 0; m < kModels; ++m) {
    ModelFeatures features;
    features.model_id = "provider" + std::to_string(m) + "/model-" + std::to_string(m);
    for (std::int32_t c = 0; c < k; ++c) features.error_rates.push_back(unit(rng));
    features.cost_per_1m_input_tokens = 10.0f * unit(rng);
    features.cost_per_1m_output_tokens = 30.0f * unit(rng);
    checkpoint.models.push_back(std::move(features));
  }

  // Each backend and metric binds the kernels of the level current when it is made.
  const std::vector<T, AlignedAllocator<T>> aligned(centres.begin(), centres.end());
  const std::uint8_t kind = std::is_same_v<T, float> ? scalar_kind::kF32 : scalar_kind::kF64;
  std::vector<std::unique_ptr<CpuClusterBackendT<T>>> backends;
  std::vector<DistanceMetric> metrics;
  std::vector<SimdLevel> levels;
  for (SimdLevel level : kAllSimdLevels) {
    if (!set_simd_level(level)) continue;
    backends.push_back(std::make_unique<CpuClusterBackendT<T>>());
    backends.back()->load_centroids(centres.data(), k, d);
    metrics.push_back(DistanceMetric::create(static_cast<std::uint64_t>(d),
                                             metric_kind::kSquaredEuclidean, kind));
    levels.push_back(level);
  }
  set_simd_level(dispatched);
  const Skarvel<T> engine = Skarvel<T>::from_checkpoint(checkpoint).value();
  const std::vector<std::string> no_filter;
  const auto query = [&](int i) { return queries.data() + static_cast<std::size_t>(i) * d; };

  std::vector<std::function<void(int)>> fs;
  fs.push_back([&](int i) {
    sink += engine.route(query(i), static_cast<std::uint64_t>(d), 0.5f, no_filter).cluster_id;
  });
  fs.push_back([&](int i) { sink += scalar_scan(centres, k, d, query(i)); });
  for (const auto& backend : backends) {
    fs.push_back([&](int i) { sink += backend->assign_exact(query(i)).cluster_id; });
  }
  for (const DistanceMetric& metric : metrics) {
    fs.push_back([&](int i) { sink += rows_scan(metric, aligned, k, d, query(i)); });
  }
  // All the queries in one call, made by the first of the cycle: per call, the time per
  // query.
  std::vector<ClusterAssignment<T>> many_out(kQueries);
  for (const auto& backend : backends) {
    fs.push_back([&](int i) {
      if (i != 0) return;
      backend->assign_exact_rows(queries.data(), kQueries, many_out.data());
      sink += many_out[0].cluster_id;
    });
  }
  const std::vector<double> ns = ns_per_call(fs);
  const double route = ns[0];
  const double scalar_ns = ns[1];
  double level_ns[std::size(kAllSimdLevels)] = {};
  double rows_ns[std::size(kAllSimdLevels)] = {};
  double many_ns[std::size(kAllSimdLevels)] = {};
  for (std::size_t j = 0; j < levels.size(); ++j) {
    level_ns[static_cast<int>(levels[j])] = ns[2 + j];
    rows_ns[static_cast<int>(levels[j])] = ns[2 + levels.size() + j];
    many_ns[static_cast<int>(levels[j])] = ns[2 + 2 * levels.size() + j];
  }
  const double scan = level_ns[static_cast<int>(dispatched)];

  const double bytes = static_cast<double>(k) * d * sizeof(T);
  std::printf("%5d x %-5d %-8s %10.0f %10.0f %7.2f %7.3f %8.2fx %7.2fx %6.2fx %6.2fx  ", k, d,
              Skarvel<T>::dtype_name(), route, scan, bytes / scan, route / scan, level_ns[0] / scan,
              scalar_ns / scan, rows_ns[static_cast<int>(dispatched)] / scan,
              scan / many_ns[static_cast<int>(dispatched)]);
  for (SimdLevel level : kAllSimdLevels) {
    if (simd_level_available(level)) {
      std::printf(" %s=%.0f/%.0f/%.0f", simd_level_name(level), level_ns[static_cast<int>(level)],
                  rows_ns[static_cast<int>(level)], many_ns[static_cast<int>(level)]);
    }
  }
  std::printf("\n");
}

}  // namespace

int main() {
  const SimdLevel dispatched = skarvel::simd_level();
  std::printf("CPU: %s\n", cpu_model().c_str());
  std::printf("SIMD level: %s (available:", skarvel::simd_level_name(dispatched));
  for (SimdLevel level : kAllSimdLevels) {
    if (skarvel::simd_level_available(level)) std::printf(" %s", skarvel::simd_level_name(level));
  }
  std::printf("); capability mask 0x%x\n", static_cast<unsigned>(skarvel::capability_mask()));
  std::printf("seed %llu, %d queries cycled, %d models, best of %d runs >= %.0f ms\n\n",
              static_cast<unsigned long long>(kSeed), kQueries, kModels, kRuns,
              kMinRunSeconds * 1e3);
  std::printf(
      "%-11s %-8s %10s %10s %7s %7s %9s %8s %7s %7s   scan ns per level (panels/rows/many)\n",
      "K x D", "dtype", "route ns", "scan ns", "GB/s", "rt/scan", "x basel", "x scalar", "x rows",
      "x many");
  const std::int32_t shapes[][2] = {{16, 384}, {128, 1024}, {1024, 1536}};
  for (const auto& shape : shapes) {
    run_shape<float>(shape[0], shape[1], dispatched);
    run_shape<double>(shape[0], shape[1], dispatched);
  }
  return 0;
}
