// Benchmark of the filtered nearest-centre search against the exact scan it replaces.
//
// Per shape (K x D: 16 x 384, 128 x 1024, 1024 x 1536), precision and data set:
//   realistic    unit vectors around k-means-like centres (each centre the mean of 8
//                noisy unit vectors about a random direction; queries drawn the same way),
//                noise set so that the nearest and second-nearest squared distances are
//                typically 5-15 % apart
//   adversarial  centres on a sphere about one point, queries within 1e-6 of that point:
//                every centre nearly equidistant, so the filter keeps them all
// it prints, in ns per query (best of 5 runs of at least 50 ms):
//   exact     CpuClusterBackendT::assign_exact (the plain scan, what route used before)
//   filtered  CpuClusterBackendT::assign (filter plus exact recheck)
//   route     Skarvel<T>::route, no model filter
//   batch     Skarvel<T>::route_batch over 1024 rows, per row
//   old batch route() row by row over the exact scan (assign_exact + ranking), per row
//   surv      survivors per query, mean / max
//   mem       bytes the backend holds / K * D * sizeof(T)
//   build     from_checkpoint time, and the same without the filter's quantisation
//             (panel copy + scorer, what the engine built before), in ms
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "routing/aligned_allocator.hpp"
#include "routing/engine.hpp"

namespace {

using namespace skarvel;
using clock_type = std::chrono::steady_clock;

constexpr int kBatch = 1024;
constexpr int kModels = 8;

double best_ns(const std::function<void()>& f, double per) {
  double best = std::numeric_limits<double>::infinity();
  for (int run = 0; run < 5; ++run) {
    std::uint64_t calls = 0;
    const auto start = clock_type::now();
    double elapsed = 0;
    do {
      f();
      ++calls;
      elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    } while (elapsed < 0.05);
    best = std::min(best, elapsed * 1e9 / static_cast<double>(calls) / per);
  }
  return best;
}

void unit(double* v, std::int32_t d, double scale) {
  double s = 0;
  for (std::int32_t j = 0; j < d; ++j) s += v[j] * v[j];
  s = std::sqrt(s);
  for (std::int32_t j = 0; j < d; ++j) v[j] = v[j] / s * scale;
}

void draw(bool adversarial, std::int32_t k, std::int32_t d, std::int32_t n,
          std::vector<double>& centres, std::vector<double>& queries) {
  std::mt19937_64 rng(20240611 + static_cast<std::uint64_t>(k) * 31 + d);
  std::normal_distribution<double> normal;
  centres.assign(static_cast<std::size_t>(k) * d, 0);
  queries.assign(static_cast<std::size_t>(n) * d, 0);
  if (adversarial) {
    for (auto& v : centres) v = normal(rng);
    for (std::int32_t i = 0; i < k; ++i) unit(&centres[static_cast<std::size_t>(i) * d], d, 1.0);
    for (auto& v : centres) v += 0.5;
    for (auto& v : queries) v = 0.5 + normal(rng) * 1e-6;
    return;
  }
  constexpr double kNoise = 3.5;
  std::vector<double> dirs(static_cast<std::size_t>(k) * d);
  for (auto& v : dirs) v = normal(rng);
  for (std::int32_t i = 0; i < k; ++i) unit(&dirs[static_cast<std::size_t>(i) * d], d, 1.0);
  std::vector<double> point(static_cast<std::size_t>(d));
  const auto sample = [&](std::int32_t label, double* out) {
    for (std::int32_t j = 0; j < d; ++j) {
      out[j] = dirs[static_cast<std::size_t>(label) * d + j] + normal(rng) * kNoise / std::sqrt(d);
    }
    unit(out, d, 1.0);
  };
  for (std::int32_t i = 0; i < k; ++i) {
    double* c = &centres[static_cast<std::size_t>(i) * d];
    for (int m = 0; m < 8; ++m) {
      sample(i, point.data());
      for (std::int32_t j = 0; j < d; ++j) c[j] += point[j] / 8;
    }
  }
  for (std::int32_t i = 0; i < n; ++i) {
    sample(static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(k)),
           &queries[static_cast<std::size_t>(i) * d]);
  }
}

template <typename T>
void run(std::int32_t k, std::int32_t d, bool adversarial) {
  std::vector<double> c64, q64;
  draw(adversarial, k, d, kBatch, c64, q64);
  const std::vector<T> queries(q64.begin(), q64.end());
  SkarvelCheckpoint checkpoint;
  checkpoint.embedding.dtype = Skarvel<T>::dtype_name();
  Matrix<T> matrix(static_cast<std::uint64_t>(k), static_cast<std::uint64_t>(d));
  std::copy(c64.begin(), c64.end(), matrix.data.begin());
  checkpoint.cluster_centers = matrix;
  checkpoint.routing.cost_bias_max = 1.0f;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int m = 0; m < kModels; ++m) {
    ModelFeatures f;
    f.model_id = "provider/model-" + std::to_string(m);
    for (std::int32_t c = 0; c < k; ++c) f.error_rates.push_back(u(rng));
    f.cost_per_1m_input_tokens = 10 * u(rng);
    f.cost_per_1m_output_tokens = 30 * u(rng);
    checkpoint.models.push_back(f);
  }

  // Build time: the engine, and the panel copy plus scorer alone (loading without the
  // filter).
  double build_ms = std::numeric_limits<double>::infinity();
  double old_build_ms = build_ms;
  for (int r = 0; r < 3; ++r) {
    SkarvelCheckpoint copy = checkpoint;
    auto start = clock_type::now();
    const auto built = Skarvel<T>::from_checkpoint(std::move(copy));
    build_ms = std::min(
        build_ms, std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
    SkarvelCheckpoint copy2 = checkpoint;
    start = clock_type::now();
    const auto& m = std::get<Matrix<T>>(copy2.cluster_centers);
    std::vector<T, AlignedAllocator<T>> panels(panel_values(m.rows, m.cols, 16));
    pack_panels(m.data.data(), m.rows, m.cols, 16, panels.data());
    ModelScorer scorer;
    scorer.set_models(copy2.models);
    old_build_ms = std::min(
        old_build_ms, std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
  }
  const Skarvel<T> engine = Skarvel<T>::from_checkpoint(checkpoint).value();
  const CpuClusterBackendT<T>& backend = engine.backend();
  const std::vector<std::string> none;
  volatile std::int64_t sink = 0;
  const auto q = [&](int i) { return queries.data() + static_cast<std::size_t>(i) * d; };
  const int per = 64;  // queries per timed call of the single-query paths

  const double exact = best_ns(
      [&] {
        for (int i = 0; i < per; ++i) sink += backend.assign_exact(q(i)).cluster_id;
      },
      per);
  const double filtered = best_ns(
      [&] {
        for (int i = 0; i < per; ++i) sink += backend.assign(q(i), d).cluster_id;
      },
      per);
  const double route = best_ns(
      [&] {
        for (int i = 0; i < per; ++i) sink += engine.route(q(i), d, 0.5f, none).cluster_id;
      },
      per);
  const double batch = best_ns(
      [&] { sink += engine.route_batch(queries.data(), kBatch, d, 0.5f, none).size(); }, kBatch);
  ModelScorer scorer;
  scorer.set_models(checkpoint.models);
  scorer.set_cost_bias_range(0.0f, 1.0f);
  const double old_batch = best_ns(
      [&] {
        for (int i = 0; i < kBatch; ++i) {
          const auto a = backend.assign_exact(q(i));
          sink += static_cast<std::int64_t>(scorer.rank_models(a.cluster_id, 0.5f, none).size());
        }
      },
      kBatch);

  std::int64_t total = 0;
  std::int32_t most = 0;
  for (int i = 0; i < kBatch; ++i) {
    const std::int32_t s = backend.count_survivors(q(i));
    total += s;
    most = std::max(most, s);
  }
  const double block = static_cast<double>(k) * d * sizeof(T);
  std::printf(
      "%5d x %-5d %-8s %-11s %10.0f %10.0f %9.0f %9.0f %9.0f %7.2f/%-5d %5.2f %7.2f %7.2f\n", k, d,
      Skarvel<T>::dtype_name(), adversarial ? "adversarial" : "realistic", exact, filtered, route,
      batch, old_batch, static_cast<double>(total) / kBatch, most,
      static_cast<double>(backend.memory_bytes()) / block, build_ms, old_build_ms);
}

}  // namespace

int main() {
  std::printf("SIMD level: %s\n", simd_level_name());
  std::printf("%-11s %-8s %-11s %10s %10s %9s %9s %9s %13s %5s %7s %7s\n", "K x D", "dtype", "data",
              "exact ns", "filter ns", "route ns", "batch ns", "old b ns", "surv mean/max", "mem",
              "build", "old bld");
  const std::int32_t shapes[][2] = {{16, 384}, {128, 1024}, {1024, 1536}};
  for (const auto& s : shapes) {
    for (bool adversarial : {false, true}) {
      run<float>(s[0], s[1], adversarial);
      run<double>(s[0], s[1], adversarial);
    }
  }
  return 0;
}
