// ModelScorer: error rate plus cost weight times normalised cost, in single precision.
#include "routing/model_scorer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "model/message.hpp"

namespace skarvel {

void ModelScorer::set_models(const std::vector<ModelFeatures>& models) {
  models_ = models;
  if (models_.empty()) return;
  // The range spans every model of the checkpoint, so a filter never changes how a
  // model's cost is normalised. Prices that are not finite (a JSON cost of 1e39 reads
  // as infinity, MessagePack can carry NaN) stay out of it: one of them would make the
  // range NaN or infinite and flatten every other model's normalised cost to 0.
  bool any = false;
  float lo = 0.0f;
  float hi = 0.0f;
  for (const ModelFeatures& m : models_) {
    const float c = m.cost_per_1m_tokens();
    if (!std::isfinite(c)) continue;
    lo = any ? std::min(lo, c) : c;
    hi = any ? std::max(hi, c) : c;
    any = true;
  }
  cost_min_ = lo;
  cost_max_ = hi;
  cost_range_ = hi - lo;
}

void ModelScorer::set_cost_bias_range(float cost_bias_min, float cost_bias_max) {
  cost_bias_min_ = cost_bias_min;
  cost_bias_max_ = cost_bias_max;
}

std::vector<ModelScore> ModelScorer::rank_models(std::int32_t cluster_id, float cost_bias,
                                                 const std::vector<std::string>& filter) const {
  if (cluster_id < 0) {
    throw std::invalid_argument(
        format_message("cluster_id must be non-negative, got {}", cluster_id));
  }
  return rank_prepared(cluster_id, cost_bias, prepare_filter(filter));
}

ModelScorer::PreparedFilter ModelScorer::prepare_filter(
    const std::vector<std::string>& filter) const {
  // Views into the caller's strings: the set lives only for this call.
  const std::unordered_set<std::string_view> wanted(filter.begin(), filter.end());
  const bool filtered = !filter.empty();
  const auto is_candidate = [&](const ModelFeatures& m) {
    return !filtered || wanted.count(m.model_id) != 0;
  };
  PreparedFilter prepared;
  prepared.candidates.reserve(
      static_cast<std::size_t>(std::count_if(models_.begin(), models_.end(), is_candidate)));
  for (std::size_t i = 0; i < models_.size(); ++i) {
    if (is_candidate(models_[i])) prepared.candidates.push_back(i);
  }
  return prepared;
}

std::vector<ModelScore> ModelScorer::rank_prepared(std::int32_t cluster_id, float cost_bias,
                                                   const PreparedFilter& filter) const {
  if (cluster_id < 0) {
    throw std::invalid_argument(
        format_message("cluster_id must be non-negative, got {}", cluster_id));
  }

  // Extrapolates outside [0, 1] on purpose: the caller's bias is used as given.
  const float lambda = (cost_bias_max_ - cost_bias_min_) * cost_bias + cost_bias_min_;

  std::vector<ModelScore> ranking;
  ranking.reserve(filter.candidates.size());

  for (const std::size_t index : filter.candidates) {
    const ModelFeatures& m = models_[index];
    const auto n_rates = static_cast<std::int32_t>(m.error_rates.size());
    if (cluster_id >= n_rates) {
      throw std::invalid_argument(
          format_message("cluster_id {} is out of bounds for model '{}' which has {} error rates",
                         cluster_id, m.model_id, n_rates));
    }
    const float e = m.error_rates[static_cast<std::size_t>(cluster_id)];
    const float c = m.cost_per_1m_tokens();
    const float n = normalized_cost(c);
    // Product then sum, each rounded: the library is built with -ffp-contract=off so
    // this never becomes a fused multiply-add.
    const float score = n * lambda + e;
    ranking.push_back(ModelScore{m.model_id, score, e, 1.0f - e, c, n});
  }

  std::stable_sort(ranking.begin(), ranking.end(), ranks_before);
  return ranking;
}

float ModelScorer::normalized_cost(float cost) const {
  if (!std::isfinite(cost)) return std::numeric_limits<float>::quiet_NaN();
  return cost_range_ > 0.0f ? (cost - cost_min_) / cost_range_ : 0.0f;
}

bool ModelScorer::ranks_before(const ModelScore& a, const ModelScore& b) {
  // Less-than alone is no ordering once a NaN takes part (NaN is neither less nor
  // greater than anything), and a sort would then leave finite scores out of order.
  // NaN is taken as greater than every number and equal to every other NaN.
  if (std::isnan(b.score)) return !std::isnan(a.score);
  return a.score < b.score;
}

}  // namespace skarvel
