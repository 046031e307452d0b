// ModelScorer: error rate plus cost weight times normalised cost, in single precision.
#include "routing/model_scorer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "model/message.hpp"

namespace skarvel {

void ModelScorer::set_models(const std::vector<ModelFeatures>& models) {
  if (models.size() > 0xFFFFFFFFu) throw std::length_error("too many models");
  models_ = models;
  normalized_costs_.clear();
  rates_by_cluster_.clear();
  shared_clusters_ = 0;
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

  const std::size_t n = models_.size();
  shared_clusters_ = models_.front().error_rates.size();
  normalized_costs_.reserve(n);
  for (const ModelFeatures& m : models_) {
    normalized_costs_.push_back(normalized_cost(m.cost_per_1m_tokens()));
    shared_clusters_ = std::min(shared_clusters_, m.error_rates.size());
  }
  rates_by_cluster_.resize(shared_clusters_ * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < shared_clusters_; ++c) {
      rates_by_cluster_[c * n + i] = models_[i].error_rates[c];
    }
  }
}

void ModelScorer::set_cost_bias_range(float cost_bias_min, float cost_bias_max) {
  cost_bias_min_ = cost_bias_min;
  cost_bias_max_ = cost_bias_max;
}

std::vector<ModelScore> ModelScorer::rank_models(std::int32_t cluster_id, float cost_bias,
                                                 const std::vector<std::string>& filter) const {
  // rank_prepared checks the cluster id.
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

void ModelScorer::check_cluster_id(std::int32_t cluster_id) {
  if (cluster_id < 0) {
    throw std::invalid_argument(
        format_message("cluster_id must be non-negative, got {}", cluster_id));
  }
}

float ModelScorer::cost_weight(float cost_bias) const {
  // Extrapolates outside [0, 1] on purpose: the caller's bias is used as given.
  return (cost_bias_max_ - cost_bias_min_) * cost_bias + cost_bias_min_;
}

float ModelScorer::error_rate_at(const ModelFeatures& m, std::int32_t cluster_id) {
  const auto n_rates = static_cast<std::int32_t>(m.error_rates.size());
  if (cluster_id >= n_rates) {
    throw std::invalid_argument(
        format_message("cluster_id {} is out of bounds for model '{}' which has {} error rates",
                       cluster_id, m.model_id, n_rates));
  }
  return m.error_rates[static_cast<std::size_t>(cluster_id)];
}

namespace {

// Product then sum, each rounded: the library is built with -ffp-contract=off so this
// never becomes a fused multiply-add.
float combined_score(float normalized_cost, float lambda, float error_rate) {
  return normalized_cost * lambda + error_rate;
}

// A key whose unsigned order is that of ranks_before: the IEEE order of numbers (sign
// bit flipped, negatives reversed), -0 folded onto +0 (they compare equal), and every
// NaN one key above +infinity.
std::uint32_t score_key(float score) {
  if (std::isnan(score)) return 0xFFFFFFFFu;
  const float folded = score + 0.0f;  // -0 + +0 is +0; every other value is unchanged
  std::uint32_t bits = 0;
  std::memcpy(&bits, &folded, sizeof bits);
  return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

}  // namespace

std::vector<ModelScore> ModelScorer::rank_prepared(std::int32_t cluster_id, float cost_bias,
                                                   const PreparedFilter& filter) const {
  check_cluster_id(cluster_id);
  const float lambda = cost_weight(cost_bias);

  std::vector<ModelScore> ranking;
  ranking.reserve(filter.candidates.size());

  for (const std::size_t index : filter.candidates) {
    const ModelFeatures& m = models_[index];
    const float e = error_rate_at(m, cluster_id);
    const float c = m.cost_per_1m_tokens();
    const float n = normalized_cost(c);
    ranking.push_back(ModelScore{m.model_id, combined_score(n, lambda, e), e, 1.0f - e, c, n});
  }

  std::stable_sort(ranking.begin(), ranking.end(), ranks_before);
  return ranking;
}

void ModelScorer::rank_indices(std::int32_t cluster_id, float cost_bias,
                               const PreparedFilter* filter, RankedIndex* out) const {
  check_cluster_id(cluster_id);
  const float lambda = cost_weight(cost_bias);

  // A cluster that every model has is read from its row of the table; any other goes
  // through the records, which throw for the first candidate without a rate there.
  const auto cluster = static_cast<std::size_t>(cluster_id);
  const float* rates =
      cluster < shared_clusters_ ? rates_by_cluster_.data() + cluster * models_.size() : nullptr;
  const std::size_t count = candidate_count(filter);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t index = filter != nullptr ? filter->candidates[k] : k;
    const float e = rates != nullptr ? rates[index] : error_rate_at(models_[index], cluster_id);
    const float score = combined_score(normalized_costs_[index], lambda, e);
    out[k].packed = (std::uint64_t{score_key(score)} << 32) | index;
  }

  // Candidates come in increasing index order and every key is distinct, so this is the
  // stable order of rank_prepared; an integer sort needs no scratch buffer (as
  // std::stable_sort would) and about half the time of a sort on float comparisons.
  std::sort(out, out + count,
            [](const RankedIndex& a, const RankedIndex& b) { return a.packed < b.packed; });
}

void ModelScorer::scores(std::int32_t cluster_id, float cost_bias, float* out) const {
  check_cluster_id(cluster_id);
  const float lambda = cost_weight(cost_bias);
  const auto cluster = static_cast<std::size_t>(cluster_id);
  const std::size_t n = models_.size();
  const float* rates =
      cluster < shared_clusters_ ? rates_by_cluster_.data() + cluster * n : nullptr;
  for (std::size_t index = 0; index < n; ++index) {
    const float e = rates != nullptr ? rates[index] : error_rate_at(models_[index], cluster_id);
    out[index] = combined_score(normalized_costs_[index], lambda, e);
  }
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
