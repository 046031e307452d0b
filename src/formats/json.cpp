// JSON checkpoints: reading (strict parse, defaults, shape checks, validate) and
// writing (sorted keys, two-space indentation, floats as their double widening).
//
// The JSON library's own exceptions leave the reader unchanged: callers and tests
// rely on their "[json.exception.<class>.<id>] ..." texts, so every lookup and
// conversion below is chosen for the error it raises, and the order of the steps
// decides which problem of a faulty document is reported.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "formats/centers.hpp"
#include "formats/file_io.hpp"
#include "model/checkpoint.hpp"
#include "model/defaults.hpp"
#include "model/message.hpp"

namespace skarvel {
namespace {

using nlohmann::json;

// The library's own wording for a value of the wrong kind, for the places where we
// test the kind ourselves instead of letting a conversion do it.
[[noreturn]] void throw_not_array(const json& value) {
  throw json::type_error::create(
      302, std::string("type must be array, but is ") + value.type_name(), &value);
}

// The library's int32 conversion (integers keep their low 32 bits, booleans give 1
// and 0, fractions truncate toward zero), except that a floating-point value whose
// truncation does not fit is refused: the library's plain cast would be undefined
// behaviour there and give an arbitrary count.
std::int32_t to_int32(const json& value, const char* name) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!(number > -2147483649.0 && number < 2147483648.0)) {
      throw std::invalid_argument(format_message("{} is outside the 32-bit integer range", name));
    }
  }
  return value.get<std::int32_t>();
}

// `object` is known to be an object here (a required key was read from it before).
std::int32_t optional_int32(const json& object, const char* key, std::int32_t fallback) {
  const auto it = object.find(key);
  return it == object.end() ? fallback : to_int32(*it, key);
}

std::vector<std::int32_t> to_int32_list(const json& value, const char* name) {
  if (!value.is_array()) throw_not_array(value);
  std::vector<std::int32_t> out;
  out.reserve(value.size());
  for (const auto& element : value) out.push_back(to_int32(element, name));
  return out;
}

EmbeddingConfig read_embedding(const json& root) {
  const json& e = root.at("embedding");
  EmbeddingConfig out;
  out.model = e.at("model").get<std::string>();
  out.dtype = e.value("dtype", std::string(defaults::kDtype));
  out.trust_remote_code = e.value("trust_remote_code", defaults::kTrustRemoteCode);
  return out;
}

ClusteringConfig read_clustering(const json& root) {
  const json& c = root.at("clustering");
  ClusteringConfig out;
  out.n_clusters = to_int32(c.at("n_clusters"), "n_clusters");
  out.random_state = optional_int32(c, "random_state", defaults::kRandomState);
  out.max_iter = optional_int32(c, "max_iter", defaults::kMaxIter);
  out.n_init = optional_int32(c, "n_init", defaults::kNInit);
  out.algorithm = c.value("algorithm", std::string(defaults::kAlgorithm));
  out.normalization = c.value("normalization", std::string(defaults::kNormalization));
  return out;
}

RoutingConfig read_routing(const json& root) {
  const json& r = root.at("routing");
  // Only value() reads from "routing", so one that is not an object reports error 306.
  RoutingConfig out;
  out.cost_bias_min = r.value("cost_bias_min", defaults::kCostBiasMin);
  out.cost_bias_max = r.value("cost_bias_max", defaults::kCostBiasMax);
  return out;
}

std::vector<ModelFeatures> read_models(const json& root) {
  const json& list = root.at("models");
  if (!list.is_array()) throw_not_array(list);
  std::vector<ModelFeatures> out;
  out.reserve(list.size());
  for (const json& m : list) {
    ModelFeatures model;
    model.model_id = m.at("model_id").get<std::string>();
    model.cost_per_1m_input_tokens = m.at("cost_per_1m_input_tokens").get<float>();
    model.cost_per_1m_output_tokens = m.at("cost_per_1m_output_tokens").get<float>();
    model.error_rates = m.at("error_rates").get<std::vector<float>>();
    out.push_back(std::move(model));
  }
  return out;
}

// Metrics are optional as a whole and one by one; a null value counts as absent and
// a "metrics" that is not an object carries none.
TrainingMetrics read_metrics(const json& root) {
  TrainingMetrics out;
  const auto group = root.find("metrics");
  if (group == root.end() || !group->is_object()) return out;
  const auto present = [&](const char* key) -> const json* {
    const auto it = group->find(key);
    return it == group->end() || it->is_null() ? nullptr : &*it;
  };
  if (const json* v = present("n_samples")) out.n_samples = to_int32(*v, "n_samples");
  if (const json* v = present("cluster_sizes"))
    out.cluster_sizes = to_int32_list(*v, "cluster_sizes");
  if (const json* v = present("silhouette_score")) out.silhouette_score = v->get<float>();
  if (const json* v = present("inertia")) out.inertia = v->get<float>();
  return out;
}

template <typename T>
Matrix<T> read_center_values(const json& rows, std::uint64_t n, std::uint64_t cols) {
  Matrix<T> m(n, cols);
  std::size_t k = 0;
  for (const json& row : rows) {
    // get<double>() refuses booleans while get<float>() takes them as 1 and 0; that
    // difference between the two precisions is intended and kept.
    for (const json& element : row) m.data[k++] = element.get<T>();
  }
  return m;
}

// Every row's shape is checked before any element is converted, so a malformed late
// row is reported ahead of a bad value in an early one.
ClusterCenters read_centers(const json& root, std::int32_t n_clusters, const std::string& dtype) {
  const auto found = root.find("cluster_centers");
  if (found == root.end()) throw std::invalid_argument("Missing required field: cluster_centers");
  const json& rows = *found;
  if (!rows.is_array() || rows.empty()) {
    throw std::invalid_argument("cluster_centers must be a non-empty array");
  }
  if (n_clusters < 1) {
    throw std::invalid_argument(format_message("n_clusters must be positive, got {}", n_clusters));
  }
  const auto n = static_cast<std::uint64_t>(n_clusters);
  if (rows.size() != n) {
    throw std::invalid_argument(format_message("cluster_centers has {} rows but n_clusters is {}",
                                               rows.size(), n_clusters));
  }
  const json& first = rows[0];
  if (!first.is_array() || first.empty()) {
    throw std::invalid_argument("cluster_centers[0] must be a non-empty array");
  }
  const std::size_t cols = first.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json& row = rows[i];
    if (!row.is_array()) {
      throw std::invalid_argument(format_message("cluster_centers[{}] is not an array", i));
    }
    if (row.size() != cols) {
      throw std::invalid_argument(format_message(
          "cluster_centers[{}] has {} columns but expected {}", i, row.size(), cols));
    }
  }
  if (dtype == "float64") return read_center_values<double>(rows, n, cols);
  return read_center_values<float>(rows, n, cols);
}

json write_metrics(const TrainingMetrics& metrics) {
  json out = json::object();
  if (metrics.cluster_sizes) out["cluster_sizes"] = *metrics.cluster_sizes;
  if (metrics.inertia) out["inertia"] = static_cast<double>(*metrics.inertia);
  if (metrics.n_samples) out["n_samples"] = *metrics.n_samples;
  if (metrics.silhouette_score)
    out["silhouette_score"] = static_cast<double>(*metrics.silhouette_score);
  // No metric at all is written as null, not as an empty object.
  return out.empty() ? json(nullptr) : out;
}

json write_centers(const ClusterCenters& centers) {
  return visit_centers(centers, [](const auto& m) {
    formats::check_element_count(m);
    json rows = json::array();
    for (std::uint64_t i = 0; i < m.rows; ++i) {
      json row = json::array();
      for (std::uint64_t j = 0; j < m.cols; ++j) {
        // Floats are widened, so 0.1f prints as 0.10000000149011612 and reads back exact.
        row.push_back(static_cast<double>(m.data[i * m.cols + j]));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

// Parses the whole text strictly: no comments, nothing but white space after the
// value; a UTF-8 byte-order mark at the very start is skipped by the parser itself.
//
// The library's lexer takes a NUL byte for the end of the input (for C strings), so
// on its own it would accept a document followed by a NUL and any junk. When the text
// parses and holds a NUL, that NUL is therefore the first byte after the document and
// its white space, and it fails as any other trailing byte does: the library reports
// the error itself for the same text with the NUL replaced by another control byte
// (U+0001, which cannot occur before it in a text that parsed), and only that byte's
// name in the message is put back.
json parse_whole(std::string_view text) {
  json root = json::parse(text.data(), text.data() + text.size());
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return root;

  std::string probe(text.substr(0, nul));
  probe += '\x01';
  try {
    [[maybe_unused]] const json probed = json::parse(probe);
  } catch (const json::parse_error& e) {
    // what() is "[json.exception.parse_error.101] parse error at line L, column C: "
    // followed by the message that create() takes.
    std::string message(e.what());
    message.erase(0, message.find(": ") + 2);
    const std::size_t byte_name = message.rfind("<U+0001>");
    if (byte_name != std::string::npos) message.replace(byte_name, 8, "<U+0000>");
    // Position of the NUL as the lexer counts it: lines by '\n', columns by bytes.
    const std::size_t line_start = text.rfind('\n', nul);
    nlohmann::detail::position_t position;
    position.chars_read_total = nul + 1;
    position.chars_read_current_line =
        line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    position.lines_read = static_cast<std::size_t>(
        std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n'));
    throw json::parse_error::create(e.id, position, message, nullptr);
  }
  // Not reached: a control byte after a complete document never parses.
  throw std::logic_error("trailing NUL byte was not refused");
}

}  // namespace

SkarvelCheckpoint SkarvelCheckpoint::from_json_string(std::string_view json_str) {
  const json root = parse_whole(json_str);

  SkarvelCheckpoint cp;
  // value() first: it is what reports a root that is not an object (error 306).
  cp.version = root.value("version", std::string(defaults::kVersion));
  cp.embedding = read_embedding(root);
  cp.clustering = read_clustering(root);
  cp.routing = read_routing(root);
  cp.models = read_models(root);
  cp.metrics = read_metrics(root);
  cp.cluster_centers = read_centers(root, cp.clustering.n_clusters, cp.embedding.dtype);
  cp.validate();
  return cp;
}

SkarvelCheckpoint SkarvelCheckpoint::from_json_file(const std::string& path) {
  return from_json_string(formats::read_whole_file(path, "Failed to open checkpoint file: {}",
                                                   "Failed to read checkpoint file: {}"));
}

std::string SkarvelCheckpoint::to_json_string() const {
  // The default object type keeps keys sorted by their bytes, which fixes the order
  // of every object below whatever the order of building.
  json doc;
  doc["cluster_centers"] = write_centers(cluster_centers);
  doc["clustering"] = {
      {"algorithm", clustering.algorithm},         {"max_iter", clustering.max_iter},
      {"n_clusters", clustering.n_clusters},       {"n_init", clustering.n_init},
      {"normalization", clustering.normalization}, {"random_state", clustering.random_state}};
  doc["embedding"] = {{"dtype", embedding.dtype},
                      {"model", embedding.model},
                      {"trust_remote_code", embedding.trust_remote_code}};
  doc["metrics"] = write_metrics(metrics);
  json models_out = json::array();
  for (const ModelFeatures& m : models) {
    json rates = json::array();
    for (float r : m.error_rates) rates.push_back(static_cast<double>(r));
    models_out.push_back(
        {{"cost_per_1m_input_tokens", static_cast<double>(m.cost_per_1m_input_tokens)},
         {"cost_per_1m_output_tokens", static_cast<double>(m.cost_per_1m_output_tokens)},
         {"error_rates", std::move(rates)},
         {"model_id", m.model_id}});
  }
  doc["models"] = std::move(models_out);
  doc["routing"] = {{"cost_bias_max", static_cast<double>(routing.cost_bias_max)},
                    {"cost_bias_min", static_cast<double>(routing.cost_bias_min)}};
  doc["version"] = version;
  // Raw UTF-8 out, invalid UTF-8 refused (error 316); NaN and infinities print as null.
  return doc.dump(2, ' ', false, json::error_handler_t::strict);
}

void SkarvelCheckpoint::to_json_file(const std::string& path) const {
  const std::string text = to_json_string();
  formats::replace_file(path, text, "Failed to open checkpoint file for writing: {}",
                        "Failed to write checkpoint file: {}");
}

}  // namespace skarvel
