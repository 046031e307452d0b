// Checkpoint records, their derived values, validation and the message formatting.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "common/test_names.hpp"
#include "model/checkpoint.hpp"
#include "model/message.hpp"

namespace skarvel {
namespace {

// Checks the checkpoint records by exact results and exact message texts. Two tables drive
// parameterised suites: one splits model ids, the other hands a checkpoint from make_checkpoint()
// to a callable that alters it and then runs validate(). That builder returns a record that passes
// validation, so the message a row expects comes from its own edit. The remaining tests cover
// matrix sizing, derived values, deep copying, a variant left without a value, and the number text
// that the validation messages rely on.
struct SplitCase {
  const char* id;
  const char* provider;
  const char* name;
};

class ModelIdSplit : public ::testing::TestWithParam<SplitCase> {};

// The first slash alone divides the id: "a/b/c" gives provider "a" and name "b/c". Without a slash
// the provider is empty and the whole id is the name.
TEST_P(ModelIdSplit, SplitsAtFirstSlash) {
  ModelFeatures m;
  m.model_id = GetParam().id;
  EXPECT_EQ(m.provider(), GetParam().provider);
  EXPECT_EQ(m.model_name(), GetParam().name);
}

// The ids contain slashes and one is empty, which gtest does not accept in a test name, so the
// suffix goes through test_name().
INSTANTIATE_TEST_SUITE_P(Cases, ModelIdSplit,
                         ::testing::Values(SplitCase{"acme/model-x", "acme", "model-x"},
                                           SplitCase{"a/b/c", "a", "b/c"},
                                           SplitCase{"plain", "", "plain"},
                                           SplitCase{"/x", "", "x"}, SplitCase{"x/", "x", ""},
                                           SplitCase{"", "", ""}),
                         [](const auto& test) { return test_support::test_name(test.param.id); });

TEST(ModelFeatures, AverageCostInSinglePrecision) {
  ModelFeatures m;
  m.cost_per_1m_input_tokens = 1.0f;
  m.cost_per_1m_output_tokens = 3.0f;
  EXPECT_EQ(m.cost_per_1m_tokens(), 2.0f);
  m.cost_per_1m_input_tokens = 0.1f;
  m.cost_per_1m_output_tokens = 0.2f;
  // The sum is rounded to float first; halving it is then exact, so the comparison can be exact
  // too.
  EXPECT_EQ(m.cost_per_1m_tokens(), (0.1f + 0.2f) * 0.5f);
}

TEST(Matrix, SizingConstructorZeroFills) {
  Matrix<float> m(3, 2);
  ASSERT_EQ(m.data.size(), 6u);
  for (float v : m.data) EXPECT_EQ(v, 0.0f);
  // A zero in either dimension is a valid empty matrix, not an error.
  EXPECT_EQ(Matrix<double>(0, 5).data.size(), 0u);
  EXPECT_EQ(Matrix<double>(5, 0).data.size(), 0u);
}

TEST(Matrix, OverflowIsRefusedBeforeAllocating) {
  try {
    // 2^33 * 2^32 is 2^65, which wraps to 0 in 64 bits: an unchecked product would quietly give an
    // empty matrix with huge dimensions.
    Matrix<float> m(std::uint64_t(1) << 33, std::uint64_t(1) << 32);
    FAIL() << "expected std::overflow_error";
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), "Matrix size overflow: rows * cols exceeds size_t max");
  }
  // Representable in 64 bits but far beyond what a vector can hold: the container's
  // own length error, not our overflow message.
  EXPECT_THROW(Matrix<double>(std::uint64_t(1) << 62, 2), std::length_error);
}

SkarvelCheckpoint make_checkpoint(int n_clusters = 2, int dim = 3, bool float64 = false) {
  SkarvelCheckpoint cp;
  cp.version = "2.0";
  cp.embedding.model = "emb";
  // The dtype text and the matrix type below follow the same flag, because validate() refuses a
  // checkpoint where they disagree.
  cp.embedding.dtype = float64 ? "float64" : "float32";
  cp.clustering.n_clusters = n_clusters;
  if (float64) {
    cp.cluster_centers = Matrix<double>(n_clusters, dim);
  } else {
    cp.cluster_centers = Matrix<float>(n_clusters, dim);
  }
  for (int i = 0; i < 2; ++i) {
    ModelFeatures m;
    m.model_id = i == 0 ? "acme/a" : "acme/b";
    // One rate per cluster, as validate() requires; 0.25 is exact in binary, so later tests can
    // compare it with ==.
    m.error_rates.assign(n_clusters, 0.25f);
    m.cost_per_1m_input_tokens = 1.0f;
    m.cost_per_1m_output_tokens = 2.0f;
    cp.models.push_back(m);
  }
  return cp;
}

TEST(Checkpoint, DerivedValues) {
  for (bool f64 : {false, true}) {
    SkarvelCheckpoint cp = make_checkpoint(8, 384, f64);
    EXPECT_EQ(cp.n_clusters(), 8);
    EXPECT_EQ(cp.feature_dim(), 384);
  }
  SkarvelCheckpoint cp = make_checkpoint();
  // No score has been set yet, and the accessor reports that as -1. A stored -1 therefore reads
  // the same as a missing score, as the last check shows.
  EXPECT_EQ(cp.silhouette_score(), -1.0f);
  cp.metrics.silhouette_score = 0.25f;
  EXPECT_EQ(cp.silhouette_score(), 0.25f);
  cp.metrics.silhouette_score = -1.0f;
  EXPECT_EQ(cp.silhouette_score(), -1.0f);
}

TEST(Checkpoint, CopyIsDeep) {
  SkarvelCheckpoint cp = make_checkpoint();
  SkarvelCheckpoint copy = cp;
  // The edits go into nested storage, a vector inside a model and the matrix inside the variant,
  // where sharing between copies would show up.
  copy.models[0].error_rates[0] = 0.5f;
  std::get<0>(copy.cluster_centers).data[0] = 7.0f;
  EXPECT_EQ(cp.models[0].error_rates[0], 0.25f);
  EXPECT_EQ(std::get<0>(cp.cluster_centers).data[0], 0.0f);
}

TEST(Checkpoint, ValuelessCentresReportBadVariantAccess) {
  struct Boom {
    operator Matrix<double>() const { throw std::runtime_error("boom"); }
  };
  SkarvelCheckpoint cp = make_checkpoint();
  try {
    // emplace destroys the held float matrix before it builds the new one. The conversion in Boom
    // then throws, which leaves the variant holding nothing.
    cp.cluster_centers.emplace<1>(Boom{});
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(cp.cluster_centers.valueless_by_exception());
  try {
    (void)cp.n_clusters();
    FAIL() << "expected std::bad_variant_access";
  } catch (const std::bad_variant_access& e) {
    EXPECT_STREQ(e.what(), "bad variant access");
  }
  EXPECT_THROW((void)cp.feature_dim(), std::bad_variant_access);
}

struct ValidateCase {
  const char* label;
  std::function<void(SkarvelCheckpoint&)> mutate;
  const char* message;  // nullptr: passes
};

class Validate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(Validate, ReportsFirstBrokenRule) {
  // Four clusters and three dimensions differ on purpose, so a check that mixed up rows and
  // columns would be noticed.
  SkarvelCheckpoint cp = make_checkpoint(4, 3);
  GetParam().mutate(cp);
  const SkarvelCheckpoint before = cp;
  if (GetParam().message == nullptr) {
    EXPECT_NO_THROW(cp.validate());
    // The second call checks that a successful validation leaves nothing behind that makes a
    // repeat fail; the loop below does the same for failures.
    EXPECT_NO_THROW(cp.validate());
    return;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      cp.validate();
      FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
      // The whole text is compared, so rows that break two rules also fix which rule is checked
      // first.
      EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
  }
  // The copy was taken after the edit, so this compares the model count before and after the
  // refused calls.
  EXPECT_EQ(cp.models.size(), before.models.size());
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Rules, Validate,
    ::testing::Values(
        ValidateCase{"valid", [](SkarvelCheckpoint&) {}, nullptr},
        ValidateCase{"n_clusters_zero", [](SkarvelCheckpoint& c) { c.clustering.n_clusters = 0; },
                     "n_clusters must be positive, got 0"},
        ValidateCase{"n_clusters_negative",
                     [](SkarvelCheckpoint& c) { c.clustering.n_clusters = -3; },
                     "n_clusters must be positive, got -3"},
        ValidateCase{"dtype_case", [](SkarvelCheckpoint& c) { c.embedding.dtype = "Float32"; },
                     "dtype must be 'float32' or 'float64', got 'Float32'"},
        ValidateCase{"dtype_blank", [](SkarvelCheckpoint& c) { c.embedding.dtype = "float32 "; },
                     "dtype must be 'float32' or 'float64', got 'float32 '"},
        ValidateCase{"dtype_empty", [](SkarvelCheckpoint& c) { c.embedding.dtype = ""; },
                     "dtype must be 'float32' or 'float64', got ''"},
        ValidateCase{"float_centres_float64_dtype",
                     [](SkarvelCheckpoint& c) { c.embedding.dtype = "float64"; },
                     "Cluster centers are float32 but dtype is not 'float32'"},
        ValidateCase{"double_centres_float32_dtype",
                     [](SkarvelCheckpoint& c) { c.cluster_centers = Matrix<double>(4, 3); },
                     "Cluster centers are float64 but dtype is not 'float64'"},
        ValidateCase{"rows_mismatch_before_empty_models",
                     [](SkarvelCheckpoint& c) {
                       // Two rules are broken here, and the expected text names the rows, so that
                       // check must come before the one for an empty model list.
                       c.cluster_centers = Matrix<float>(3, 3);
                       c.models.clear();
                     },
                     "Cluster centers rows (3) does not match n_clusters (4)"},
        ValidateCase{"zero_cols",
                     [](SkarvelCheckpoint& c) { c.cluster_centers = Matrix<float>(4, 0); },
                     "feature_dim must be positive, got 0"},
        ValidateCase{"no_models", [](SkarvelCheckpoint& c) { c.models.clear(); },
                     "models array cannot be empty"},
        ValidateCase{"error_rate_count",
                     [](SkarvelCheckpoint& c) {
                       // The copy of model 0 becomes the third entry, and the message calls it
                       // "Model 2": indices in messages count from zero.
                       c.models.push_back(c.models[0]);
                       c.models[2].error_rates.resize(3);
                     },
                     "Model 2 error_rates size (3) does not match n_clusters (4)"},
        ValidateCase{
            "error_rate_bounds_pass",
            [](SkarvelCheckpoint& c) { c.models[0].error_rates = {0.0f, 1.0f, -0.0f, 0.5f}; },
            nullptr},
        ValidateCase{"error_rate_above_one",
                     [](SkarvelCheckpoint& c) { c.models[1].error_rates[2] = 1.0000001f; },
                     "Model 1 error_rate[2] (1.0000001) must be in range [0.0, 1.0]"},
        ValidateCase{"error_rate_negative",
                     [](SkarvelCheckpoint& c) { c.models[0].error_rates[1] = -0.1f; },
                     "Model 0 error_rate[1] (-0.1) must be in range [0.0, 1.0]"},
        ValidateCase{"error_rate_nan",
                     [](SkarvelCheckpoint& c) { c.models[0].error_rates[0] = kNaN; },
                     "Model 0 error_rate[0] (nan) must be in range [0.0, 1.0]"},
        ValidateCase{"costs_negzero_and_nan_pass",
                     [](SkarvelCheckpoint& c) {
                       // Neither value is less than zero: -0.0 equals 0, and comparisons with NaN
                       // are false. A NaN error rate is refused, however, so the two checks cannot
                       // be written the same way.
                       c.models[0].cost_per_1m_input_tokens = -0.0f;
                       c.models[0].cost_per_1m_output_tokens = kNaN;
                     },
                     nullptr},
        ValidateCase{"input_cost_negative",
                     [](SkarvelCheckpoint& c) { c.models[0].cost_per_1m_input_tokens = -1.0f; },
                     "Model 0 cost_per_1m_input_tokens (-1) must be non-negative"},
        ValidateCase{"output_cost_before_next_model",
                     [](SkarvelCheckpoint& c) {
                       // Model 0 has a bad price and model 1 too few rates. Reporting the price
                       // means model 0 is finished before model 1 is looked at.
                       c.models[0].cost_per_1m_output_tokens = -2.5f;
                       c.models[1].error_rates.resize(1);
                     },
                     "Model 0 cost_per_1m_output_tokens (-2.5) must be non-negative"}),
    [](const auto& test) { return std::string(test.param.label); });

TEST(Message, NumbersPrintShortest) {
  // The text is the shortest that reads back as the same float; widened to double, 0.1f would show
  // extra digits such as 0.10000000149.
  EXPECT_EQ(to_text(0.1f), "0.1");
  EXPECT_EQ(to_text(1.5f), "1.5");
  EXPECT_EQ(to_text(-2.0f), "-2");
  EXPECT_EQ(to_text(1e-05f), "1e-05");
  EXPECT_EQ(to_text(1e20f), "1e+20");
  EXPECT_EQ(to_text(std::numeric_limits<float>::infinity()), "inf");
  EXPECT_EQ(to_text(-std::numeric_limits<float>::infinity()), "-inf");
  EXPECT_EQ(to_text(kNaN), "nan");
  // The sign of a NaN is dropped, whereas infinity keeps its sign.
  EXPECT_EQ(to_text(-kNaN), "nan");
  // Placeholders are filled from left to right. The second argument is 2^64 - 1, which would print
  // as -1 if it passed through a signed type.
  EXPECT_EQ(format_message("a {} b {} c {}", -3, std::uint64_t(18446744073709551615ull), "x"),
            "a -3 b 18446744073709551615 c x");
  EXPECT_EQ(format_message("no placeholders"), "no placeholders");
}

}  // namespace
}  // namespace skarvel
