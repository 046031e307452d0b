// Ranks the candidate models of one cluster by error rate plus weighted, normalised cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/checkpoint.hpp"

namespace skarvel {

struct ModelScore {
  std::string model_id;
  float score = 0.0f;            // ranking key, lower is better
  float error_rate = 0.0f;       // at the ranked cluster
  float accuracy = 0.0f;         // 1 - error_rate
  float cost = 0.0f;             // cost_per_1m_tokens()
  float normalized_cost = 0.0f;  // 0 for the cheapest model of the checkpoint
};

// One entry of an index-based ranking, packed so that ranking is a plain integer sort:
// the high half is a key whose order is that of ModelScorer::ranks_before on the score,
// the low half the candidate's index into ModelScorer::models(), which breaks ties in
// candidate order.
struct RankedIndex {
  std::uint64_t packed = 0;
  std::size_t index() const { return static_cast<std::size_t>(packed & 0xFFFFFFFFu); }
};

class ModelScorer {
 public:
  // A model filter resolved once against the scorer's models: the indices of the
  // candidate models, in checkpoint order. Batch routing prepares it once per call and
  // ranks every row with it; it is only valid with the scorer that made it.
  struct PreparedFilter {
    std::vector<std::size_t> candidates;
  };

  // Copies the records and, for a non-empty list, takes the cost range over all of them
  // whose cost_per_1m_tokens() is finite (a range of 0 when none is). Throws
  // std::length_error for 2^32 models or more (an index must fit RankedIndex).
  void set_models(const std::vector<ModelFeatures>& models);
  // Stored as given: no ordering or range check.
  void set_cost_bias_range(float cost_bias_min, float cost_bias_max);

  // Candidates (all models, or those whose id is in `filter` when it is not empty),
  // best first in the order of ranks_before. Throws std::invalid_argument for a negative
  // cluster id or a candidate without an error rate for the cluster.
  std::vector<ModelScore> rank_models(std::int32_t cluster_id, float cost_bias,
                                      const std::vector<std::string>& filter) const;
  // The candidates of `filter` (same rule as above: empty means every model).
  PreparedFilter prepare_filter(const std::vector<std::string>& filter) const;
  // The same ranking over a prepared filter; the same errors.
  std::vector<ModelScore> rank_prepared(std::int32_t cluster_id, float cost_bias,
                                        const PreparedFilter& filter) const;

  // The candidates of a prepared filter, or every model for nullptr (which spares
  // preparing the filter that admits them all).
  std::size_t candidate_count(const PreparedFilter* filter) const {
    return filter != nullptr ? filter->candidates.size() : models_.size();
  }
  // The ranking of rank_prepared, as indices into models(), written to `out` (room for
  // candidate_count(filter) entries; nullptr filter as above). The same order and the
  // same errors, without copying ids or allocating anything.
  void rank_indices(std::int32_t cluster_id, float cost_bias, const PreparedFilter* filter,
                    RankedIndex* out) const;

  // Every model's score at the cluster and cost bias, in checkpoint order, written to
  // `out` (room for models().size() entries): the arithmetic rank_indices ranks by, so
  // a caller that searches the scores (the cost-quality curve) sees exactly what routing
  // sees. The same errors as rank_prepared, for every model.
  void scores(std::int32_t cluster_id, float cost_bias, float* out) const;

  // The weight of the normalised cost at a cost bias (extrapolated outside [0, 1]).
  float cost_weight(float cost_bias) const;

  // A cost's place in the checkpoint's cost range: 0 for the cheapest model, 1 for the
  // dearest, 0 for every cost when all cost the same, and NaN for a cost that is not
  // finite, so that such a model's score is NaN whatever the cost bias.
  float normalized_cost(float cost) const;

  // The ranking order: ascending scores, every NaN score after all others. Sorting with
  // it stably keeps equal scores, and all NaN scores, in candidate order.
  static bool ranks_before(const ModelScore& a, const ModelScore& b);

  const std::vector<ModelFeatures>& models() const { return models_; }
  float cost_min() const { return cost_min_; }
  float cost_max() const { return cost_max_; }
  float cost_range() const { return cost_range_; }
  float cost_bias_min() const { return cost_bias_min_; }
  float cost_bias_max() const { return cost_bias_max_; }

 private:
  static void check_cluster_id(std::int32_t cluster_id);
  // The model's error rate at the cluster; throws when it has none there.
  static float error_rate_at(const ModelFeatures& m, std::int32_t cluster_id);

  std::vector<ModelFeatures> models_;
  // What rank_indices reads, laid out so that ranking one cluster touches two short
  // arrays rather than every model's record (which a search over many centres has
  // pushed out of the cache): each model's normalized_cost(), and the error rates of
  // the clusters that every model has, one row per cluster (cluster * n_models + model).
  std::vector<float> normalized_costs_;
  std::vector<float> rates_by_cluster_;
  std::size_t shared_clusters_ = 0;
  float cost_min_ = 0.0f;
  float cost_max_ = 0.0f;
  float cost_range_ = 0.0f;
  float cost_bias_min_ = 0.0f;
  float cost_bias_max_ = 0.0f;
};

}  // namespace skarvel
