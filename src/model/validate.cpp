/*
 * Checks a checkpoint's settings, centre matrix and models against each other, with the configured
 * cluster count as the reference for the other sizes. The first broken rule throws, so a call
 * reports one problem, and no field is changed.
 */
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "model/checkpoint.hpp"
#include "model/message.hpp"

namespace skarvel {
namespace {

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

}  // namespace

void SkarvelCheckpoint::validate() const {
  const std::int32_t n = clustering.n_clusters;
  // Must come first: the casts of n to unsigned below rely on it, since -1 would turn into
  // 18446744073709551615.
  if (!(n > 0)) fail(format_message("n_clusters must be positive, got {}", n));

  const std::string& dt = embedding.dtype;
  if (dt != "float32" && dt != "float64") {
    fail(format_message("dtype must be 'float32' or 'float64', got '{}'", dt));
  }

  // The lambda is compiled once per matrix type, so each copy keeps just the dtype comparison for
  // its own precision.
  visit_centers(cluster_centers, [&](const auto& m) {
    using T = typename std::decay_t<decltype(m.data)>::value_type;
    if constexpr (std::is_same_v<T, float>) {
      if (dt != "float32") fail("Cluster centers are float32 but dtype is not 'float32'");
    } else {
      if (dt != "float64") fail("Cluster centers are float64 but dtype is not 'float64'");
    }
    if (m.rows != static_cast<std::uint64_t>(n)) {
      fail(format_message("Cluster centers rows ({}) does not match n_clusters ({})", m.rows, n));
    }
    // Rows need no such test, as they already equal a positive n.
    if (m.cols == 0) fail(format_message("feature_dim must be positive, got {}", m.cols));
  });

  // The loop below would pass an empty list without checking anything.
  if (models.empty()) fail("models array cannot be empty");

  for (std::size_t i = 0; i < models.size(); ++i) {
    const ModelFeatures& model = models[i];
    // Exactly one rate per cluster: with n = 3, both 2 and 4 rates fail.
    if (model.error_rates.size() != static_cast<std::uint64_t>(n)) {
      fail(format_message("Model {} error_rates size ({}) does not match n_clusters ({})", i,
                          model.error_rates.size(), n));
    }
    // Both bounds are allowed; a third rate of 1.5 in the first model is reported as error_rate[2]
    // of Model 0.
    for (std::size_t j = 0; j < model.error_rates.size(); ++j) {
      const float rate = model.error_rates[j];
      // Written so that NaN fails: it compares as neither >= 0 nor > 1.
      if (!(rate >= 0.0f) || rate > 1.0f) {
        fail(
            format_message("Model {} error_rate[{}] ({}) must be in range [0.0, 1.0]", i, j, rate));
      }
    }
    // Strictly below zero only: -0.0 and NaN pass.
    if (model.cost_per_1m_input_tokens < 0.0f) {
      fail(format_message("Model {} cost_per_1m_input_tokens ({}) must be non-negative", i,
                          model.cost_per_1m_input_tokens));
    }
    if (model.cost_per_1m_output_tokens < 0.0f) {
      fail(format_message("Model {} cost_per_1m_output_tokens ({}) must be non-negative", i,
                          model.cost_per_1m_output_tokens));
    }
  }
}

}  // namespace skarvel
