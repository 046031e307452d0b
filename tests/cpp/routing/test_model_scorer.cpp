// ModelScorer: cost normalisation over all models, the cost weight, filters, ordering
// and the two errors.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "routing/model_scorer.hpp"

#include "support.hpp"

namespace skarvel {
namespace {

using testing_ref::model;

// Error rate at cluster 0 and costs: A 0.10 (cost 20), B 0.25 (cost 0.5), C 0.20 (cost 2).
ModelScorer worked_scorer(float bias_min = 0.0f, float bias_max = 1.0f) {
  ModelScorer s;
  s.set_models(
      {model("A", {0.10f}, 10, 30), model("B", {0.25f}, 0.5f, 0.5f), model("C", {0.20f}, 1, 3)});
  s.set_cost_bias_range(bias_min, bias_max);
  return s;
}

std::vector<std::string> ids(const std::vector<ModelScore>& ranking) {
  std::vector<std::string> out;
  for (const ModelScore& s : ranking) out.push_back(s.model_id);
  return out;
}

std::string throw_message(const ModelScorer& s, std::int32_t cluster,
                          const std::vector<std::string>& filter) {
  try {
    s.rank_models(cluster, 0.5f, filter);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no exception";
}

TEST(ModelScorer, CostRangeSpansAllModels) {
  const ModelScorer s = worked_scorer();
  EXPECT_EQ(s.cost_min(), 0.5f);
  EXPECT_EQ(s.cost_max(), 20.0f);
  EXPECT_EQ(s.cost_range(), 19.5f);
}

struct BiasCase {
  float cost_bias;
  std::vector<std::string> order;
  std::vector<float> scores;  // in ranking order
};

class WorkedExample : public ::testing::TestWithParam<BiasCase> {};

TEST_P(WorkedExample, RanksByErrorPlusWeightedCost) {
  const BiasCase& c = GetParam();
  const auto ranking = worked_scorer().rank_models(0, c.cost_bias, {});
  ASSERT_EQ(ids(ranking), c.order);
  for (std::size_t i = 0; i < ranking.size(); ++i) {
    EXPECT_FLOAT_EQ(ranking[i].score, c.scores[i]) << ranking[i].model_id;
  }
}

// λ = (max - min) * cost_bias + min, unclamped: 1.5 and -1 extrapolate, and -1 favours
// the expensive model.
INSTANTIATE_TEST_SUITE_P(
    CostBias, WorkedExample,
    ::testing::Values(BiasCase{0.0f, {"A", "C", "B"}, {0.10f, 0.20f, 0.25f}},
                      BiasCase{0.5f, {"C", "B", "A"}, {0.2384615f, 0.25f, 0.60f}},
                      BiasCase{1.0f, {"B", "C", "A"}, {0.25f, 0.2769231f, 1.10f}},
                      BiasCase{1.5f, {"B", "C", "A"}, {0.25f, 0.3153846f, 1.60f}},
                      BiasCase{-1.0f, {"A", "C", "B"}, {-0.90f, 0.1230769f, 0.25f}}),
    [](const auto& info) { return "bias_" + test_support::number_name(info.param.cost_bias); });

TEST(ModelScorer, EntryCarriesItsParts) {
  const auto ranking = worked_scorer().rank_models(0, 0.5f, {});
  const ModelScore& c = ranking.front();
  EXPECT_EQ(c.model_id, "C");
  EXPECT_EQ(c.error_rate, 0.20f);
  EXPECT_EQ(c.accuracy, 1.0f - 0.20f);
  EXPECT_EQ(c.cost, 2.0f);
  EXPECT_EQ(c.normalized_cost, (2.0f - 0.5f) / 19.5f);
  EXPECT_EQ(ranking.back().normalized_cost, 1.0f);  // A, the most expensive
}

TEST(ModelScorer, ReversedBiasRangeIsUsedAsStored) {
  const ModelScorer s = worked_scorer(1.0f, 0.0f);  // λ = 1 - cost_bias
  EXPECT_EQ(ids(s.rank_models(0, 0.0f, {})), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(ids(s.rank_models(0, 1.0f, {})), (std::vector<std::string>{"A", "C", "B"}));
}

struct FilterCase {
  const char* name;
  std::vector<std::string> filter;
  std::vector<std::string> order;
};

class Filter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(Filter, SelectsCandidatesByExactId) {
  EXPECT_EQ(ids(worked_scorer().rank_models(0, 0.5f, GetParam().filter)), GetParam().order);
}

// Filtering never changes the cost range: with B filtered out, C still scores about
// 0.2385 and ranks before A.
INSTANTIATE_TEST_SUITE_P(
    Cases, Filter,
    ::testing::Values(FilterCase{"Inactive", {}, {"C", "B", "A"}},
                      FilterCase{"AAndC", {"A", "C"}, {"C", "A"}},
                      FilterCase{"OrderOfFilterIgnored", {"C", "A"}, {"C", "A"}},
                      FilterCase{"DuplicatesCountOnce", {"A", "A", "C", "A"}, {"C", "A"}},
                      FilterCase{"UnknownIdsIgnored", {"x", "A", "acme/A"}, {"A"}},
                      FilterCase{"CaseSensitive", {"a", "c"}, {}},
                      FilterCase{"OnlyUnknownIds", {"nobody", ""}, {}}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

TEST(ModelScorer, EqualCostsRankByErrorRateAlone) {
  ModelScorer s;
  s.set_models({model("x", {0.3f}, 2, 4), model("y", {0.1f}, 4, 2), model("z", {0.2f}, 3, 3)});
  s.set_cost_bias_range(0.0f, 1.0f);
  EXPECT_EQ(s.cost_range(), 0.0f);
  for (float bias : {0.0f, 1.0f, 7.0f}) {
    const auto ranking = s.rank_models(0, bias, {});
    EXPECT_EQ(ids(ranking), (std::vector<std::string>{"y", "z", "x"}));
    for (const ModelScore& m : ranking) EXPECT_EQ(m.normalized_cost, 0.0f);
    EXPECT_EQ(ranking.front().score, 0.1f);
  }
}

TEST(ModelScorer, EqualScoresKeepCheckpointOrder) {
  // 32 models with one score between two better and worse ones, in a scrambled id order.
  std::vector<ModelFeatures> models;
  for (int i = 0; i < 32; ++i) {
    const float e = i == 5 ? 0.1f : (i == 20 ? 0.9f : 0.5f);
    models.push_back(model("m" + std::to_string((i * 7) % 32), {e}, 1, 1));
  }
  ModelScorer s;
  s.set_models(models);
  s.set_cost_bias_range(0.0f, 1.0f);
  const auto ranking = s.rank_models(0, 0.5f, {});
  std::vector<std::string> expected = {models[5].model_id};
  for (int i = 0; i < 32; ++i) {
    if (i != 5 && i != 20) expected.push_back(models[static_cast<std::size_t>(i)].model_id);
  }
  expected.push_back(models[20].model_id);
  EXPECT_EQ(ids(ranking), expected);
}

TEST(ModelScorer, ClusterIdErrors) {
  ModelScorer s;
  s.set_models({model("full/a", {0.1f, 0.2f, 0.3f}, 1, 1), model("short/b", {0.1f}, 1, 1),
                model("short/c", {}, 1, 1)});
  s.set_cost_bias_range(0.0f, 1.0f);

  EXPECT_EQ(throw_message(s, -1, {}), "cluster_id must be non-negative, got -1");
  // The first candidate in checkpoint order that lacks the cluster reports.
  EXPECT_EQ(throw_message(s, 2, {}),
            "cluster_id 2 is out of bounds for model 'short/b' which has 1 error rates");
  EXPECT_EQ(throw_message(s, 1, {"short/c", "full/a"}),
            "cluster_id 1 is out of bounds for model 'short/c' which has 0 error rates");
  // Models outside the filter are never examined.
  EXPECT_EQ(ids(s.rank_models(2, 0.5f, {"full/a"})), (std::vector<std::string>{"full/a"}));
}

}  // namespace
}  // namespace skarvel
