// The checkpoint comparator of the tests and fuzz targets: one change to any field is
// reported under that field's name, and floating-point values compare by their bits.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "common/checkpoint_compare.hpp"
#include "model/checkpoint.hpp"

namespace skarvel {
namespace {

using test_support::checkpoint_difference;
using test_support::same_bits;
using test_support::same_bits_or_both_nan;

// Edits one place in a copy of a filled-in checkpoint and checks that the comparator's text starts
// with that place. The edits form a table of name, callable and expected prefix, which a
// parameterised test runs row by row. sample() builds a fresh value per call, so an edit cannot
// reach the side it is compared with. Several expected prefixes quote its values before the "vs",
// so changing one here means changing those rows. The last test calls the bit comparison helpers
// directly.
SkarvelCheckpoint sample() {
  SkarvelCheckpoint cp;
  cp.version = "2.0";
  cp.embedding = {"m", "float32", false};
  cp.clustering = {2, 42, 300, 10, "lloyd", "l2"};
  cp.routing = {0.0f, 1.0f};
  cp.models.push_back({"a", {0.25f, 0.5f}, 1.5f, 2.0f});
  cp.metrics.n_samples = 10;
  cp.metrics.cluster_sizes = std::vector<std::int32_t>{6, 4};
  cp.metrics.silhouette_score = 0.5f;
  cp.metrics.inertia = 2.0f;
  Matrix<float> m(2, 1);
  // Two values for a 2 by 1 matrix, so the data still matches rows * cols; the positive zero is
  // what centre_sign_of_zero flips.
  m.data = {0.0f, -2.0f};
  cp.cluster_centers = m;
  return cp;
}

// The name becomes the gtest suffix, so it must be unique in the table and made of letters, digits
// and underscores.
struct Change {
  const char* name;
  std::function<void(SkarvelCheckpoint&)> apply;
  const char* reported;  // the start of the difference's text
};

class CheckpointDifference : public ::testing::TestWithParam<Change> {};

TEST_P(CheckpointDifference, NamesTheChangedField) {
  SkarvelCheckpoint changed = sample();
  GetParam().apply(changed);
  const std::string text = checkpoint_difference(sample(), changed);
  // rfind() with position 0 can match at index 0 alone, so this is a starts-with test: a field
  // name found later in the text fails.
  EXPECT_EQ(text.rfind(GetParam().reported, 0), 0u) << text;
  // Must hold for the silhouette_nan row as well, where comparing with == would call the NaN
  // different from itself.
  EXPECT_EQ(checkpoint_difference(changed, changed), "");
}

// The pointer goes stale once the matrix is replaced or its data reallocates, and std::get throws
// if the centres are held as doubles.
float* centre(SkarvelCheckpoint& cp) {
  return std::get<Matrix<float>>(cp.cluster_centers).data.data();
}

INSTANTIATE_TEST_SUITE_P(
    Fields, CheckpointDifference,
    ::testing::Values(
        Change{"version", [](auto& cp) { cp.version = "2.1"; }, "version: 2.0 vs 2.1"},
        Change{"centre_sign_of_zero", [](auto& cp) { centre(cp)[0] = -0.0f; },
               "cluster_centers.data[0]: 0 vs -0"},
        Change{"centre_precision",
               [](auto& cp) {
                 // The first value differs too (1 against 0), so the expected index() text also
                 // fixes the order: the held type is reported ahead of the contents.
                 Matrix<double> m(2, 1);
                 m.data = {1.0, -2.0};
                 cp.cluster_centers = m;
               },
               "cluster_centers.index(): 0 vs 1"},
        Change{"centre_shape", [](auto& cp) { std::get<0>(cp.cluster_centers).rows = 1; },
               "cluster_centers.rows: 2 vs 1"},
        Change{"model_count", [](auto& cp) { cp.models.push_back(cp.models[0]); },
               "models.size(): 1 vs 2"},
        Change{"model_id", [](auto& cp) { cp.models[0].model_id = "b"; },
               "models[0].model_id: a vs b"},
        Change{"error_rate", [](auto& cp) { cp.models[0].error_rates[1] = 0.75f; },
               "models[0].error_rates[1]: 0.5 vs 0.75"},
        Change{"error_rate_count", [](auto& cp) { cp.models[0].error_rates.pop_back(); },
               "models[0].error_rates.size(): 2 vs 1"},
        Change{"input_price", [](auto& cp) { cp.models[0].cost_per_1m_input_tokens = 1.0f; },
               "models[0].cost_per_1m_input_tokens"},
        Change{"output_price", [](auto& cp) { cp.models[0].cost_per_1m_output_tokens = 1.0f; },
               "models[0].cost_per_1m_output_tokens"},
        Change{"embedding_model", [](auto& cp) { cp.embedding.model = "n"; }, "embedding.model"},
        Change{"embedding_dtype", [](auto& cp) { cp.embedding.dtype = "float64"; },
               "embedding.dtype"},
        Change{"trust_remote_code", [](auto& cp) { cp.embedding.trust_remote_code = true; },
               "embedding.trust_remote_code"},
        Change{"n_clusters", [](auto& cp) { cp.clustering.n_clusters = 3; },
               "clustering.n_clusters"},
        Change{"random_state", [](auto& cp) { cp.clustering.random_state = 1; },
               "clustering.random_state"},
        Change{"max_iter", [](auto& cp) { cp.clustering.max_iter = 1; }, "clustering.max_iter"},
        Change{"n_init", [](auto& cp) { cp.clustering.n_init = 1; }, "clustering.n_init"},
        Change{"algorithm", [](auto& cp) { cp.clustering.algorithm = "elkan"; },
               "clustering.algorithm"},
        Change{"normalization", [](auto& cp) { cp.clustering.normalization = ""; },
               "clustering.normalization"},
        Change{"cost_bias_min", [](auto& cp) { cp.routing.cost_bias_min = -0.0f; },
               "routing.cost_bias_min: 0 vs -0"},
        Change{"cost_bias_max", [](auto& cp) { cp.routing.cost_bias_max = 2.0f; },
               "routing.cost_bias_max"},
        Change{"n_samples_absent", [](auto& cp) { cp.metrics.n_samples.reset(); },
               "metrics.n_samples.has_value(): 1 vs 0"},
        Change{"cluster_size", [](auto& cp) { (*cp.metrics.cluster_sizes)[1] = 5; },
               "metrics.cluster_sizes[1]: 4 vs 5"},
        Change{
            "silhouette_nan",
            [](auto& cp) { cp.metrics.silhouette_score = std::numeric_limits<float>::quiet_NaN(); },
            "metrics.silhouette_score"},
        Change{"inertia", [](auto& cp) { cp.metrics.inertia = 3.0f; }, "metrics.inertia"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(SameBits, NegativeZeroAndNanPayloadsDiffer) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The payload comes from the tag, so the bits differ from those of nan although both are NaN.
  const float other_nan = std::nanf("1");
  EXPECT_TRUE(same_bits(nan, nan));
  EXPECT_FALSE(same_bits(nan, other_nan));
  // These literals are doubles, while the calls above pass floats; 0.0 == -0.0 is true, but the
  // sign bits differ.
  EXPECT_FALSE(same_bits(0.0, -0.0));
  // The looser helper ignores the payload when both sides are NaN; a NaN against a number, or
  // zeros of opposite sign, still count as different.
  EXPECT_TRUE(same_bits_or_both_nan(nan, other_nan));
  EXPECT_FALSE(same_bits_or_both_nan(nan, 1.0f));
  EXPECT_FALSE(same_bits_or_both_nan(0.0f, -0.0f));
}

}  // namespace
}  // namespace skarvel
