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

class ModelScorer {
 public:
  // A model filter resolved once against the scorer's models: the indices of the
  // candidate models, in checkpoint order. Batch routing prepares it once per call and
  // ranks every row with it; it is only valid with the scorer that made it.
  struct PreparedFilter {
    std::vector<std::size_t> candidates;
  };

  // Copies the records and, for a non-empty list, takes the cost range over all of them
  // whose cost_per_1m_tokens() is finite (a range of 0 when none is).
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
  std::vector<ModelFeatures> models_;
  float cost_min_ = 0.0f;
  float cost_max_ = 0.0f;
  float cost_range_ = 0.0f;
  float cost_bias_min_ = 0.0f;
  float cost_bias_max_ = 0.0f;
};

}  // namespace skarvel
