// The in-memory records of a trained routing checkpoint.
//
// Plain value types with public fields: copyable (deep), movable, no defaults of
// their own beyond zero/empty, no checks of their own. The readers in formats/ fill
// them (applying the defaults in model/defaults.hpp), validate() checks how the
// fields fit together, and the engine in routing/ is built from a copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace skarvel {

// Dense row-major matrix: element (i, j) is data[i * cols + j];
// data.size() == rows * cols always holds.
template <typename T>
struct Matrix {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::vector<T> data;

  Matrix() = default;
  // Zero-filled rows x cols matrix. Throws std::overflow_error, before allocating,
  // when rows * cols cannot be represented in 64 bits.
  Matrix(std::uint64_t rows, std::uint64_t cols);
};

extern template struct Matrix<float>;
extern template struct Matrix<double>;

// Alternative 0 holds float32 centres, alternative 1 float64 centres; which one is
// held is the checkpoint's precision.
using ClusterCenters = std::variant<Matrix<float>, Matrix<double>>;

struct TrainingMetrics {
  std::optional<std::int32_t> n_samples;
  std::optional<std::vector<std::int32_t>> cluster_sizes;
  std::optional<float> silhouette_score;
  std::optional<float> inertia;
};

struct EmbeddingConfig {
  std::string model;
  std::string dtype;
  bool trust_remote_code = false;
};

struct ClusteringConfig {
  std::int32_t n_clusters = 0;
  std::int32_t random_state = 0;
  std::int32_t max_iter = 0;
  std::int32_t n_init = 0;
  std::string algorithm;
  std::string normalization;
};

struct RoutingConfig {
  float cost_bias_min = 0.0f;
  float cost_bias_max = 0.0f;
};

struct ModelFeatures {
  std::string model_id;
  std::vector<float> error_rates;  // one per cluster, indexed by cluster id
  float cost_per_1m_input_tokens = 0.0f;
  float cost_per_1m_output_tokens = 0.0f;

  // Text before the first '/', or "" when model_id has none.
  std::string provider() const;
  // Text after the first '/', or the whole model_id when it has none.
  std::string model_name() const;
  // Average of the two prices, in single precision; the cost the scorer ranks by.
  float cost_per_1m_tokens() const {
    return (cost_per_1m_input_tokens + cost_per_1m_output_tokens) * 0.5f;
  }
};

struct SkarvelCheckpoint {
  std::string version;
  ClusterCenters cluster_centers;
  std::vector<ModelFeatures> models;
  EmbeddingConfig embedding;
  ClusteringConfig clustering;
  RoutingConfig routing;
  TrainingMetrics metrics;

  // Derived values. n_clusters() and feature_dim() read the centre matrix (not
  // clustering.n_clusters) and throw std::bad_variant_access if the union is empty.
  std::int32_t n_clusters() const;
  std::int32_t feature_dim() const;
  const std::string& dtype() const { return embedding.dtype; }
  const std::string& embedding_model() const { return embedding.model; }
  std::int32_t random_state() const { return clustering.random_state; }
  bool allow_trust_remote_code() const { return embedding.trust_remote_code; }
  float silhouette_score() const { return metrics.silhouette_score.value_or(-1.0f); }

  // Consistency check; throws std::invalid_argument on the first broken rule.
  void validate() const;

  // The readers and writers below are declared here, as members of the checkpoint, but
  // defined in formats/ (json.cpp, msgpack.cpp), the one area that sees the JSON and
  // MessagePack libraries: skarvel_model holds no definition of them, and a program
  // calling one links skarvel_formats.
  //
  // JSON (formats/json.cpp). The readers run validate() last.
  static SkarvelCheckpoint from_json_string(std::string_view json_str);
  static SkarvelCheckpoint from_json_file(const std::string& path);
  std::string to_json_string() const;
  void to_json_file(const std::string& path) const;

  // MessagePack (formats/msgpack.cpp). The readers do not validate.
  static SkarvelCheckpoint from_msgpack_bytes(std::string_view data);
  static SkarvelCheckpoint from_msgpack_file(const std::string& path);
  std::string to_msgpack_bytes() const;
  void to_msgpack_file(const std::string& path) const;
};

// Calls f with the matrix held by `centers`. An empty (valueless) union throws
// std::bad_variant_access, whose message is "bad variant access"; std::visit's own
// exception would carry a different text.
template <typename F>
decltype(auto) visit_centers(const ClusterCenters& centers, F&& f) {
  if (centers.valueless_by_exception()) throw std::bad_variant_access();
  if (centers.index() == 0) return f(*std::get_if<0>(&centers));
  return f(*std::get_if<1>(&centers));
}

}  // namespace skarvel
