// ModelScorer: cost normalisation over all models, the cost weight, filters, ordering
// and the two errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "routing/model_scorer.hpp"

#include "support.hpp"

namespace skarvel {
namespace {

using testing_ref::model;

// Error rate at cluster 0 and costs: A 0.10 (cost 20), B 0.25 (cost 0.5), C 0.20 (cost 2).
ModelScorer worked_scorer(float bias_min = 0.0f, float bias_max = 1.0f) {
  ModelScorer s;
  // The cost of a model is the mean of its two prices, which is where the 20, 0.5 and 2 above come
  // from: (10 + 30) / 2, (0.5 + 0.5) / 2 and (1 + 3) / 2.
  s.set_models(
      {model("A", {0.10f}, 10, 30), model("B", {0.25f}, 0.5f, 0.5f), model("C", {0.20f}, 1, 3)});
  // With the default range 0 to 1 the cost weight λ equals the cost bias passed to rank_models, so
  // the tests can read a bias as the weight itself.
  s.set_cost_bias_range(bias_min, bias_max);
  return s;
}

// Gives the bit pattern of a float so that two scores can be compared exactly, telling -0 from +0,
// which == does not. memcpy is used because reading a float through an integer pointer is
// undefined behaviour.
std::uint32_t bits_of(float v) {
  std::uint32_t out = 0;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

// Reduces a ranking to its ids, so that a whole order, including its length, is checked with one
// comparison.
std::vector<std::string> ids(const std::vector<ModelScore>& ranking) {
  std::vector<std::string> out;
  for (const ModelScore& s : ranking) out.push_back(s.model_id);
  return out;
}

// Turns the outcome of a ranking into text: the message of a std::invalid_argument, or "no
// exception". An exception of another type is not caught here and fails the calling test. The bias
// is fixed at 0.5.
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
  // Exact comparison works here because 0.5, 20 and 19.5 are all represented exactly in a float.
  EXPECT_EQ(s.cost_min(), 0.5f);
  EXPECT_EQ(s.cost_max(), 20.0f);
  EXPECT_EQ(s.cost_range(), 19.5f);
}

// One bias with its expected ranking. order and scores run in parallel, so a new case must give
// both the same length.
struct BiasCase {
  float cost_bias;
  std::vector<std::string> order;
  std::vector<float> scores;  // in ranking order
};

class WorkedExample : public ::testing::TestWithParam<BiasCase> {};

TEST_P(WorkedExample, RanksByErrorPlusWeightedCost) {
  const BiasCase& c = GetParam();
  const auto ranking = worked_scorer().rank_models(0, c.cost_bias, {});
  // This must be an ASSERT: the loop below pairs scores by position, so a wrong order would
  // compare unrelated models and a longer ranking would read past the end of c.scores.
  ASSERT_EQ(ids(ranking), c.order);
  for (std::size_t i = 0; i < ranking.size(); ++i) {
    // A score is error rate + λ * (cost - 0.5) / 19.5. For C at bias 0.5 that is 0.20 + 0.5 * 1.5
    // / 19.5, about 0.2384615. The expected values are rounded decimals, hence the comparison
    // within a few units in the last place.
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
    [](const auto& test) { return "bias_" + test_support::number_name(test.param.cost_bias); });

TEST(ModelScorer, EntryCarriesItsParts) {
  const auto ranking = worked_scorer().rank_models(0, 0.5f, {});
  // At bias 0.5 the order is C, B, A, so front() is C and back() is A.
  const ModelScore& c = ranking.front();
  EXPECT_EQ(c.model_id, "C");
  EXPECT_EQ(c.error_rate, 0.20f);
  // The expected value is written as a float expression, not as a decimal, because EXPECT_EQ
  // allows no rounding difference. The same holds for the normalised cost of C below, 1.5 / 19.5.
  EXPECT_EQ(c.accuracy, 1.0f - 0.20f);
  EXPECT_EQ(c.cost, 2.0f);
  EXPECT_EQ(c.normalized_cost, (2.0f - 0.5f) / 19.5f);
  EXPECT_EQ(ranking.back().normalized_cost, 1.0f);  // A, the most expensive
}

TEST(ModelScorer, ReversedBiasRangeIsUsedAsStored) {
  // The two ends are neither swapped nor sorted. Bias 0 gives weight 1 and so the order that bias
  // 1 has in the worked example, and bias 1 gives weight 0, which leaves the error rate alone.
  const ModelScorer s = worked_scorer(1.0f, 0.0f);  // λ = 1 - cost_bias
  EXPECT_EQ(ids(s.rank_models(0, 0.0f, {})), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(ids(s.rank_models(0, 1.0f, {})), (std::vector<std::string>{"A", "C", "B"}));
}

struct FilterCase {
  const char* name;
  // An empty list means no filter, so every model is ranked. A non-empty list that matches nothing
  // is still a filter and gives an empty ranking. Ids must match whole: "acme/A" does not select
  // "A".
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
    [](const ::testing::TestParamInfo<FilterCase>& test) { return test.param.name; });

TEST(ModelScorer, EqualCostsRankByErrorRateAlone) {
  ModelScorer s;
  // The prices differ but each mean is 3, so the cost range is 0. Normalising by that range would
  // be 0 / 0, so the normalised cost has to be 0 instead of NaN.
  s.set_models({model("x", {0.3f}, 2, 4), model("y", {0.1f}, 4, 2), model("z", {0.2f}, 3, 3)});
  s.set_cost_bias_range(0.0f, 1.0f);
  EXPECT_EQ(s.cost_range(), 0.0f);
  // With every normalised cost at 0 the weight has nothing to act on, so even bias 7 leaves the
  // scores equal to the error rates.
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
    // 7 and 32 share no factor, so the 32 ids are all different but out of order: i = 1 gives m7
    // and i = 5 gives m3. A ranking that broke ties by id would therefore fail.
    models.push_back(model("m" + std::to_string((i * 7) % 32), {e}, 1, 1));
  }
  ModelScorer s;
  s.set_models(models);
  s.set_cost_bias_range(0.0f, 1.0f);
  const auto ranking = s.rank_models(0, 0.5f, {});
  // The best model comes first, then the 30 tied ones in the order they were added, then the
  // worst. An unstable sort with no tie-break on position would not guarantee this.
  std::vector<std::string> expected = {models[5].model_id};
  for (int i = 0; i < 32; ++i) {
    if (i != 5 && i != 20) expected.push_back(models[static_cast<std::size_t>(i)].model_id);
  }
  expected.push_back(models[20].model_id);
  EXPECT_EQ(ids(ranking), expected);
}

// One model whose price or error rate is not a number the ranking can use, placed first,
// in the middle or last among the worked example's A, B and C. It must not move the
// cost range, must score NaN at every cost bias, and must rank after every other model.
struct BadModel {
  // Becomes the first part of the test name, so it must be unique in the table and hold only
  // characters that gtest accepts in names.
  const char* name;
  // The cost is the mean of both, so one infinite or NaN price is enough to spoil it, and
  // infinities of opposite sign add up to NaN.
  float in, out;  // prices
  float error_rate;
};

// gtest finds this overload by argument-dependent lookup and prints the name in failure messages.
// Without it the struct would be shown as raw bytes.
void PrintTo(const BadModel& b, std::ostream* os) { *os << b.name; }

constexpr float kInf = std::numeric_limits<float>::infinity();
// NaN is unequal even to itself, so the tests look for it with std::isnan and not with EXPECT_EQ.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The rows with error rate 0.01 beat A's 0.10, so a ranking that fell back to the error rate when
// the cost is unusable would put X first.
const BadModel kBadModels[] = {
    {"InfinitePrice", kInf, 1.0f, 0.9f},  // least accurate yet once ranked first
    {"InfiniteOutputPrice", 1.0f, kInf, 0.01f},
    {"NegativeInfinitePrice", -kInf, 1.0f, 0.01f},
    {"NaNPrice", kNaN, 1.0f, 0.01f},
    {"PricesOfOppositeInfinities", kInf, -kInf, 0.01f},  // cost NaN
    {"NaNErrorRate", 1.0f, 3.0f, kNaN},                  // cost 2, inside the range
};

// The parameter is a bad model and the index at which it is inserted among A, B and C.
class NonFinite : public ::testing::TestWithParam<std::tuple<BadModel, std::size_t>> {};

TEST_P(NonFinite, RanksLastWithoutMovingTheCostRange) {
  const auto& [bad, position] = GetParam();
  std::vector<ModelFeatures> models = {model("A", {0.10f}, 10, 30), model("B", {0.25f}, 0.5f, 0.5f),
                                       model("C", {0.20f}, 1, 3)};
  // Index 0 puts X before A, 2 puts it between B and C, and 3 equals end() and appends it. A
  // larger index would be out of range for the three models.
  models.insert(models.begin() + static_cast<std::ptrdiff_t>(position),
                model("X", {bad.error_rate}, bad.in, bad.out));
  ModelScorer s;
  s.set_models(models);
  s.set_cost_bias_range(0.0f, 1.0f);
  EXPECT_EQ(s.cost_min(), 0.5f);
  EXPECT_EQ(s.cost_max(), 20.0f);
  EXPECT_EQ(s.cost_range(), 19.5f);

  // These are the orders of the worked example with X added at the end, since X may not change how
  // the others rank.
  const struct {
    float cost_bias;
    std::vector<std::string> order;
  } expected[] = {{0.0f, {"A", "C", "B", "X"}},
                  {0.5f, {"C", "B", "A", "X"}},
                  {1.0f, {"B", "C", "A", "X"}},
                  {-1.0f, {"A", "C", "B", "X"}}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.cost_bias);
    const auto ranking = s.rank_models(0, e.cost_bias, {});
    EXPECT_EQ(ids(ranking), e.order);
    // The score must be NaN and not infinite: at bias -1 an infinite cost carried through the sum
    // would give minus infinity and rank X first.
    EXPECT_TRUE(std::isnan(ranking.back().score));
    // A NaN error rate leaves the (finite) price normalised; a bad price does not.
    EXPECT_EQ(std::isnan(ranking.back().normalized_cost), !std::isnan(bad.error_rate));
    // Filtering to the bad model and one other keeps the same rule.
    EXPECT_EQ(ids(s.rank_models(0, e.cost_bias, {"X", "B"})), (std::vector<std::string>{"B", "X"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Positions, NonFinite,
                         ::testing::Combine(::testing::ValuesIn(kBadModels),
                                            ::testing::Values(0u, 2u, 3u)),
                         [](const auto& test) {
                           // Indices other than 0 and 3 are named "_Middle", so adding index 1
                           // beside 2 would give two tests the same name, which gtest rejects.
                           const std::size_t position = std::get<1>(test.param);
                           return std::string(std::get<0>(test.param).name) +
                                  (position == 0   ? "_First"
                                   : position == 3 ? "_Last"
                                                   : "_Middle");
                         });

TEST(ModelScorer, NaNScoresKeepCandidateOrderAfterAllOthers) {
  ModelScorer s;
  s.set_models({model("nan1", {0.1f}, kNaN, 1), model("b", {0.5f}, 1, 1),
                model("nan2", {kNaN}, 1, 1), model("a", {0.2f}, 2, 2),
                model("inf", {0.0f}, kInf, kInf)});
  s.set_cost_bias_range(0.0f, 1.0f);
  // Only b, nan2 and a have finite costs: 1, 1 and 2. nan2 counts for the range because only its
  // error rate is NaN.
  EXPECT_EQ(s.cost_min(), 1.0f);
  EXPECT_EQ(s.cost_max(), 2.0f);
  // At weight 0.25, a scores 0.2 + 0.25 = 0.45 and stays ahead of b at 0.5. They would meet at
  // 0.3, so a larger bias would need another expected order.
  for (float bias : {0.0f, 0.25f}) {
    EXPECT_EQ(ids(s.rank_models(0, bias, {})),
              (std::vector<std::string>{"a", "b", "nan1", "nan2", "inf"}))
        << bias;
  }
}

TEST(ModelScorer, NoFinitePriceGivesAZeroRangeAndOnlyNaNScores) {
  ModelScorer s;
  s.set_models({model("x", {0.3f}, kInf, 1), model("y", {0.1f}, kNaN, 1)});
  s.set_cost_bias_range(0.0f, 1.0f);
  // With no finite cost to take a minimum or maximum from, both must read 0 and not infinity or
  // NaN.
  EXPECT_EQ(s.cost_min(), 0.0f);
  EXPECT_EQ(s.cost_max(), 0.0f);
  EXPECT_EQ(s.cost_range(), 0.0f);
  const auto ranking = s.rank_models(0, 0.0f, {});
  // y has the lower error rate, but both scores are NaN even at weight 0, so the checkpoint order
  // decides.
  EXPECT_EQ(ids(ranking), (std::vector<std::string>{"x", "y"}));
  for (const ModelScore& m : ranking) EXPECT_TRUE(std::isnan(m.score));
}

TEST(ModelScorer, ClusterIdErrors) {
  ModelScorer s;
  // The number of error rates sets the valid cluster ids of each model: 0 to 2 for full/a, only 0
  // for short/b and none for short/c.
  s.set_models({model("full/a", {0.1f, 0.2f, 0.3f}, 1, 1), model("short/b", {0.1f}, 1, 1),
                model("short/c", {}, 1, 1)});
  s.set_cost_bias_range(0.0f, 1.0f);

  EXPECT_EQ(throw_message(s, -1, {}), "cluster_id must be non-negative, got -1");
  // The first candidate in checkpoint order that lacks the cluster reports.
  EXPECT_EQ(throw_message(s, 2, {}),
            "cluster_id 2 is out of bounds for model 'short/b' which has 1 error rates");
  // short/b lacks cluster 1 too but is not in the filter, and full/a has it, so short/c is the one
  // that reports.
  EXPECT_EQ(throw_message(s, 1, {"short/c", "full/a"}),
            "cluster_id 1 is out of bounds for model 'short/c' which has 0 error rates");
  // Models outside the filter are never examined.
  EXPECT_EQ(ids(s.rank_models(2, 0.5f, {"full/a"})), (std::vector<std::string>{"full/a"}));
}

// rank_indices against rank_models: the same ids in the same order, or the same error,
// over ties, NaN scores, filters and unknown ids.
struct IndexCase {
  const char* name;
  std::vector<ModelFeatures> models;
  std::int32_t cluster;
  float cost_bias;
  std::vector<std::string> filter;
};

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

// Both tests below run on each case and take rank_models as the reference, so a case holds input
// only and no expected ranking. Errors are part of the comparison.
class IndexRanking : public ::testing::TestWithParam<IndexCase> {};

TEST_P(IndexRanking, MatchesRankModels) {
  const IndexCase& c = GetParam();
  ModelScorer s;
  s.set_models(c.models);
  s.set_cost_bias_range(0.0f, 1.0f);
  std::string expected_error = "no exception";
  std::vector<ModelScore> expected;
  try {
    expected = s.rank_models(c.cluster, c.cost_bias, c.filter);
  } catch (const std::invalid_argument& e) {
    expected_error = e.what();
  }

  // Through a prepared filter, and (when the list is empty) through nullptr.
  const ModelScorer::PreparedFilter prepared = s.prepare_filter(c.filter);
  // Holds pointers, so the prepared filter has to be a named local that outlives the loop. For an
  // empty list both entries mean no filter and must give the same result.
  std::vector<const ModelScorer::PreparedFilter*> filters = {&prepared};
  if (c.filter.empty()) filters.push_back(nullptr);
  for (const ModelScorer::PreparedFilter* filter : filters) {
    SCOPED_TRACE(filter == nullptr ? "nullptr" : "prepared");
    // rank_indices gets a bare pointer and no length, so the buffer must be sized by
    // candidate_count for the same filter.
    std::vector<RankedIndex> out(s.candidate_count(filter));
    std::string error = "no exception";
    try {
      s.rank_indices(c.cluster, c.cost_bias, filter, out.data());
    } catch (const std::invalid_argument& e) {
      error = e.what();
    }
    EXPECT_EQ(error, expected_error);
    // After a matching error there is no ranking to compare, and the contents of out are not
    // looked at.
    if (error != "no exception") continue;
    ASSERT_EQ(out.size(), expected.size());
    std::vector<std::string> order;
    // index() is a position in s.models(), which is mapped to an id here because rank_models
    // reports ids.
    for (const RankedIndex& r : out) order.push_back(s.models()[r.index()].model_id);
    EXPECT_EQ(order, ids(expected));
  }
}

// scores() is the arithmetic of the ranking: each model's score has the bits rank_models
// gives it, and it fails where the unfiltered ranking fails.
TEST_P(IndexRanking, ScoresMatchRankModels) {
  const IndexCase& c = GetParam();
  ModelScorer s;
  s.set_models(c.models);
  s.set_cost_bias_range(0.0f, 1.0f);
  std::string expected_error = "no exception";
  std::vector<ModelScore> expected;
  try {
    // The filter of the case is left out on purpose, as scores() takes none.
    // MissingRateFilteredOut therefore ranks full/a in the test above but is an error here,
    // because short/b has no rate for cluster 1.
    expected = s.rank_models(c.cluster, c.cost_bias, {});
  } catch (const std::invalid_argument& e) {
    expected_error = e.what();
  }
  // One slot for each model in checkpoint order, not in ranking order.
  std::vector<float> scores(s.models().size());
  std::string error = "no exception";
  try {
    s.scores(c.cluster, c.cost_bias, scores.data());
  } catch (const std::invalid_argument& e) {
    error = e.what();
  }
  EXPECT_EQ(error, expected_error);
  if (error != "no exception") return;
  EXPECT_EQ(s.cost_weight(c.cost_bias), c.cost_bias);  // range 0 to 1
  std::vector<RankedIndex> out(s.models().size());
  s.rank_indices(c.cluster, c.cost_bias, nullptr, out.data());
  for (std::size_t k = 0; k < out.size(); ++k) {
    const float want = expected[k].score;
    // Rank k is the same model in expected and out, and index() leads from that rank to its slot
    // in scores.
    const float got = scores[out[k].index()];
    // NaN has many bit patterns, so a NaN only has to meet a NaN. Other scores must agree in every
    // bit, the sign of zero included.
    EXPECT_TRUE(std::isnan(want) ? std::isnan(got) : bits_of(got) == bits_of(want)) << k;
  }
}

std::vector<ModelFeatures> many_ties() {
  // 40 models (more than a sort's small-range cut-off) on four scores, NaN among them.
  std::vector<ModelFeatures> models;
  const float rates[] = {0.3f, 0.1f, kNaN, 0.3f, 0.1f};
  for (int i = 0; i < 40; ++i) {
    // The five rates repeat eight times: 16 models at 0.1, 16 at 0.3 and 8 at NaN. In
    // EqualScoresFiltered, m1, m6 and m39 tie at 0.1, m0 has 0.3 and m2 is NaN, so the order is
    // m1, m6, m39, m0, m2.
    models.push_back(model("m" + std::to_string(i), {rates[i % 5]}, 1, 1));
  }
  return models;
}

// The same three models as in worked_scorer.
const std::vector<ModelFeatures> kWorked = {
    model("A", {0.10f}, 10, 30), model("B", {0.25f}, 0.5f, 0.5f), model("C", {0.20f}, 1, 3)};
// At weight 0.25, a scores 0.45, b and b2 tie at 0.5, and nan1, nan2 and inf score NaN, so this
// list tests a tie and the NaN tail together.
const std::vector<ModelFeatures> kWithNaN = {
    model("nan1", {0.1f}, kNaN, 1), model("b", {0.5f}, 1, 1),         model("nan2", {kNaN}, 1, 1),
    model("a", {0.2f}, 2, 2),       model("inf", {0.0f}, kInf, kInf), model("b2", {0.5f}, 1, 1)};
// With equal prices and a negative cost weight, a rate of -0 scores -0, which ties +0.
const std::vector<ModelFeatures> kSignedZeros = {
    model("p", {0.0f}, 1, 1),    model("n", {-0.0f}, 1, 1),    model("q", {0.0f}, 1, 1),
    model("pinf", {kInf}, 1, 1), model("minf", {-kInf}, 1, 1), model("nan", {kNaN}, 1, 1),
    model("big", {3e38f}, 1, 1), model("n2", {-0.0f}, 1, 1)};
// Cluster 1 exists for full/a only, so the ranking fails or succeeds depending on whether the
// filter leaves out short/b.
const std::vector<ModelFeatures> kShort = {model("full/a", {0.1f, 0.2f}, 1, 1),
                                           model("short/b", {0.1f}, 1, 1)};
// Three clusters for all, a fourth for some: A, C, B at cluster 1, B, C, A at cluster 2.
const std::vector<ModelFeatures> kClusters = {model("A", {0.4f, 0.10f, 0.9f, 0.1f}, 10, 30),
                                              model("B", {0.3f, 0.25f, 0.1f}, 0.5f, 0.5f),
                                              model("C", {0.2f, 0.20f, 0.3f, 0.5f}, 1, 3)};

// In kClusters, B has no rate for cluster 3. The unfiltered case must therefore fail, while the
// filter on C and A ranks C, about 0.538, before A, 0.6.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexRanking,
    ::testing::Values(
        IndexCase{"Worked", kWorked, 0, 0.5f, {}},
        IndexCase{"WorkedExtrapolated", kWorked, 0, -1.0f, {}},
        IndexCase{"FilterOrderIgnored", kWorked, 0, 0.5f, {"C", "A", "C"}},
        IndexCase{"UnknownIdsIgnored", kWorked, 0, 0.5f, {"x", "B", "acme/A"}},
        IndexCase{"OnlyUnknownIds", kWorked, 0, 0.5f, {"nobody", ""}},
        IndexCase{"NoModels", {}, 0, 0.5f, {}}, IndexCase{"EqualScores", many_ties(), 0, 0.5f, {}},
        IndexCase{"EqualScoresFiltered", many_ties(), 0, 0.5f, {"m39", "m2", "m6", "m1", "m0"}},
        IndexCase{"NaNScoresLast", kWithNaN, 0, 0.25f, {}},
        IndexCase{"NaNScoresFiltered", kWithNaN, 0, 0.25f, {"b2", "nan2", "a", "nan1"}},
        IndexCase{"SignedZerosAndInfinities", kSignedZeros, 0, -1.0f, {}},
        IndexCase{"SignedZerosAtPositiveWeight", kSignedZeros, 0, 1.0f, {}},
        IndexCase{"NegativeCluster", kWorked, -1, 0.5f, {}},
        IndexCase{"NegativeClusterNoCandidate", kWorked, -1, 0.5f, {"nobody"}},
        IndexCase{"LaterCluster", kClusters, 2, 0.0f, {}},
        IndexCase{"LaterClusterFiltered", kClusters, 1, 0.0f, {"C", "A"}},
        IndexCase{"ClusterSomeModelsHave", kClusters, 3, 0.5f, {"C", "A"}},
        IndexCase{"ClusterSomeModelsLack", kClusters, 3, 0.5f, {}},
        IndexCase{"MissingRate", kShort, 1, 0.5f, {}},
        IndexCase{"MissingRateFilteredOut", kShort, 1, 0.5f, {"full/a"}}),
    [](const ::testing::TestParamInfo<IndexCase>& test) { return test.param.name; });

}  // namespace
}  // namespace skarvel
