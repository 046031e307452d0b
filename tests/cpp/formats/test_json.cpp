// JSON checkpoints: reading order and messages, defaults, conversions, and the exact
// text the writer produces.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "samples.hpp"

namespace skarvel {
namespace {

using namespace skarvel::testing;

// A valid two-cluster document that the tables below edit by plain text replacement.
const std::string kBase = R"({"version": "2.0", "embedding": {"model": "m", "dtype": "float32"}, )"
                          R"("clustering": {"n_clusters": 2}, "routing": {}, )"
                          R"("models": [{"model_id": "a", "cost_per_1m_input_tokens": 1.5, )"
                          R"("cost_per_1m_output_tokens": 2, "error_rates": [0.25, 0.5]}], )"
                          R"("cluster_centers": [[1, 2], [3, 4]]})";

using Edits = std::vector<std::pair<std::string, std::string>>;

// Applies the edits in order, each to the text the earlier ones left. A target that is not found
// records a non-fatal failure and is skipped, so the test goes on with the remaining edits but is
// still marked failed.
std::string edited(const Edits& edits) {
  std::string doc = kBase;
  for (const auto& [from, to] : edits) {
    // Takes the first occurrence only, so a target must be long enough to pick out its place. In
    // "models_object" the target "]}], " first matches at the end of the models list, where the
    // replacement closes an object instead of an array.
    const auto at = doc.find(from);
    if (at == std::string::npos) {
      ADD_FAILURE() << "edit target not in document: " << from;
      continue;
    }
    // A target equal to kBase matches at 0 and covers the whole text, which is how the table rows
    // for an empty input or a different root swap out the entire document.
    doc.replace(at, from.size(), to);
  }
  return doc;
}

// Guards the tables below: if the unedited document did not load, their rows would fail, or pass,
// for reasons unrelated to their edits. The output cost is written as the integer 2, so this also
// covers reading an integer into a float field.
TEST(JsonRead, BaseDocumentIsValid) {
  const SkarvelCheckpoint cp = SkarvelCheckpoint::from_json_string(kBase);
  EXPECT_EQ(cp.n_clusters(), 2);
  EXPECT_EQ(cp.models[0].cost_per_1m_output_tokens, 2.0f);
}

// One row of the failure table. Rows with Kind::kLibrary expect an exception from nlohmann::json,
// and rows with Kind::kInvalidArgument expect one from the checkpoint's own checks.
struct ReadFailure {
  const char* label;
  // Some rows need two edits, either to plant two faults and see which is reported, or to get past
  // an earlier check and reach the one under test.
  Edits edits;
  Kind kind;
  const char* message;  // exact, or the start of it for parse errors
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// ReadFailure. Without it a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const ReadFailure& c, std::ostream* os) { *os << c.label; }

class JsonReadFailure : public ::testing::TestWithParam<ReadFailure> {};

// Loads the edited document, takes the message of the exception of the expected kind, and compares
// it with the row. Order is pinned by rows with two faults: with both "routing" and "models" gone,
// the message must name 'routing'.
TEST_P(JsonReadFailure, ReportsFirstProblemInReadingOrder) {
  const ReadFailure& c = GetParam();
  const std::string doc = edited(c.edits);
  const std::string text = failure_of([&] { SkarvelCheckpoint::from_json_string(doc); }, c.kind);
  // rfind with position 0 can match only at the start, so this is a prefix test. Parse error rows
  // may give just the beginning, because the library goes on with the position and the text it
  // read; other messages must match to the last character.
  if (std::string(c.message).rfind("[json.exception.parse_error", 0) == 0) {
    EXPECT_TRUE(starts_with(text, c.message));
  } else {
    EXPECT_EQ(text, c.message);
  }
}

// Row order follows reading order. In "shape_before_values" row 0 holds a string and row 1 is
// short, and the column count is reported, so shapes are checked before values are converted.
// "row_not_array" raises n_clusters to 3 so that its three rows pass the row count first. Rows
// that replace the "version" member with "metrics" rely on version being optional. 3e9 is refused
// because it exceeds 2147483647. Labels become test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReadFailure,
    ::testing::Values(
        // Parsing and the root.
        ReadFailure{"empty_text",
                    {{kBase, ""}},
                    Kind::kLibrary,
                    "[json.exception.parse_error.101] parse error at line 1, column 1: attempting "
                    "to parse an empty input; check that your input string or stream contains the "
                    "expected JSON"},
        ReadFailure{"text_after_value",
                    {{"[[1, 2], [3, 4]]}", "[[1, 2], [3, 4]]} x"}},
                    Kind::kLibrary,
                    "[json.exception.parse_error.101]"},
        ReadFailure{"second_value",
                    {{"[[1, 2], [3, 4]]}", "[[1, 2], [3, 4]]} {}"}},
                    Kind::kLibrary,
                    "[json.exception.parse_error.101]"},
        ReadFailure{"comment",
                    {{"{\"version\"", "/* c */ {\"version\""}},
                    Kind::kLibrary,
                    "[json.exception.parse_error.101]"},
        ReadFailure{"root_array",
                    {{kBase, "[1]"}},
                    Kind::kLibrary,
                    "[json.exception.type_error.306] cannot use value() with array"},
        ReadFailure{"root_string",
                    {{kBase, "\"x\""}},
                    Kind::kLibrary,
                    "[json.exception.type_error.306] cannot use value() with string"},
        // Required keys and group kinds, in reading order.
        ReadFailure{"no_embedding",
                    {{R"("embedding": {"model": "m", "dtype": "float32"}, )", ""}},
                    Kind::kLibrary,
                    "[json.exception.out_of_range.403] key 'embedding' not found"},
        ReadFailure{"embedding_number",
                    {{R"({"model": "m", "dtype": "float32"})", "5"}},
                    Kind::kLibrary,
                    "[json.exception.type_error.304] cannot use at() with number"},
        ReadFailure{"no_model",
                    {{R"("model": "m", )", ""}},
                    Kind::kLibrary,
                    "[json.exception.out_of_range.403] key 'model' not found"},
        ReadFailure{"no_routing_nor_models",
                    {{R"("routing": {}, )", ""}, {R"("models": [)", R"("other": [)"}},
                    Kind::kLibrary,
                    "[json.exception.out_of_range.403] key 'routing' not found"},
        ReadFailure{"routing_array",
                    {{R"("routing": {})", R"("routing": [])"}},
                    Kind::kLibrary,
                    "[json.exception.type_error.306] cannot use value() with array"},
        ReadFailure{"models_object",
                    {{R"("models": [)", R"("models": {"x": )"}, {"]}], ", "]}}, "}},
                    Kind::kLibrary,
                    "[json.exception.type_error.302] type must be array, but is object"},
        ReadFailure{"model_not_object",
                    {{R"([{"model_id")", R"(["x", {"model_id")"}},
                    Kind::kLibrary,
                    "[json.exception.type_error.304] cannot use at() with string"},
        ReadFailure{"no_error_rates",
                    {{R"(, "error_rates": [0.25, 0.5])", ""}},
                    Kind::kLibrary,
                    "[json.exception.out_of_range.403] key 'error_rates' not found"},
        ReadFailure{"no_centres_nor_models",
                    {{R"("models": [)", R"("other": [)"}, {"cluster_centers", "centres"}},
                    Kind::kLibrary,
                    "[json.exception.out_of_range.403] key 'models' not found"},
        // Value kinds.
        ReadFailure{"dtype_null",
                    {{R"("dtype": "float32")", R"("dtype": null)"}},
                    Kind::kLibrary,
                    "[json.exception.type_error.302] type must be string, but is null"},
        ReadFailure{"trust_remote_code_number",
                    {{R"("dtype")", R"("trust_remote_code": 1, "dtype")"}},
                    Kind::kLibrary,
                    "[json.exception.type_error.302] type must be boolean, but is number"},
        ReadFailure{"n_clusters_string",
                    {{R"("n_clusters": 2)", R"("n_clusters": "2")"}},
                    Kind::kLibrary,
                    "[json.exception.type_error.302] type must be number, but is string"},
        ReadFailure{"cost_null",
                    {{R"("cost_per_1m_input_tokens": 1.5)", R"("cost_per_1m_input_tokens": null)"}},
                    Kind::kLibrary,
                    "[json.exception.type_error.302] type must be number, but is null"},
        ReadFailure{"error_rates_string",
                    {{"[0.25, 0.5]", "\"0.25\""}},
                    Kind::kLibrary,
                    "[json.exception.type_error.302] type must be array, but is string"},
        ReadFailure{"error_rate_object",
                    {{"[0.25, 0.5]", "[0.25, {}]"}},
                    Kind::kLibrary,
                    "[json.exception.type_error.302] type must be number, but is object"},
        ReadFailure{"cluster_sizes_number",
                    {{R"("version": "2.0")", R"("metrics": {"cluster_sizes": 5})"}},
                    Kind::kLibrary,
                    "[json.exception.type_error.302] type must be array, but is number"},
        // Centre shape, our own checks.
        ReadFailure{"no_centres",
                    {{R"(, "cluster_centers": [[1, 2], [3, 4]])", ""}},
                    Kind::kInvalidArgument,
                    "Missing required field: cluster_centers"},
        ReadFailure{"centres_empty",
                    {{"[[1, 2], [3, 4]]", "[]"}},
                    Kind::kInvalidArgument,
                    "cluster_centers must be a non-empty array"},
        ReadFailure{"centres_object",
                    {{"[[1, 2], [3, 4]]", "{}"}},
                    Kind::kInvalidArgument,
                    "cluster_centers must be a non-empty array"},
        ReadFailure{"n_clusters_zero",
                    {{R"("n_clusters": 2)", R"("n_clusters": 0)"}},
                    Kind::kInvalidArgument,
                    "n_clusters must be positive, got 0"},
        ReadFailure{"n_clusters_negative",
                    {{R"("n_clusters": 2)", R"("n_clusters": -3)"}},
                    Kind::kInvalidArgument,
                    "n_clusters must be positive, got -3"},
        ReadFailure{"row_count",
                    {{R"("n_clusters": 2)", R"("n_clusters": 3)"}},
                    Kind::kInvalidArgument,
                    "cluster_centers has 2 rows but n_clusters is 3"},
        ReadFailure{"first_row_empty",
                    {{"[[1, 2], [3, 4]]", "[[], [3, 4]]"}},
                    Kind::kInvalidArgument,
                    "cluster_centers[0] must be a non-empty array"},
        ReadFailure{"first_row_number",
                    {{"[[1, 2], [3, 4]]", "[1, [3, 4]]"}},
                    Kind::kInvalidArgument,
                    "cluster_centers[0] must be a non-empty array"},
        ReadFailure{"row_length",
                    {{"[[1, 2], [3, 4]]", "[[1, 2], [3, 4, 5]]"}},
                    Kind::kInvalidArgument,
                    "cluster_centers[1] has 3 columns but expected 2"},
        ReadFailure{"row_not_array",
                    {{R"("n_clusters": 2)", R"("n_clusters": 3)"},
                     {"[[1, 2], [3, 4]]", "[[1, 2], [3, 4], 5]"}},
                    Kind::kInvalidArgument,
                    "cluster_centers[2] is not an array"},
        ReadFailure{"shape_before_values",
                    {{"[[1, 2], [3, 4]]", R"([["x", 2], [3]])"}},
                    Kind::kInvalidArgument,
                    "cluster_centers[1] has 1 columns but expected 2"},
        // Centre values.
        ReadFailure{"centre_string",
                    {{"[[1, 2], [3, 4]]", R"([[1, 2], [3, "4"]])"}},
                    Kind::kLibrary,
                    "[json.exception.type_error.302] type must be number, but is string"},
        ReadFailure{"centre_boolean_float64",
                    {{R"("dtype": "float32")", R"("dtype": "float64")"},
                     {"[[1, 2], [3, 4]]", "[[1, 2], [true, 4]]"}},
                    Kind::kLibrary,
                    "[json.exception.type_error.302] type must be number, but is boolean"},
        // validate() runs last.
        ReadFailure{"unknown_dtype",
                    {{R"("dtype": "float32")", R"("dtype": "float16")"}},
                    Kind::kInvalidArgument,
                    "dtype must be 'float32' or 'float64', got 'float16'"},
        ReadFailure{
            "no_models",
            {{R"([{"model_id": "a", "cost_per_1m_input_tokens": 1.5, "cost_per_1m_output_tokens": 2, "error_rates": [0.25, 0.5]}])",
              "[]"}},
            Kind::kInvalidArgument,
            "models array cannot be empty"},
        ReadFailure{"error_rate_count",
                    {{"[0.25, 0.5]", "[0.25]"}},
                    Kind::kInvalidArgument,
                    "Model 0 error_rates size (1) does not match n_clusters (2)"},
        // A float count that no int32 holds is refused instead of cast arbitrarily.
        ReadFailure{"n_clusters_beyond_int32",
                    {{R"("n_clusters": 2)", R"("n_clusters": 3e9)"}},
                    Kind::kInvalidArgument,
                    "n_clusters is outside the 32-bit integer range"},
        ReadFailure{"cluster_size_beyond_int32",
                    {{R"("version": "2.0")", R"("metrics": {"cluster_sizes": [1, -1e10]})"}},
                    Kind::kInvalidArgument,
                    "cluster_sizes is outside the 32-bit integer range"}),
    [](const auto& test) { return std::string(test.param.label); });

// One row of the acceptance table: the edits to make and the checks to run on the checkpoint they
// produce.
struct Accepted {
  const char* label;
  Edits edits;
  // The rows pass generic lambdas; storing them in this type fixes their parameter to const
  // SkarvelCheckpoint&, so one struct can hold them all.
  std::function<void(const SkarvelCheckpoint&)> check;
};

void PrintTo(const Accepted& c, std::ostream* os) { *os << c.label; }

class JsonReadAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(JsonReadAccepts, Reads) {
  const std::string doc = edited(GetParam().edits);
  // Declared outside the assertion because ASSERT_NO_THROW runs its statement in an inner scope.
  // If loading throws, the test returns there, and the row's check does not run on this
  // default-constructed value.
  SkarvelCheckpoint cp;
  ASSERT_NO_THROW(cp = SkarvelCheckpoint::from_json_string(doc)) << doc;
  GetParam().check(cp);
}

// Tests for presence, not for content: a cluster_sizes list that is present but empty would still
// count as a metric.
bool no_metrics(const SkarvelCheckpoint& cp) {
  const TrainingMetrics& m = cp.metrics;
  return !m.n_samples && !m.cluster_sizes && !m.silhouette_score && !m.inertia;
}

// These rows pin how lenient reading is. An integer literal keeps its low 32 bits, so 4294967297,
// which is 2^32 + 1, becomes 1, while the floating-point literal 3e9 in the failure table is
// refused. 1e39 is above the largest float, about 3.4e38, and becomes infinity. A "metrics" value
// that is null or a number counts as no metrics, whereas an array for "routing" is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReadAccepts,
    ::testing::Values(
        Accepted{"byte_order_mark",
                 {{"{\"version\"", "\xEF\xBB\xBF{\"version\""}},
                 [](const auto& cp) { EXPECT_EQ(cp.version, "2.0"); }},
        Accepted{"trailing_white_space",
                 {{"[[1, 2], [3, 4]]}", "[[1, 2], [3, 4]]}\n\t\r "}},
                 [](const auto& cp) { EXPECT_EQ(cp.n_clusters(), 2); }},
        Accepted{"fraction_truncates",
                 {{R"("n_clusters": 2)", R"("n_clusters": 2.9, "random_state": -2.9)"}},
                 [](const auto& cp) {
                   // Conversion truncates toward zero, so 2.9 gives 2, which still matches the two
                   // centre rows, and -2.9 gives -2 where rounding down would give -3.
                   EXPECT_EQ(cp.clustering.n_clusters, 2);
                   EXPECT_EQ(cp.clustering.random_state, -2);
                 }},
        Accepted{"boolean_count",
                 {{R"("n_clusters": 2)", R"("n_clusters": 2, "max_iter": true, "n_init": false)"}},
                 [](const auto& cp) {
                   // Booleans are taken as 1 and 0 in integer fields. The reverse does not hold:
                   // the failure table shows the number 1 refused for the boolean
                   // trust_remote_code.
                   EXPECT_EQ(cp.clustering.max_iter, 1);
                   EXPECT_EQ(cp.clustering.n_init, 0);
                 }},
        Accepted{"integer_keeps_low_32_bits",
                 {{R"("n_clusters": 2)", R"("n_clusters": 2, "n_init": 4294967297)"}},
                 [](const auto& cp) { EXPECT_EQ(cp.clustering.n_init, 1); }},
        Accepted{"boolean_float_values",
                 {{"[0.25, 0.5]", "[true, false]"}, {"[[1, 2], [3, 4]]", "[[true, 2], [3, 4]]"}},
                 [](const auto& cp) {
                   // The library converts booleans to float but not to double, its native
                   // floating-point type. That is why a true in float32 centres reads as 1 here,
                   // while "centre_boolean_float64" above expects an error for the same value.
                   EXPECT_EQ(cp.models[0].error_rates, (std::vector<float>{1.0f, 0.0f}));
                   EXPECT_EQ(std::get<Matrix<float>>(cp.cluster_centers).data[0], 1.0f);
                 }},
        Accepted{
            "huge_cost_is_infinite",
            {{R"("cost_per_1m_input_tokens": 1.5)", R"("cost_per_1m_input_tokens": 1e39)"}},
            [](const auto& cp) { EXPECT_TRUE(std::isinf(cp.models[0].cost_per_1m_input_tokens)); }},
        Accepted{"float64_centres",
                 {{R"("dtype": "float32")", R"("dtype": "float64")"}, {"[[1, 2]", "[[0.1, 2]"}},
                 [](const auto& cp) {
                   // The exact comparison shows that the value never passed through a float, which
                   // would have turned 0.1 into 0.10000000149011612. std::get also throws if the
                   // dtype did not select the double matrix.
                   EXPECT_EQ(std::get<Matrix<double>>(cp.cluster_centers).data[0], 0.1);
                 }},
        Accepted{"metrics_null",
                 {{R"("version": "2.0")", R"("metrics": null)"}},
                 [](const auto& cp) { EXPECT_TRUE(no_metrics(cp)); }},
        Accepted{"metrics_number",
                 {{R"("version": "2.0")", R"("metrics": 5)"}},
                 [](const auto& cp) { EXPECT_TRUE(no_metrics(cp)); }},
        Accepted{"metric_null",
                 {{R"("version": "2.0")", R"("metrics": {"n_samples": null})"}},
                 [](const auto& cp) { EXPECT_TRUE(no_metrics(cp)); }},
        Accepted{
            "some_metrics",
            {{R"("version": "2.0")", R"("metrics": {"inertia": 2.5, "cluster_sizes": [3, 4]})"}},
            [](const auto& cp) {
              // Metrics are independent of one another: the two that are given are set, and
              // n_samples stays absent instead of becoming 0. 2.5 has an exact float value, so
              // comparing with equality is sound.
              EXPECT_EQ(cp.metrics.inertia, 2.5f);
              EXPECT_EQ(cp.metrics.cluster_sizes, (std::vector<std::int32_t>{3, 4}));
              EXPECT_FALSE(cp.metrics.n_samples);
            }},
        Accepted{"unknown_keys_ignored",
                 {{R"("version": "2.0")", R"("extra_top": [1], "version": "2.0")"},
                  {R"("model_id": "a")", R"("model_id": "a", "extra_model": {})"}},
                 [](const auto& cp) {
                   // Both added keys start with "extra", one at the top level and one inside a
                   // model, so a single search shows that neither is carried into the written
                   // text.
                   const std::string text = cp.to_json_string();
                   EXPECT_EQ(text.find("extra"), std::string::npos) << text;
                 }}),
    [](const auto& test) { return std::string(test.param.label); });

// Leaves out the optional keys and compares the complete output, so a change to a default, to the
// indentation or to the key order shows up here.
TEST(JsonWrite, DocumentWithOnlyRequiredKeysComesBackWithDefaults) {
  const SkarvelCheckpoint cp = SkarvelCheckpoint::from_json_string(
      R"({"embedding": {"model": "m"}, "clustering": {"n_clusters": 1}, "routing": {},
          "models": [{"model_id": "a", "cost_per_1m_input_tokens": 3,
                      "cost_per_1m_output_tokens": 0.1, "error_rates": [0.25]}],
          "cluster_centers": [[0.5, -2]]})");
  EXPECT_EQ(cp.version, "2.0");
  // With no dtype in the document the default "float32" applies, and that decides which matrix
  // type the variant holds.
  EXPECT_TRUE(std::holds_alternative<Matrix<float>>(cp.cluster_centers));
  EXPECT_TRUE(no_metrics(cp));
  // Keys come out in alphabetical order because nlohmann::json keeps objects in a sorted map.
  // Floats are widened to double before printing, so the cost 0.1 appears as 0.10000000149011612,
  // and the integer 3 comes back as 3.0. Absent metrics are written as null, which the reader
  // accepts, and there is no newline at the end.
  EXPECT_EQ(cp.to_json_string(),
            "{\n"
            "  \"cluster_centers\": [\n"
            "    [\n"
            "      0.5,\n"
            "      -2.0\n"
            "    ]\n"
            "  ],\n"
            "  \"clustering\": {\n"
            "    \"algorithm\": \"lloyd\",\n"
            "    \"max_iter\": 300,\n"
            "    \"n_clusters\": 1,\n"
            "    \"n_init\": 10,\n"
            "    \"normalization\": \"l2\",\n"
            "    \"random_state\": 42\n"
            "  },\n"
            "  \"embedding\": {\n"
            "    \"dtype\": \"float32\",\n"
            "    \"model\": \"m\",\n"
            "    \"trust_remote_code\": false\n"
            "  },\n"
            "  \"metrics\": null,\n"
            "  \"models\": [\n"
            "    {\n"
            "      \"cost_per_1m_input_tokens\": 3.0,\n"
            "      \"cost_per_1m_output_tokens\": 0.10000000149011612,\n"
            "      \"error_rates\": [\n"
            "        0.25\n"
            "      ],\n"
            "      \"model_id\": \"a\"\n"
            "    }\n"
            "  ],\n"
            "  \"routing\": {\n"
            "    \"cost_bias_max\": 1.0,\n"
            "    \"cost_bias_min\": 0.0\n"
            "  },\n"
            "  \"version\": \"2.0\"\n"
            "}");
}

TEST(JsonWrite, MetricsInKeyOrderAndRawUtf8) {
  // The arguments select float32 centres and filled-in metrics, in the same order as in the round
  // trip test below.
  const std::string text = rich_checkpoint(false, true).to_json_string();
  // The long decimals are float values widened to double: 45678.8984375 is the float nearest to
  // 45678.9, since floats of that size are 1/256 apart. Counts are integers and carry no ".0".
  EXPECT_TRUE(contains(text,
                       "  \"metrics\": {\n"
                       "    \"cluster_sizes\": [\n"
                       "      600,\n"
                       "      400\n"
                       "    ],\n"
                       "    \"inertia\": 45678.8984375,\n"
                       "    \"n_samples\": 1000,\n"
                       "    \"silhouette_score\": 0.12300000339746475\n"
                       "  },\n"));
  EXPECT_TRUE(contains(text, "\"model\": \"acme/emb-\xc3\xa9t\xc3\xa9\""));
  // The raw literal shows the JSON text itself: the quotes and the backslash in the id are
  // escaped, while the slash is left alone.
  EXPECT_TRUE(contains(text, R"("model_id": "openai/gpt \"x\"\\y")"));
}

// One value and the text expected for it. The value is held as a double and narrowed to float in
// the test when the row is about a cost.
struct Printed {
  double value;
  bool as_float;  // a float field (a cost) rather than a float64 centre
  const char* text;
};

class JsonNumberText : public ::testing::TestWithParam<Printed> {};

// Writes the value into either a float or a double field and looks for it together with its
// surroundings. The trailing comma and newline make the number match in full, so "2.0" could not
// be satisfied by the start of a longer number.
TEST_P(JsonNumberText, ShortestRoundTripDigits) {
  const Printed& p = GetParam();
  // The argument asks for float64 centres; with float32 ones the std::get of the double matrix
  // below would throw.
  SkarvelCheckpoint cp = minimal_checkpoint(true);
  if (p.as_float) {
    cp.models[0].cost_per_1m_input_tokens = static_cast<float>(p.value);
    EXPECT_TRUE(contains(cp.to_json_string(),
                         std::string("\"cost_per_1m_input_tokens\": ") + p.text + ",\n"));
  } else {
    std::get<Matrix<double>>(cp.cluster_centers).data[0] = p.value;
    // Four spaces before the bracket place it at the start of a row of cluster_centers, so the
    // match is the first element of a row and not an entry of error_rates, whose bracket follows
    // its key.
    EXPECT_TRUE(contains(cp.to_json_string(), std::string("    [\n      ") + p.text + ",\n"));
  }
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 0.1 is listed for both field types because the result differs: a float prints the digits of its
// widened value, a double prints 0.1. The other pairs mark where notation changes: 1e14 is written
// out but 1e15 uses an exponent, and likewise 0.0001 against 1e-05. Negative zero keeps its sign,
// and the non-finite values become null because JSON has no literal for them.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonNumberText,
    ::testing::Values(Printed{0.1, true, "0.10000000149011612"}, Printed{3.0, true, "3.0"},
                      Printed{-0.0, true, "-0.0"}, Printed{kNan, true, "null"},
                      Printed{kInf, true, "null"}, Printed{-kInf, true, "null"},
                      Printed{0.1, false, "0.1"}, Printed{2.0, false, "2.0"},
                      Printed{1e14, false, "100000000000000.0"}, Printed{1e15, false, "1e+15"},
                      Printed{0.0001, false, "0.0001"}, Printed{0.00001, false, "1e-05"},
                      Printed{1.5e300, false, "1.5e+300"}, Printed{kNan, false, "null"}),
    [](const auto& test) {
      // The prefix is needed for unique test names, since 0.1 and NaN each occur once as a cost
      // and once as a centre.
      return (test.param.as_float ? "cost_" : "centre_") +
             test_support::number_name(test.param.value);
    });

// Writing succeeds here, but the text cannot be loaded again: NaN is written as null, and a cost
// must be a number. Code that saves a checkpoint therefore gets no error at the time of saving.
TEST(JsonWrite, NonFiniteCostDoesNotReadBack) {
  SkarvelCheckpoint cp = minimal_checkpoint();
  cp.models[0].cost_per_1m_output_tokens = std::nanf("");
  const std::string text = cp.to_json_string();
  EXPECT_EQ(failure_of([&] { SkarvelCheckpoint::from_json_string(text); }, Kind::kLibrary),
            "[json.exception.type_error.302] type must be number, but is null");
}

TEST(JsonWrite, InvalidUtf8IsRefused) {
  SkarvelCheckpoint cp = minimal_checkpoint();
  // The byte FF cannot occur in UTF-8. The three letters take indices 0 to 2, hence the index 3 in
  // the message. Setting the field raises nothing; the error comes when the text is produced.
  cp.models[0].model_id = "bad\xff";
  EXPECT_EQ(failure_of([&] { (void)cp.to_json_string(); }, Kind::kLibrary),
            "[json.exception.type_error.316] invalid UTF-8 byte at index 3: 0xFF");
}

struct RoundTrip {
  bool float64;
  bool metrics;
};

class JsonRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Checks the round trip twice: the loaded checkpoint is compared with the original, and writing it
// again must give the same text byte for byte, so repeated loading and saving does not drift.
TEST_P(JsonRoundTrip, RestoresEveryFieldExactly) {
  const SkarvelCheckpoint cp = rich_checkpoint(GetParam().float64, GetParam().metrics);
  const std::string text = cp.to_json_string();
  const SkarvelCheckpoint back = SkarvelCheckpoint::from_json_string(text);
  expect_same(cp, back);
  EXPECT_EQ(back.to_json_string(), text);
}

// Covers the four combinations of centre type and metrics, because each setting changes what is
// written and how it is read back.
INSTANTIATE_TEST_SUITE_P(Cases, JsonRoundTrip,
                         ::testing::Values(RoundTrip{false, false}, RoundTrip{false, true},
                                           RoundTrip{true, false}, RoundTrip{true, true}),
                         RoundTripName());

TEST(JsonWrite, HandBuiltInconsistentMatrixIsRefused) {
  SkarvelCheckpoint cp = minimal_checkpoint();
  // The writer compares rows times columns, here 4, with the number of elements held, here 2.
  // Without that check, walking the claimed shape would run past the end of the data.
  std::get<Matrix<float>>(cp.cluster_centers).rows = 2;  // 2x2 claimed, 2 elements held
  EXPECT_EQ(failure_of([&] { (void)cp.to_json_string(); }, Kind::kInvalidArgument),
            "cluster_centers holds 2 elements but is 2x2");
}

// A NUL byte does not end the text: after a complete document it is trailing text like
// any other, reported by the library's parse error 101 exactly as a control byte in
// its place would be, naming U+0000. Before the end of the document it is the error
// the library reports there.
struct NulCase {
  const char* label;
  std::string before;  // the text up to the NUL
  std::string after;   // the text after it
};

void PrintTo(const NulCase& c, std::ostream* os) { *os << c.label; }

class JsonNul : public ::testing::TestWithParam<NulCase> {};

// The library's lexer takes a NUL between tokens as the end of input, so by itself it would accept
// a complete document followed by a NUL and anything else. The expected message is obtained by
// parsing the same text with byte 01 in the NUL's place and then changing the character's name.
TEST_P(JsonNul, AfterTheDocumentIsTrailingText) {
  const NulCase& c = GetParam();
  // Built with a count and a character because a "\0" literal, read as a C string, would add
  // nothing.
  const std::string with_nul = c.before + std::string(1, '\0') + c.after;
  std::string expected = failure_of(
      [&] { SkarvelCheckpoint::from_json_string(c.before + "\x01" + c.after); }, Kind::kLibrary);
  const auto name = expected.rfind("<U+0001>");
  // Must stop the test here: replace would throw std::out_of_range if given npos as its position.
  ASSERT_NE(name, std::string::npos) << expected;
  // Both names are 8 characters long, and the search ran from the end, so the last mention in the
  // message is the one changed.
  expected.replace(name, 8, "<U+0000>");
  ASSERT_EQ(expected.rfind("[json.exception.parse_error.101] parse error at line ", 0), 0u);
  EXPECT_EQ(failure_of([&] { SkarvelCheckpoint::from_json_string(with_nul); }, Kind::kLibrary),
            expected);
  // Loads the text again to reach the exception object, since failure_of hands back just the
  // message. The catch clause also requires that the library's own exception type comes through
  // unchanged.
  try {
    SkarvelCheckpoint::from_json_string(with_nul);
  } catch (const nlohmann::json::parse_error& e) {
    EXPECT_EQ(e.id, 101);
    // The library counts bytes from 1, so a NUL after n bytes is byte n + 1: "[1, 2]\n" has 7
    // bytes and the error is at 8. The three bytes of a byte order mark are included in the count.
    EXPECT_EQ(e.byte, c.before.size() + 1);
  }
}

// "nothing_after" shows that a lone NUL at the very end is an error too. In "scalar_document" the
// root is an array, which would fail with type error 306 once fields were read, so the expected
// parse error proves that trailing text is checked before that.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonNul,
    ::testing::Values(NulCase{"junk", kBase, "garbage"}, NulCase{"nothing_after", kBase, ""},
                      NulCase{"a_second_document", kBase, kBase},
                      NulCase{"after_white_space", kBase + " \n\t\r\n ", "x"},
                      NulCase{"after_byte_order_mark", "\xEF\xBB\xBF" + kBase, "x"},
                      NulCase{"scalar_document", "[1, 2]\n", "]"}),
    [](const auto& test) { return std::string(test.param.label); });

// A plain TEST, so it does not use the JsonNul fixture; the parameterised tests run under the name
// Cases/JsonNul.
TEST(JsonNul, InsideTheDocumentKeepsTheLibrarysError) {
  // Index 20 lies just after the opening quote of the key "embedding", so the NUL falls inside a
  // string, where the library reports an unescaped control character.
  const std::string in_string = kBase.substr(0, 20) + std::string(1, '\0') + kBase.substr(20);
  EXPECT_NE(failure_of([&] { SkarvelCheckpoint::from_json_string(in_string); }, Kind::kLibrary)
                .find("control character U+0000 (NUL) must be escaped"),
            std::string::npos);
  // Here the NUL follows the opening brace, between tokens, and the lexer treats it as the end of
  // input, so the object is reported as cut short.
  const std::string between = kBase.substr(0, 1) + std::string(1, '\0') + kBase.substr(1);
  EXPECT_NE(failure_of([&] { SkarvelCheckpoint::from_json_string(between); }, Kind::kLibrary)
                .find("unexpected end of input"),
            std::string::npos);
}

}  // namespace
}  // namespace skarvel
