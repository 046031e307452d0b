// Field-by-field equality of two checkpoints, with single- and double-precision values
// compared by their bits (so NaN equals the same NaN and -0.0 differs from 0.0).
#pragma once

#include <cstring>
#include <optional>
#include <vector>

#include "model/checkpoint.hpp"

namespace skarvel::fuzz {

// Compares object bytes, so T must be trivially copyable and free of padding, whose bytes could
// differ between equal values. Vectors and optionals pick the more specialised overloads below.
template <typename T>
bool same_bits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  // The sizes must match before memcmp, which reads a's byte count from both buffers. Empty
  // vectors skip it because data() may then be null.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

template <typename T>
bool same_bits(const std::optional<T>& a, const std::optional<T>& b) {
  // Two empty optionals are equal, and an empty one differs from one holding 0. The vector
  // overload has to stay declared above for an optional vector to reach it.
  return a.has_value() == b.has_value() && (!a || same_bits(*a, *b));
}

inline bool same_centres(const ClusterCenters& a, const ClusterCenters& b) {
  // Centres of different precision are unequal even when their values agree; past this check,
  // std::get on b cannot throw.
  if (a.index() != b.index()) return false;
  if (a.index() == 0) {
    const auto &x = std::get<0>(a), &y = std::get<0>(b);
    // The shape counts too: 2 x 3 and 3 x 2 matrices can hold the same six values.
    return x.rows == y.rows && x.cols == y.cols && same_bits(x.data, y.data);
  }
  const auto &x = std::get<1>(a), &y = std::get<1>(b);
  return x.rows == y.rows && x.cols == y.cols && same_bits(x.data, y.data);
}

inline bool same_checkpoint(const SkarvelCheckpoint& a, const SkarvelCheckpoint& b) {
  if (a.version != b.version || !same_centres(a.cluster_centers, b.cluster_centers)) return false;
  // Keeps b.models[i] in range below. Models are matched by position, so the same models in
  // another order compare unequal.
  if (a.models.size() != b.models.size()) return false;
  for (std::size_t i = 0; i < a.models.size(); ++i) {
    const auto &x = a.models[i], &y = b.models[i];
    if (x.model_id != y.model_id || !same_bits(x.error_rates, y.error_rates) ||
        !same_bits(x.cost_per_1m_input_tokens, y.cost_per_1m_input_tokens) ||
        !same_bits(x.cost_per_1m_output_tokens, y.cost_per_1m_output_tokens)) {
      return false;
    }
  }
  const auto &ea = a.embedding, &eb = b.embedding;
  const auto &ca = a.clustering, &cb = b.clustering;
  const auto &ma = a.metrics, &mb = b.metrics;
  return ea.model == eb.model && ea.dtype == eb.dtype &&
         ea.trust_remote_code == eb.trust_remote_code && ca.n_clusters == cb.n_clusters &&
         ca.random_state == cb.random_state && ca.max_iter == cb.max_iter &&
         ca.n_init == cb.n_init && ca.algorithm == cb.algorithm &&
         ca.normalization == cb.normalization &&
         same_bits(a.routing.cost_bias_min, b.routing.cost_bias_min) &&
         same_bits(a.routing.cost_bias_max, b.routing.cost_bias_max) &&
         same_bits(ma.n_samples, mb.n_samples) && same_bits(ma.cluster_sizes, mb.cluster_sizes) &&
         same_bits(ma.silhouette_score, mb.silhouette_score) && same_bits(ma.inertia, mb.inertia);
}

}  // namespace skarvel::fuzz
