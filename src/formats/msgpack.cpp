// MessagePack checkpoints: one map of seven entries, floats as float 32, the centres
// as {"rows", "cols", "data"} with "data" one bin block of little-endian elements.
//
// The reader checks structure only (it does not run validate()); its errors are the
// library's decoding errors, "bad cast" for a value of the wrong type, "invalid
// map<K, T> key" for a missing required key, and our own messages for the centres.
#include <cstdint>
#include <cstring>
#include <map>
#include <msgpack.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/centers.hpp"
#include "formats/file_io.hpp"
#include "formats/huge_pages.hpp"
#include "model/checkpoint.hpp"
#include "model/defaults.hpp"
#include "model/message.hpp"

// The element block is the host's own float/double bytes, copied in and out without
// swapping; that is the little-endian layout only on a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the centre block is copied as is and must be little-endian");

namespace skarvel {
namespace {

using msgpack::object;

// msgpack-cxx reports a failed conversion as msgpack::type_error, whose what() is the
// standard library's "std::bad_cast". Ours says "bad cast" and is still a
// msgpack::type_error (so a std::bad_cast, not a logic or runtime error).
class BadCast : public msgpack::type_error {
 public:
  const char* what() const noexcept override { return "bad cast"; }
};

// Strings and bins keep pointing into the caller's bytes instead of being copied
// into the decoder's zone: the tree lives only while those bytes do, and the centre
// block is then copied exactly once, straight into the matrix.
bool refer_to_input(msgpack::type::object_type, std::size_t, void*) { return true; }

// Finds out which error an unbounded decoder would give for input that declares more
// than it holds, by walking it without building anything.
// The parser calls a visitor's handlers by name, not through virtual functions: hiding
// the base's handlers is how a visitor replaces them.
// NOLINTBEGIN(bugprone-derived-method-shadowing-base-method)
struct ErrorFinder : msgpack::null_visitor {
  void parse_error(std::size_t, std::size_t) { throw msgpack::parse_error("parse error"); }
  void insufficient_bytes(std::size_t, std::size_t) {
    throw msgpack::insufficient_bytes("insufficient bytes");
  }
};
// NOLINTEND(bugprone-derived-method-shadowing-base-method)

msgpack::object_handle decode(std::string_view data) {
  // The decoder reserves room for a container's elements when it meets its header, so
  // a few hostile bytes declaring 4 billion elements would cost gigabytes before the
  // input runs out. No container can hold more elements than bytes remain (a map
  // needs two per entry), and no nesting is deeper than the input is long, so these
  // limits refuse no complete value and bound every reservation by the input size.
  const std::size_t n = data.size();
  const msgpack::unpack_limit limit(/*array=*/n, /*map=*/n / 2, /*str=*/n, /*bin=*/n,
                                    /*ext=*/n, /*depth=*/n);
  try {
    return msgpack::unpack(data.data(), n, refer_to_input, nullptr, limit);
  } catch (const msgpack::size_overflow&) {
    // Exceeding a limit proves the input is cut short; report it as the library would
    // once it reached the end (or an invalid byte on the way).
    ErrorFinder finder;
    std::size_t offset = 0;
    msgpack::parse(data.data(), n, offset, finder);
    throw msgpack::insufficient_bytes("insufficient bytes");
  }
}

// A MessagePack map seen as a string-keyed map: every key must be str or bin (even
// of entries nobody reads), and of duplicated keys the later entry wins.
class Fields {
 public:
  explicit Fields(const object& o) {
    if (o.type != msgpack::type::MAP) throw BadCast();
    for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
      const msgpack::object_kv& kv = o.via.map.ptr[i];
      std::string_view key;
      if (kv.key.type == msgpack::type::STR) {
        key = std::string_view(kv.key.via.str.ptr, kv.key.via.str.size);
      } else if (kv.key.type == msgpack::type::BIN) {
        key = std::string_view(kv.key.via.bin.ptr, kv.key.via.bin.size);
      } else {
        throw BadCast();
      }
      entries_[key] = &kv.val;
    }
  }

  const object* find(std::string_view key) const {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  }

  // The message of a failed lookup in a string-keyed map (msgpack-cxx's conversion to
  // std::map); callers match on it, so it does not name the key.
  const object& at(std::string_view key) const {
    const object* value = find(key);
    if (value == nullptr) throw std::out_of_range("invalid map<K, T> key");
    return *value;
  }

  template <typename T>
  T get(std::string_view key) const {
    return at(key).as<T>();
  }

  template <typename T>
  T get_or(std::string_view key, T fallback) const {
    const object* value = find(key);
    return value == nullptr ? std::move(fallback) : value->as<T>();
  }

 private:
  std::map<std::string_view, const object*> entries_;
};

template <typename T>
ClusterCenters read_center_block(const object& data, std::int32_t rows, std::int32_t cols) {
  // What the sizing constructor Matrix<T>(rows, cols) makes (the size was checked
  // before), with the storage advised onto huge pages before it is first touched.
  Matrix<T> m;
  m.rows = static_cast<std::uint64_t>(rows);
  m.cols = static_cast<std::uint64_t>(cols);
  const auto count = static_cast<std::size_t>(m.rows * m.cols);
  m.data.reserve(count);
  formats::prefer_huge_pages(m.data.data(), count * sizeof(T));
  m.data.resize(count);
  std::memcpy(m.data.data(), data.via.bin.ptr, data.via.bin.size);
  return ClusterCenters(std::move(m));
}

ClusterCenters read_centers(const Fields& top, std::int32_t n_clusters, const std::string& dtype) {
  const object* found = top.find("cluster_centers");
  if (found == nullptr) throw std::invalid_argument("Missing required field: cluster_centers");
  const Fields centers(*found);
  const object* rows_value = centers.find("rows");
  const object* cols_value = centers.find("cols");
  const object* data = centers.find("data");
  if (rows_value == nullptr || cols_value == nullptr || data == nullptr) {
    throw std::invalid_argument("cluster_centers must contain rows, cols, and data fields");
  }
  const auto rows = rows_value->as<std::int32_t>();
  const auto cols = cols_value->as<std::int32_t>();
  if (rows < 1 || cols < 1) {
    throw std::invalid_argument(format_message(
        "cluster_centers dimensions must be positive: rows={}, cols={}", rows, cols));
  }
  if (rows != n_clusters) {
    throw std::invalid_argument(format_message(
        "cluster_centers rows ({}) does not match n_clusters ({})", rows, n_clusters));
  }
  if (data->type != msgpack::type::BIN) {
    throw std::invalid_argument("cluster_centers data must be BIN type");
  }
  const bool wide = dtype == "float64";
  const std::uint64_t width = wide ? sizeof(double) : sizeof(float);
  const std::uint64_t count = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
  if (count > UINT64_MAX / width) {
    throw std::invalid_argument(
        format_message("cluster_centers dimensions too large: {}x{} would overflow", rows, cols));
  }
  const std::uint64_t expected = count * width;
  if (data->via.bin.size != expected) {
    throw std::invalid_argument(
        format_message("cluster_centers data size mismatch: expected {} bytes, got {}", expected,
                       static_cast<std::uint64_t>(data->via.bin.size)));
  }
  return wide ? read_center_block<double>(*data, rows, cols)
              : read_center_block<float>(*data, rows, cols);
}

SkarvelCheckpoint read_checkpoint(const object& root) {
  const Fields top(root);
  SkarvelCheckpoint cp;
  cp.version = top.get_or<std::string>("version", defaults::kVersion);

  const Fields embedding(top.at("embedding"));
  cp.embedding.model = embedding.get<std::string>("model");
  cp.embedding.dtype = embedding.get_or<std::string>("dtype", defaults::kDtype);
  cp.embedding.trust_remote_code =
      embedding.get_or("trust_remote_code", defaults::kTrustRemoteCode);

  const Fields clustering(top.at("clustering"));
  cp.clustering.n_clusters = clustering.get<std::int32_t>("n_clusters");
  cp.clustering.random_state = clustering.get_or("random_state", defaults::kRandomState);
  cp.clustering.max_iter = clustering.get_or("max_iter", defaults::kMaxIter);
  cp.clustering.n_init = clustering.get_or("n_init", defaults::kNInit);
  cp.clustering.algorithm = clustering.get_or<std::string>("algorithm", defaults::kAlgorithm);
  cp.clustering.normalization =
      clustering.get_or<std::string>("normalization", defaults::kNormalization);

  const Fields routing(top.at("routing"));
  cp.routing.cost_bias_min = routing.get_or("cost_bias_min", defaults::kCostBiasMin);
  cp.routing.cost_bias_max = routing.get_or("cost_bias_max", defaults::kCostBiasMax);

  const object& models = top.at("models");
  if (models.type != msgpack::type::ARRAY) throw BadCast();
  cp.models.reserve(models.via.array.size);
  for (std::uint32_t i = 0; i < models.via.array.size; ++i) {
    const Fields m(models.via.array.ptr[i]);
    ModelFeatures model;
    model.model_id = m.get<std::string>("model_id");
    model.cost_per_1m_input_tokens = m.get<float>("cost_per_1m_input_tokens");
    model.cost_per_1m_output_tokens = m.get<float>("cost_per_1m_output_tokens");
    model.error_rates = m.get<std::vector<float>>("error_rates");
    cp.models.push_back(std::move(model));
  }

  if (const object* found = top.find("metrics")) {
    const Fields metrics(*found);
    if (const object* v = metrics.find("n_samples")) cp.metrics.n_samples = v->as<std::int32_t>();
    if (const object* v = metrics.find("cluster_sizes")) {
      cp.metrics.cluster_sizes = v->as<std::vector<std::int32_t>>();
    }
    if (const object* v = metrics.find("silhouette_score"))
      cp.metrics.silhouette_score = v->as<float>();
    if (const object* v = metrics.find("inertia")) cp.metrics.inertia = v->as<float>();
  }

  cp.cluster_centers = read_centers(top, cp.clustering.n_clusters, cp.embedding.dtype);
  return cp;
}

using Packer = msgpack::packer<msgpack::sbuffer>;

void pack_key(Packer& pk, std::string_view key) {
  pk.pack_str(static_cast<std::uint32_t>(key.size()));
  pk.pack_str_body(key.data(), static_cast<std::uint32_t>(key.size()));
}

template <typename T>
void pack_centers(Packer& pk, const Matrix<T>& m) {
  pk.pack_map(3);
  pack_key(pk, "rows");
  pk.pack_int32(static_cast<std::int32_t>(m.rows));
  pack_key(pk, "cols");
  pk.pack_int32(static_cast<std::int32_t>(m.cols));
  pack_key(pk, "data");
  // rows * cols * sizeof(T) > UINT32_MAX, without forming a product that could wrap.
  const std::uint64_t max_elements = UINT32_MAX / sizeof(T);
  if (m.cols != 0 && m.rows > max_elements / m.cols) {
    throw std::overflow_error("Matrix data size exceeds uint32_t max for msgpack");
  }
  formats::check_element_count(m);
  const auto bytes = static_cast<std::uint32_t>(m.data.size() * sizeof(T));
  pk.pack_bin(bytes);
  pk.pack_bin_body(reinterpret_cast<const char*>(m.data.data()), bytes);
}

}  // namespace

SkarvelCheckpoint SkarvelCheckpoint::from_msgpack_bytes(std::string_view data) {
  const msgpack::object_handle decoded = decode(data);
  try {
    return read_checkpoint(decoded.get());
  } catch (const BadCast&) {
    throw;
  } catch (const msgpack::type_error&) {
    throw BadCast();
  }
}

SkarvelCheckpoint SkarvelCheckpoint::from_msgpack_file(const std::string& path) {
  return from_msgpack_bytes(formats::read_whole_file(path, "Failed to open msgpack file: {}",
                                                     "Failed to read msgpack file: {}"));
}

std::string SkarvelCheckpoint::to_msgpack_bytes() const {
  // Starts with room for 8192 bytes and doubles whenever an append does not fit.
  msgpack::sbuffer buffer(8192);
  Packer pk(buffer);
  // Integers go out in their shortest form (pack_int32), floats always as float 32,
  // texts through pack(std::string), which refuses lengths above 4294967295 with
  // "container size overflow", as pack(std::vector) does for counts.
  pk.pack_map(7);
  pack_key(pk, "version");
  pk.pack(version);

  pack_key(pk, "embedding");
  pk.pack_map(3);
  pack_key(pk, "model");
  pk.pack(embedding.model);
  pack_key(pk, "dtype");
  pk.pack(embedding.dtype);
  pack_key(pk, "trust_remote_code");
  pk.pack(embedding.trust_remote_code);

  pack_key(pk, "clustering");
  pk.pack_map(6);
  pack_key(pk, "n_clusters");
  pk.pack_int32(clustering.n_clusters);
  pack_key(pk, "random_state");
  pk.pack_int32(clustering.random_state);
  pack_key(pk, "max_iter");
  pk.pack_int32(clustering.max_iter);
  pack_key(pk, "n_init");
  pk.pack_int32(clustering.n_init);
  pack_key(pk, "algorithm");
  pk.pack(clustering.algorithm);
  pack_key(pk, "normalization");
  pk.pack(clustering.normalization);

  pack_key(pk, "routing");
  pk.pack_map(2);
  pack_key(pk, "cost_bias_min");
  pk.pack_float(routing.cost_bias_min);
  pack_key(pk, "cost_bias_max");
  pk.pack_float(routing.cost_bias_max);

  pack_key(pk, "models");
  pk.pack_array(msgpack::checked_get_container_size(models.size()));
  for (const ModelFeatures& m : models) {
    pk.pack_map(4);
    pack_key(pk, "model_id");
    pk.pack(m.model_id);
    pack_key(pk, "cost_per_1m_input_tokens");
    pk.pack_float(m.cost_per_1m_input_tokens);
    pack_key(pk, "cost_per_1m_output_tokens");
    pk.pack_float(m.cost_per_1m_output_tokens);
    pack_key(pk, "error_rates");
    pk.pack(m.error_rates);
  }

  pack_key(pk, "cluster_centers");
  visit_centers(cluster_centers, [&](const auto& m) { pack_centers(pk, m); });

  pack_key(pk, "metrics");
  const std::uint32_t present = (metrics.n_samples ? 1u : 0u) + (metrics.cluster_sizes ? 1u : 0u) +
                                (metrics.silhouette_score ? 1u : 0u) + (metrics.inertia ? 1u : 0u);
  pk.pack_map(present);
  if (metrics.n_samples) {
    pack_key(pk, "n_samples");
    pk.pack_int32(*metrics.n_samples);
  }
  if (metrics.cluster_sizes) {
    pack_key(pk, "cluster_sizes");
    pk.pack(*metrics.cluster_sizes);
  }
  if (metrics.silhouette_score) {
    pack_key(pk, "silhouette_score");
    pk.pack_float(*metrics.silhouette_score);
  }
  if (metrics.inertia) {
    pack_key(pk, "inertia");
    pk.pack_float(*metrics.inertia);
  }
  return std::string(buffer.data(), buffer.size());
}

void SkarvelCheckpoint::to_msgpack_file(const std::string& path) const {
  const std::string bytes = to_msgpack_bytes();
  formats::replace_file(path, bytes, "Failed to open msgpack file for writing: {}",
                        "Failed to write msgpack file: {}");
}

}  // namespace skarvel
