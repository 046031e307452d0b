// The one checkpoint comparator of the tests and fuzz targets, and the two ways of
// comparing floating-point values they use. No GoogleTest here: the fuzz targets
// include it too.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "model/checkpoint.hpp"

namespace skarvel::test_support {

// Same representation: -0.0 differs from 0.0, and a NaN equals only a NaN with the same
// payload. What a round trip through a file must keep.
template <typename T>
bool same_bits(const T& a, const T& b) {
  static_assert(std::is_floating_point_v<T>);
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Same bits, or both NaN whatever their payloads. For computed results only: which NaN
// payload survives an addition of two NaNs depends on operand order, which neither the
// kernels nor the compiler pin down.
template <typename T>
bool same_bits_or_both_nan(T a, T b) {
  static_assert(std::is_floating_point_v<T>);
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return same_bits(a, b);
}

namespace detail {

// Records the first difference found; later comparisons are skipped.
class FirstDifference {
 public:
  const std::string& text() const { return text_; }

  template <typename T>
  void compare(const std::string& what, const T& a, const T& b) {
    if (!text_.empty() || same(a, b)) return;
    note(what, a, b);
  }

  template <typename T>
  void compare(const std::string& what, const std::vector<T>& a, const std::vector<T>& b) {
    if (!text_.empty()) return;
    if (a.size() != b.size()) return note(what + ".size()", a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return note(what + "[" + std::to_string(i) + "]", a[i], b[i]);
    }
  }

  template <typename T>
  void compare(const std::string& what, const std::optional<T>& a, const std::optional<T>& b) {
    if (!text_.empty()) return;
    if (a.has_value() != b.has_value()) {
      return note(what + ".has_value()", a.has_value(), b.has_value());
    }
    if (a) compare(what, *a, *b);
  }

  template <typename T>
  void compare(const std::string& what, const Matrix<T>& a, const Matrix<T>& b) {
    const auto& [rows, cols, data] = a;  // all of Matrix's members (see below)
    compare(what + ".rows", rows, b.rows);
    compare(what + ".cols", cols, b.cols);
    compare(what + ".data", data, b.data);
  }

 private:
  template <typename T>
  static bool same(const T& a, const T& b) {
    if constexpr (std::is_floating_point_v<T>) {
      return same_bits(a, b);
    } else {
      return a == b;
    }
  }

  template <typename T>
  void note(const std::string& what, const T& a, const T& b) {
    std::ostringstream out;
    out << std::setprecision(17) << what << ": " << a << " vs " << b;
    text_ = out.str();
  }

  std::string text_;
};

}  // namespace detail

// "" when the two checkpoints hold the same values in every field (floating-point values
// by their bits), otherwise the first field that differs, as "models[1].error_rates[0]:
// 0.25 vs 0.5".
//
// Every record is taken apart with a structured binding, which names all of its members:
// a field added to a record stops this from compiling until it is compared here.
inline std::string checkpoint_difference(const SkarvelCheckpoint& a, const SkarvelCheckpoint& b) {
  detail::FirstDifference diff;
  const auto& [version, centers, models, embedding, clustering, routing, metrics] = a;

  diff.compare("version", version, b.version);

  if (centers.index() != b.cluster_centers.index()) {
    diff.compare("cluster_centers.index()", centers.index(), b.cluster_centers.index());
  } else if (centers.index() == 0) {
    diff.compare("cluster_centers", std::get<0>(centers), std::get<0>(b.cluster_centers));
  } else {
    diff.compare("cluster_centers", std::get<1>(centers), std::get<1>(b.cluster_centers));
  }

  diff.compare("models.size()", models.size(), b.models.size());
  for (std::size_t i = 0; i < models.size() && i < b.models.size(); ++i) {
    const auto& [model_id, error_rates, cost_in, cost_out] = models[i];
    const ModelFeatures& other = b.models[i];
    const std::string at = "models[" + std::to_string(i) + "].";
    diff.compare(at + "model_id", model_id, other.model_id);
    diff.compare(at + "error_rates", error_rates, other.error_rates);
    diff.compare(at + "cost_per_1m_input_tokens", cost_in, other.cost_per_1m_input_tokens);
    diff.compare(at + "cost_per_1m_output_tokens", cost_out, other.cost_per_1m_output_tokens);
  }

  const auto& [model, dtype, trust_remote_code] = embedding;
  diff.compare("embedding.model", model, b.embedding.model);
  diff.compare("embedding.dtype", dtype, b.embedding.dtype);
  diff.compare("embedding.trust_remote_code", trust_remote_code, b.embedding.trust_remote_code);

  const auto& [n_clusters, random_state, max_iter, n_init, algorithm, normalization] = clustering;
  diff.compare("clustering.n_clusters", n_clusters, b.clustering.n_clusters);
  diff.compare("clustering.random_state", random_state, b.clustering.random_state);
  diff.compare("clustering.max_iter", max_iter, b.clustering.max_iter);
  diff.compare("clustering.n_init", n_init, b.clustering.n_init);
  diff.compare("clustering.algorithm", algorithm, b.clustering.algorithm);
  diff.compare("clustering.normalization", normalization, b.clustering.normalization);

  const auto& [cost_bias_min, cost_bias_max] = routing;
  diff.compare("routing.cost_bias_min", cost_bias_min, b.routing.cost_bias_min);
  diff.compare("routing.cost_bias_max", cost_bias_max, b.routing.cost_bias_max);

  const auto& [n_samples, cluster_sizes, silhouette_score, inertia] = metrics;
  diff.compare("metrics.n_samples", n_samples, b.metrics.n_samples);
  diff.compare("metrics.cluster_sizes", cluster_sizes, b.metrics.cluster_sizes);
  diff.compare("metrics.silhouette_score", silhouette_score, b.metrics.silhouette_score);
  diff.compare("metrics.inertia", inertia, b.metrics.inertia);

  return diff.text();
}

}  // namespace skarvel::test_support
