// Builds an engine from a fuzzed in-memory checkpoint (not necessarily a valid one) and
// routes a fuzzed embedding. The engine may refuse with an exception; when it answers,
// the answer must agree with a brute-force scan and name only candidate models.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/checkpoint_compare.hpp"
#include "routing/engine.hpp"

namespace {

using skarvel::Matrix;
using skarvel::ModelFeatures;
using skarvel::Skarvel;
using skarvel::SkarvelCheckpoint;

template <typename T>
T next_value(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 8)) {
    case 0: return std::numeric_limits<T>::quiet_NaN();
    case 1: return std::numeric_limits<T>::infinity();
    case 2: return -std::numeric_limits<T>::infinity();
    case 3: return T(in.ConsumeIntegralInRange<int>(-4, 4));
    case 4: return in.ConsumeFloatingPoint<T>();  // any magnitude, subnormals included
    default: return in.ConsumeFloatingPointInRange<T>(T(-1e3), T(1e3));
  }
}

// Nearest centre by the same rules as the engine: squared distances summed in T with
// the kernel's blocked order would be needed for bit equality, so only the id is
// checked against a scalar scan, and only where the winner is unambiguous.
template <typename T>
void check_against_scan(const Matrix<T>& centres, const std::vector<T>& query,
                        const skarvel::RouteResult<T>& result) {
  const auto n = static_cast<std::int64_t>(centres.rows);
  if (result.cluster_id < 0 || result.cluster_id >= n) std::abort();
  const std::size_t d = centres.cols;
  auto dist = [&](std::int64_t i) {
    long double s = 0;
    for (std::size_t k = 0; k < d; ++k) {
      const long double diff = (long double)query[k] - (long double)centres.data[i * d + k];
      s += diff * diff;
    }
    return s;
  };
  const long double chosen = dist(result.cluster_id);
  if (!std::isfinite((double)chosen)) std::abort();
  for (std::int64_t i = 0; i < n; ++i) {
    const long double other = dist(i);
    // A centre clearly nearer than the chosen one means the scan picked wrongly.
    if (std::isfinite((double)other) && other < chosen * 0.999L - 1e-3L) std::abort();
  }
}

template <typename T>
bool same_result(const skarvel::RouteResult<T>& a, const skarvel::RouteResult<T>& b) {
  return a.selected_model() == b.selected_model() && a.alternatives() == b.alternatives() &&
         a.cluster_id == b.cluster_id &&
         skarvel::test_support::same_bits_or_both_nan(a.cluster_distance, b.cluster_distance);
}

template <typename T>
std::uint64_t rows_count(const Matrix<T>& m) {
  return m.rows;
}

template <typename T>
void run(FuzzedDataProvider& in) {
  SkarvelCheckpoint cp;
  cp.embedding.dtype = in.ConsumeBool() ? (sizeof(T) == 4 ? "float32" : "float64") : "float16";
  const int rows = in.ConsumeIntegralInRange<int>(0, 6);
  const int cols = in.ConsumeIntegralInRange<int>(0, 40);
  Matrix<T> centres(rows, cols);
  for (auto& v : centres.data) v = next_value<T>(in);
  cp.cluster_centers = centres;
  cp.clustering.n_clusters = rows;
  const int n_models = in.ConsumeIntegralInRange<int>(0, 5);
  for (int i = 0; i < n_models; ++i) {
    ModelFeatures m;
    m.model_id = in.ConsumeRandomLengthString(8);
    const int n_rates = in.ConsumeIntegralInRange<int>(0, rows + 1);
    for (int j = 0; j < n_rates; ++j) m.error_rates.push_back(next_value<float>(in));
    m.cost_per_1m_input_tokens = next_value<float>(in);
    m.cost_per_1m_output_tokens = next_value<float>(in);
    cp.models.push_back(std::move(m));
  }
  cp.routing.cost_bias_min = next_value<float>(in);
  cp.routing.cost_bias_max = next_value<float>(in);

  auto built = Skarvel<T>::from_checkpoint(cp);
  if (!built.has_value()) return;
  const Skarvel<T> engine = std::move(built).value();

  std::vector<std::string> filter;
  const int n_filter = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < n_filter; ++i) filter.push_back(in.ConsumeRandomLengthString(8));
  const bool right_length = in.ConsumeBool();
  std::vector<T> query(right_length ? cols : in.ConsumeIntegralInRange<int>(0, 41));
  for (auto& v : query) v = next_value<T>(in);
  const float cost_bias = next_value<float>(in);

  // The filtered search against the exact scan, bit for bit, on every input.
  if (query.size() == static_cast<std::size_t>(cols)) {
    const auto& backend = engine.backend();
    const auto exact = backend.assign_exact(query.data());
    const auto fast = backend.assign(query.data(), query.size());
    if (fast.cluster_id != exact.cluster_id) std::abort();
    if (exact.cluster_id >= 0 &&
        !skarvel::test_support::same_bits_or_both_nan(fast.distance, exact.distance))
      std::abort();
  }

  skarvel::RouteResult<T> result;
  std::string route_error;
  try {
    result = engine.route(query.data(), query.size(), cost_bias, filter);
  } catch (const std::exception& e) {
    route_error = e.what();
  }

  // route_batch over [query, centre 0 if any, query]: each row's result equals route's,
  // and a failing row raises route's error.
  if (query.size() == static_cast<std::size_t>(cols)) {
    std::vector<T> batch_rows(query);
    if (rows_count(centres) > 0) {
      batch_rows.insert(batch_rows.end(), centres.data.begin(), centres.data.begin() + cols);
    } else {
      batch_rows.insert(batch_rows.end(), query.begin(), query.end());
    }
    batch_rows.insert(batch_rows.end(), query.begin(), query.end());
    std::string batch_error;
    std::vector<skarvel::RouteResult<T>> batch;
    try {
      batch = engine.route_batch(batch_rows.data(), 3, query.size(), cost_bias, filter);
    } catch (const std::exception& e) {
      batch_error = e.what();
    }
    if (!route_error.empty()) {
      if (batch_error != route_error) std::abort();  // row 0 fails first
    } else if (batch_error.empty()) {
      if (batch.size() != 3) std::abort();
      for (std::size_t i = 0; i < 3; ++i) {
        const auto one =
            engine.route(batch_rows.data() + i * query.size(), query.size(), cost_bias, filter);
        if (!same_result(batch[i], one)) std::abort();
      }
    }

    // route_arrays: route_batch's error, or its answers as columns.
    std::string arrays_error;
    skarvel::RouteColumns<T> columns;
    try {
      columns = engine.route_arrays(batch_rows.data(), 3, query.size(), cost_bias, filter);
    } catch (const std::exception& e) {
      arrays_error = e.what();
    }
    if (arrays_error != batch_error) std::abort();
    if (batch_error.empty()) {
      if (columns.cluster_ids.size() != 3 || columns.distances.size() != 3 ||
          columns.model_index.size() != 3)
        std::abort();
      for (std::size_t i = 0; i < 3; ++i) {
        const std::int32_t chosen = batch[i].ranking.size() != 0
                                        ? static_cast<std::int32_t>(batch[i].ranking.index(0))
                                        : -1;
        if (columns.cluster_ids[i] != batch[i].cluster_id || columns.model_index[i] != chosen ||
            !skarvel::test_support::same_bits_or_both_nan(columns.distances[i],
                                                          batch[i].cluster_distance))
          std::abort();
      }
    }
  }

  if (!route_error.empty()) return;
  if (query.size() != static_cast<std::size_t>(cols)) std::abort();
  check_against_scan(centres, query, result);

  std::unordered_set<std::string> allowed(filter.begin(), filter.end());
  std::size_t candidates = 0;
  for (const auto& m : cp.models) candidates += filter.empty() || allowed.count(m.model_id);
  const std::size_t returned =
      (result.selected_model().empty() && candidates == 0 ? 0 : 1) + result.alternatives().size();
  if (returned != candidates || result.ranking.size() != candidates) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    run<float>(in);
  } else {
    run<double>(in);
  }
  return 0;
}
