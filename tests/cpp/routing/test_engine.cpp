// Skarvel<T>: construction from a checkpoint, its error value and exceptions, and route.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "routing/engine.hpp"

#include "support.hpp"

namespace skarvel {
namespace {

using testing_ref::model;

// Two clusters in three dimensions, centres (0, 0, 0) and (10, 0, 0). The models are the
// scorer's worked example at cluster 1 and ranked A, B, C at cluster 0.
template <typename T>
SkarvelCheckpoint checkpoint(std::uint64_t dim = 3) {
  SkarvelCheckpoint c;
  c.embedding.model = "test-embedder";
  // from_checkpoint compares this string with the name for T, so it has to follow the template
  // argument; the dtype tests overwrite it to provoke the mismatch.
  c.embedding.dtype = std::is_same_v<T, float> ? "float32" : "float64";
  Matrix<T> centres(2, dim);
  // The data is flat, row after row, so index dim is the first coordinate of the second row:
  // data[3] for the default width, data[1] when dim is 1. The other entries are relied on to start
  // at zero.
  centres.data[dim] = T(10);
  c.cluster_centers = std::move(centres);
  c.clustering.n_clusters = 2;
  c.routing.cost_bias_min = 0.0f;
  c.routing.cost_bias_max = 1.0f;
  // Each model has one error rate per cluster, so these lists must stay as long as n_clusters; a
  // shorter list makes routing to the uncovered cluster throw, which later tests use on purpose.
  c.models = {model("A", {0.01f, 0.10f}, 10, 30), model("B", {0.02f, 0.25f}, 0.5f, 0.5f),
              model("C", {0.03f, 0.20f}, 1, 3)};
  return c;
}

template <typename T>
Skarvel<T> engine(SkarvelCheckpoint c = checkpoint<T>()) {
  auto result = Skarvel<T>::from_checkpoint(std::move(c));
  // A broken fixture becomes an exception carrying the error text, so the test that asked for the
  // engine fails with the reason instead of using a result that holds no value.
  if (!result.has_value()) throw std::logic_error(result.error());
  return std::move(result).value();
}

// Runs f and returns the what() text of an E it throws. Types derived from E are caught too, while
// an unrelated exception escapes and fails the test by itself.
template <typename E, typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  // Returned as text so that a call that unexpectedly succeeds shows up as a plain string mismatch
  // in the caller's EXPECT_EQ.
  return "no exception";
}

// ---- Construction ---------------------------------------------------------------------

struct DtypeCase {
  const char* dtype;
  bool double_engine;
  const char* error;
};

// Each case changes just the dtype string and leaves the centres in the engine's own precision, so
// the string comparison alone must produce the error.
class DtypeMismatch : public ::testing::TestWithParam<DtypeCase> {};

TEST_P(DtypeMismatch, IsAnErrorValueNotAnException) {
  const DtypeCase& c = GetParam();
  // Generic because the float and double factories return different result types. The ASSERT
  // leaves the lambda, not the test, which is enough because nothing follows the call to check.
  auto check = [&](auto result) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  };
  if (c.double_engine) {
    SkarvelCheckpoint cp = checkpoint<double>();
    cp.embedding.dtype = c.dtype;
    check(Skarvel<double>::from_checkpoint(cp));
  } else {
    SkarvelCheckpoint cp = checkpoint<float>();
    cp.embedding.dtype = c.dtype;
    check(Skarvel<float>::from_checkpoint(cp));
  }
}

// The match is exact: a capital letter, a trailing space and an empty string are each refused, and
// the message repeats the offending text unchanged, trailing space included.
INSTANTIATE_TEST_SUITE_P(
    Dtypes, DtypeMismatch,
    ::testing::Values(
        DtypeCase{"float64", false,
                  "Skarvel<float> requires float32 checkpoint, but checkpoint dtype is float64"},
        DtypeCase{"Float32", false,
                  "Skarvel<float> requires float32 checkpoint, but checkpoint dtype is Float32"},
        DtypeCase{"float32 ", false,
                  "Skarvel<float> requires float32 checkpoint, but checkpoint dtype is float32 "},
        DtypeCase{"", false,
                  "Skarvel<float> requires float32 checkpoint, but checkpoint dtype is "},
        DtypeCase{"float32", true,
                  "Skarvel<double> requires float64 checkpoint, but checkpoint dtype is float32"}),
    [](const auto& test) {
      // googletest accepts names made of letters, digits and underscores, and they must be unique
      // within the suite. A raw dtype such as "float32 " or "" would not do, hence the helper and
      // the engine prefix.
      return (test.param.double_engine ? "double_engine_" : "float_engine_") +
             test_support::test_name(test.param.dtype);
    });

TEST(Engine, BuiltEngineDescribesItsCheckpoint) {
  auto result = Skarvel<double>::from_checkpoint(checkpoint<double>());
  ASSERT_TRUE(result.has_value());
  // Asking a successful result for its error throws rather than returning an empty string, so
  // callers must test has_value() first.
  EXPECT_EQ(message_of<std::runtime_error>([&] { (void)result.error(); }), "Result contains value");
  const Skarvel<double> e = std::move(result).value();
  EXPECT_STREQ(Skarvel<double>::dtype_name(), "float64");
  EXPECT_STREQ(Skarvel<float>::dtype_name(), "float32");
  EXPECT_EQ(e.n_clusters(), 2);
  EXPECT_EQ(e.embedding_dim(), 3);
}

// Here the dtype string agrees with the engine, so the error-value check passes and the failure
// comes from reading the centres variant as the wrong matrix type. That path throws, unlike a
// dtype mismatch.
TEST(Engine, CentresInTheOtherPrecisionThrowBadVariantAccess) {
  SkarvelCheckpoint cp = checkpoint<float>();
  cp.cluster_centers = Matrix<double>(2, 3);  // dtype still says float32
  EXPECT_EQ(message_of<std::bad_variant_access>([&] { Skarvel<float>::from_checkpoint(cp); }),
            "bad variant access");
  SkarvelCheckpoint cp64 = checkpoint<double>();
  cp64.cluster_centers = Matrix<float>(2, 3);
  EXPECT_THROW(Skarvel<double>::from_checkpoint(cp64), std::bad_variant_access);
}

// ---- Routing ---------------------------------------------------------------------------

TEST(Engine, RouteRanksTheModelsOfTheNearestCluster) {
  const auto e = engine<float>();
  const float near_second[] = {7, 0, 4};  // (3, 0, 4) away from centre 1
  const auto r = e.route(near_second, 3, 0.5f, {});
  EXPECT_EQ(r.cluster_id, 1);
  // The offset (3, 0, 4) gives sqrt(9 + 16) = 5 exactly, so strict equality holds even in float.
  // Centre 0 is sqrt(65), about 8.06, away.
  EXPECT_EQ(r.cluster_distance, 5.0f);
  EXPECT_EQ(r.selected_model(), "C");
  EXPECT_EQ(r.alternatives(), (std::vector<std::string>{"B", "A"}));

  const float near_first[] = {1, 0, 0};
  // With cost_bias at its minimum of 0, the expected winner is A, which has the lowest error rate
  // at cluster 0: 0.01 against 0.02 and 0.03.
  const auto r0 = e.route(near_first, 3, 0.0f, {});
  EXPECT_EQ(r0.cluster_id, 0);
  EXPECT_EQ(r0.selected_model(), "A");
}

struct RouteFilterCase {
  const char* name;
  std::vector<std::string> models;
  const char* selected;
  std::vector<std::string> alternatives;
};

class RouteFilter : public ::testing::TestWithParam<RouteFilterCase> {};

// The cluster is chosen from the query alone, so its id and distance stay 1 and 5 for each filter,
// even one that leaves no candidate to select.
TEST_P(RouteFilter, RestrictsCandidatesButNotTheCluster) {
  const RouteFilterCase& c = GetParam();
  const auto e = engine<double>();
  const double query[] = {7, 0, 4};
  const auto r = e.route(query, 3, 0.5f, c.models);
  EXPECT_EQ(r.selected_model(), c.selected);
  EXPECT_EQ(r.alternatives(), c.alternatives);
  EXPECT_EQ(r.cluster_id, 1);
  EXPECT_EQ(r.cluster_distance, 5.0);
}

// An empty list means no restriction, but a non-empty list that matches nothing yields an empty
// selection rather than falling back to all models. The id "a" does not match "A", and an id
// listed twice is ranked once.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouteFilter,
    ::testing::Values(RouteFilterCase{"NoRestriction", {}, "C", {"B", "A"}},
                      RouteFilterCase{"NoMatch", {"x/y", "a"}, "", {}},
                      RouteFilterCase{"UnknownIgnored", {"x/y", "A", "B"}, "B", {"A"}},
                      RouteFilterCase{"RepeatedId", {"A", "C", "A"}, "C", {"A"}},
                      RouteFilterCase{"SingleCandidate", {"A"}, "A", {}}),
    [](const ::testing::TestParamInfo<RouteFilterCase>& test) { return test.param.name; });

// Every candidate of a result, best first; empty when it has none.
template <typename T>
std::vector<std::string> candidates(const RouteResult<T>& r) {
  std::vector<std::string> ids = r.alternatives();
  // selected_model() returns "" for an empty ranking, so without this check a result with no
  // candidate would look like one candidate with an empty id.
  if (r.ranking.size() != 0) ids.insert(ids.begin(), r.selected_model());
  return ids;
}

TEST(Engine, DefaultResultHasNoCandidate) {
  const RouteResult<double> r;
  EXPECT_EQ(r.selected_model(), "");
  EXPECT_TRUE(r.alternatives().empty());
  EXPECT_EQ(r.ranking.size(), 0u);
  EXPECT_EQ(r.cluster_id, 0);
  EXPECT_EQ(r.cluster_distance, 0.0);
}

// Ids longer than the small-string buffer, so that a result reading freed engine memory
// shows up under the sanitizers.
template <typename T>
SkarvelCheckpoint long_id_checkpoint() {
  SkarvelCheckpoint cp = checkpoint<T>();
  // The prefix makes each id 26 characters, beyond the 15 that libstdc++ and the 22 that libc++
  // store inline, so the text lives on the heap. Rates and costs are untouched, so the ranking
  // order stays that of the short ids.
  for (ModelFeatures& m : cp.models) m.model_id = "provider/long-model-name-" + m.model_id;
  return cp;
}

TEST(Engine, ResultsAndTheirCopiesOutliveTheEngine) {
  const float rows[] = {7, 0, 4, 1, 0, 0, 9, 0, 0};  // clusters 1, 0, 1
  // Declared outside the block below so that the results are still alive when the engine is
  // destroyed at its end.
  RouteResult<float> single;
  std::vector<RouteResult<float>> batch;
  {
    const auto e = engine<float>(long_id_checkpoint<float>());
    single = e.route(rows, 3, 0.5f, {});
    batch = e.route_batch(rows, 3, 3, 0.5f, {});
  }
  const std::vector<std::string> at_1 = {"provider/long-model-name-C", "provider/long-model-name-B",
                                         "provider/long-model-name-A"};
  EXPECT_EQ(candidates(single), at_1);
  ASSERT_EQ(batch.size(), 3u);
  // Row 2 is (9, 0, 0), in cluster 1 like row 0. Clearing the batch next leaves this copy to keep
  // the ranking alive on its own.
  RouteResult<float> copy = batch[2];
  batch.clear();
  EXPECT_EQ(candidates(copy), at_1);
  EXPECT_EQ(copy.cluster_id, 1);
  copy = single;  // replaces the last reference to the batch's ranking
  EXPECT_EQ(candidates(copy), at_1);
}

// One case drives both the row-by-row comparison and the column comparison. Model ids must carry
// the long prefix, since both build their engine from long_id_checkpoint; a bare "A" would match
// nothing.
struct BatchCase {
  const char* name;
  float cost_bias;
  std::vector<std::string> models;
};

class BatchEqualsRoute : public ::testing::TestWithParam<BatchCase> {};

// Rows in both clusters, several per cluster: each batch result is route's for its row,
// whether the ranking it shares was built for an earlier row or for this one.
TEST_P(BatchEqualsRoute, RowByRow) {
  const BatchCase& c = GetParam();
  const auto e = engine<double>(long_id_checkpoint<double>());
  // The five rows fall in clusters 1, 0, 1, 0, 1, so rows 0 and 1 are the first of their cluster
  // and rows 2 to 4 meet a cluster already seen.
  const std::vector<double> rows = {7, 0, 4, 1, 0, 0, 9, 0, 0, 0, 1, 0, 10, 0, 0};
  const auto batch = e.route_batch(rows.data(), 5, 3, c.cost_bias, c.models);
  ASSERT_EQ(batch.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto one = e.route(rows.data() + 3 * i, 3, c.cost_bias, c.models);
    EXPECT_EQ(batch[i].selected_model(), one.selected_model());
    EXPECT_EQ(batch[i].alternatives(), one.alternatives());
    EXPECT_EQ(batch[i].cluster_id, one.cluster_id);
    EXPECT_EQ(batch[i].cluster_distance, one.cluster_distance);
  }
}

// Kept in one place so the two suites cannot drift apart. "nobody" is an id no model has: in
// Filtered it is ignored beside two real ids, in NoCandidate it leaves nothing to rank.
const auto kBatchCases = ::testing::Values(
    BatchCase{"AllModels", 0.5f, {}}, BatchCase{"CheapFirst", 1.0f, {}},
    BatchCase{
        "Filtered", 0.0f, {"provider/long-model-name-C", "nobody", "provider/long-model-name-A"}},
    BatchCase{"NoCandidate", 0.5f, {"nobody"}});

std::string batch_case_name(const ::testing::TestParamInfo<BatchCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchEqualsRoute, kBatchCases, batch_case_name);

// route_arrays is route_batch as columns: per row the same cluster, the same distance
// bits, and the index of the model route_batch selects (-1 where it selects none).
template <typename T>
void expect_arrays_equal_batch(const BatchCase& c) {
  const auto e = engine<T>(long_id_checkpoint<T>());
  // Both clusters, several rows each, with distances that are not exact.
  const std::vector<T> rows = {7, 0, 4, 1, 0.3f, 0, 9, 0, 0.7f, 0, 1, 0, 10, 0, 0, 6, 1, 1};
  const std::size_t n = rows.size() / 3;
  const auto batch = e.route_batch(rows.data(), n, 3, c.cost_bias, c.models);
  const RouteColumns<T> columns = e.route_arrays(rows.data(), n, 3, c.cost_bias, c.models);
  // The sizes are asserted before the loop because it indexes the three columns by row; a short
  // column would otherwise be read past its end.
  ASSERT_EQ(columns.cluster_ids.size(), n);
  ASSERT_EQ(columns.distances.size(), n);
  ASSERT_EQ(columns.model_index.size(), n);
  const std::vector<std::string> ids = e.get_supported_models();
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(columns.cluster_ids[i], batch[i].cluster_id);
    EXPECT_TRUE(
        test_support::same_bits_or_both_nan(columns.distances[i], batch[i].cluster_distance));
    const std::int32_t chosen = columns.model_index[i];
    if (batch[i].ranking.size() == 0) {
      EXPECT_EQ(chosen, -1);
    } else {
      ASSERT_GE(chosen, 0);
      // The index refers to the engine's full model list, in the order of get_supported_models(),
      // and not to a position in the filter or the ranking. The next check ties it back to the id.
      EXPECT_EQ(static_cast<std::size_t>(chosen), batch[i].ranking.index(0));
      EXPECT_EQ(ids[static_cast<std::size_t>(chosen)], batch[i].selected_model());
    }
  }
}

class ArraysEqualBatch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(ArraysEqualBatch, Float) { expect_arrays_equal_batch<float>(GetParam()); }
TEST_P(ArraysEqualBatch, Double) { expect_arrays_equal_batch<double>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, ArraysEqualBatch, kBatchCases, batch_case_name);

// The exception a call throws, as "kind: message", or "none".
template <typename F>
std::string failure_of(F&& f) {
  // The two caught types are unrelated, since invalid_argument derives from logic_error, so the
  // order of the handlers does not matter. Putting the kind in the text lets one string comparison
  // cover both type and message.
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  }
  return "none";
}

// Rows named in neither list stay at the origin, in cluster 0, where "short" does have a rate, so
// they route without error.
struct BatchFailureCase {
  const char* name;
  std::size_t width;
  std::vector<std::size_t> nan_rows;    // a NaN in each
  std::vector<std::size_t> short_rows;  // at cluster 1, which model "short" cannot rank
  const char* failure;
};

class BatchFailure : public ::testing::TestWithParam<BatchFailureCase> {};

// Both batch operations stop at the first failing row (in row order, across blocks) and
// throw route()'s exception for it.
TEST_P(BatchFailure, FirstFailingRowThrowsInBothForms) {
  const BatchFailureCase& c = GetParam();
  SkarvelCheckpoint cp = checkpoint<float>();
  cp.models.push_back(model("short", {0.5f}, 1, 1));  // no rate for cluster 1
  const auto e = engine<float>(cp);
  const std::size_t n = 2500;  // three blocks of the backend's batch walk
  // Sized with the case's own width, so the WrongWidth case still passes a buffer as large as it
  // claims.
  std::vector<float> rows(n * c.width, 0.0f);
  // With width 3, row 1500 becomes (10, 0, 0), exactly centre 1. The NaN goes in the second
  // column, so the two kinds of marking never write the same element.
  for (const std::size_t r : c.short_rows) rows[r * c.width] = 10.0f;
  for (const std::size_t r : c.nan_rows) rows[r * c.width + 1] = std::nanf("");
  const std::string batch = failure_of([&] { e.route_batch(rows.data(), n, c.width, 0.5f, {}); });
  const std::string arrays = failure_of([&] { e.route_arrays(rows.data(), n, c.width, 0.5f, {}); });
  EXPECT_EQ(batch, c.failure);
  EXPECT_EQ(arrays, c.failure);
}

// NanFirst and RankingFirst swap the same two rows, 1500 and 2400. Assigning clusters to the whole
// input before ranking anything would report the NaN in both, so RankingFirst fails if the two
// steps are not kept in row order.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchFailure,
    ::testing::Values(
        BatchFailureCase{"WrongWidth", 4, {}, {}, "invalid_argument: dimension mismatch: 3 vs 4"},
        BatchFailureCase{"NanInALaterBlock", 3, {1500}, {}, "runtime_error: no valid cluster"},
        BatchFailureCase{"NanFirst", 3, {1500}, {2400}, "runtime_error: no valid cluster"},
        BatchFailureCase{"RankingFirst",
                         3,
                         {2400},
                         {1500},
                         "invalid_argument: cluster_id 1 is out of bounds for model 'short' "
                         "which has 1 error rates"},
        BatchFailureCase{"NoFailure", 3, {}, {}, "none"}),
    [](const ::testing::TestParamInfo<BatchFailureCase>& test) { return test.param.name; });

TEST(Engine, ArraysOfNoRowsAreEmptyWhateverTheWidth) {
  const auto e = engine<double>();
  // Widths 0 and 5 differ from the engine's 3, yet with no rows there is no dimension error, and
  // the null pointer must not be read.
  for (const std::uint64_t width : {0u, 3u, 5u}) {
    const RouteColumns<double> columns = e.route_arrays(nullptr, 0, width, 0.5f, {});
    EXPECT_TRUE(columns.cluster_ids.empty() && columns.distances.empty() &&
                columns.model_index.empty());
  }
}

// Two records with one id: the index names the record that ranked first.
TEST(Engine, ArraysIndexTheRankedRecordAmongDuplicateIds) {
  SkarvelCheckpoint cp = checkpoint<float>();
  // This record sits at index 3 and shares its id with index 0, so looking the winner up by id
  // would wrongly give 0.
  cp.models.push_back(model("A", {0.0f, 0.0f}, 0.5f, 0.5f));  // the best everywhere
  const auto e = engine<float>(cp);
  const float rows[] = {1, 0, 0, 9, 0, 0};
  EXPECT_EQ(e.route_arrays(rows, 2, 3, 0.5f, {}).model_index, (std::vector<std::int32_t>{3, 3}));
  // B is the sole candidate here, but the answer is 1, its place in the checkpoint, not 0, its
  // place in the filter.
  EXPECT_EQ(e.route_arrays(rows, 2, 3, 0.5f, {"B"}).model_index, (std::vector<std::int32_t>{1, 1}));
}

// Threads route on one engine at once and drop copies of results that share one ranking
// (built on another thread); every answer is the single-threaded one.
TEST(Engine, ConcurrentCallsAndSharedResults) {
  const auto e = engine<float>(long_id_checkpoint<float>());
  const std::vector<float> rows = {7, 0, 4, 1, 0, 0, 9, 0, 0, 0, 1, 0};
  const auto expected = e.route_batch(rows.data(), 4, 3, 0.5f, {});
  std::vector<std::thread> threads;
  // Each thread adds to its own element and the main thread reads them after the joins, so no lock
  // is needed. This relies on int elements; vector<bool> packs neighbours together and would race.
  std::vector<int> mismatches(4, 0);
  for (std::size_t t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        const std::vector<RouteResult<float>> shared = expected;  // copies share rankings
        const auto batch = e.route_batch(rows.data(), 4, 3, 0.5f, {});
        for (std::size_t i = 0; i < 4; ++i) {
          const auto one = e.route(rows.data() + 3 * i, 3, 0.5f, {});
          mismatches[t] += candidates(batch[i]) != candidates(expected[i]) ||
                           candidates(one) != candidates(shared[i]);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(Engine, RouteFailures) {
  // The query holds 384 floats, so the call below that claims 768 must be refused before any
  // element beyond the buffer is read.
  const auto e = engine<float>(checkpoint<float>(384));
  const std::vector<float> query(384, 0.0f);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { e.route(query.data(), 0, 0.5f, {}); }),
            "dimension mismatch: 384 vs 0");
  EXPECT_EQ(message_of<std::invalid_argument>([&] { e.route(query.data(), 768, 0.5f, {}); }),
            "dimension mismatch: 384 vs 768");

  std::vector<float> nan_query = query;
  // One NaN coordinate is enough: it makes the distance to both centres NaN, and neither can then
  // compare as nearest.
  nan_query[100] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(message_of<std::runtime_error>([&] { e.route(nan_query.data(), 384, 0.5f, {}); }),
            "no valid cluster");

  // A failed route leaves the engine usable.
  EXPECT_EQ(e.route(query.data(), 384, 0.5f, {}).cluster_id, 0);
}

TEST(Engine, ScorerErrorsPassThrough) {
  SkarvelCheckpoint cp = checkpoint<float>();
  cp.models.push_back(model("short", {0.5f}, 1, 1));  // no rate for cluster 1
  const auto e = engine<float>(cp);
  const float query[] = {10, 0, 0};
  EXPECT_EQ(message_of<std::invalid_argument>([&] { e.route(query, 3, 0.5f, {}); }),
            "cluster_id 1 is out of bounds for model 'short' which has 1 error rates");
  // Restricting the candidates to A leaves "short" unscored, so the same query that just threw now
  // succeeds.
  EXPECT_EQ(e.route(query, 3, 0.5f, {"A"}).selected_model(), "A");
}

TEST(Engine, DoubleDistanceIsTheRootOfASinglePrecisionSquare) {
  SkarvelCheckpoint cp = checkpoint<double>(1);
  const auto e = engine<double>(cp);
  const double query[] = {0.1};
  const auto r = e.route(query, 1, 0.5f, {});
  EXPECT_EQ(r.cluster_id, 0);
  // 0.1 squared is 0.01, which rounds to about 0.00999999977648 in float; its double root is
  // 0.0999999988824129, not 0.1. The exact comparison pins this, so accumulating the square in
  // double would fail here.
  EXPECT_EQ(r.cluster_distance, 0.0999999988824129);
}

TEST(Engine, SupportedModelsInCheckpointOrderWithDuplicates) {
  SkarvelCheckpoint cp = checkpoint<float>();
  // Pushing a reference to the vector's own element is allowed: the standard requires push_back to
  // work even when it reallocates.
  cp.models.push_back(cp.models.front());
  const auto e = engine<float>(cp);
  const float query[] = {0, 0, 0};
  (void)e.route(query, 3, 0.5f, {"B"});
  // The repeated A is kept at its own position, and the call filtered to B does not narrow the
  // list.
  EXPECT_EQ(e.get_supported_models(), (std::vector<std::string>{"A", "B", "C", "A"}));
}

}  // namespace
}  // namespace skarvel
