// SkarvelCheckpoint as a read-only Python class, and load_checkpoint.
//
// A checkpoint object owns its record; nothing here changes it after loading. The
// record-valued properties hand out objects that point into the record and keep the
// checkpoint alive instead of copying settings or models on every read.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "bindings/bindings.hpp"
#include "model/checkpoint.hpp"

namespace nb = nanobind;

namespace skarvel::bindings {
namespace {

// A new, writable, C-ordered NumPy array holding a copy of the centres, float32 or
// float64 after the matrix the checkpoint holds; shape (rows, cols).
nb::object centers_to_numpy(const SkarvelCheckpoint& checkpoint) {
  return visit_centers(checkpoint.cluster_centers, [](const auto& matrix) -> nb::object {
    using T = typename std::decay_t<decltype(matrix.data)>::value_type;
    const std::size_t shape[2] = {static_cast<std::size_t>(matrix.rows),
                                  static_cast<std::size_t>(matrix.cols)};
    // A view without an owner: rv_policy::copy makes NumPy copy it before we return,
    // so the array never refers to the checkpoint's storage.
    nb::ndarray<nb::numpy, const T, nb::ndim<2>, nb::c_contig> view(matrix.data.data(), 2, shape,
                                                                    nb::handle());
    return nb::cast(view, nb::rv_policy::copy);
  });
}

// Models are handed out one object per record, each pointing into the checkpoint and
// keeping it alive, in a list that is new on every read.
nb::typed<nb::list, ModelFeatures> models_list(nb::pointer_and_handle<SkarvelCheckpoint> self) {
  nb::typed<nb::list, ModelFeatures> out;
  for (const ModelFeatures& model : self.p->models) {
    out.append(nb::cast(&model, nb::rv_policy::reference_internal, self.h));
  }
  return out;
}

// The file name alone decides the format: the byte-exact, case-sensitive endings
// ".msgpack" and ".bin" mean MessagePack, everything else (".json", ".MSGPACK", no
// extension at all) is read as JSON and fails there if it is not JSON.
bool has_msgpack_suffix(std::string_view path) {
  auto ends_with = [path](std::string_view suffix) {
    return path.size() >= suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return ends_with(".msgpack") || ends_with(".bin");
}

}  // namespace

void register_checkpoint(nb::module_& m) {
  using C = SkarvelCheckpoint;
  constexpr auto ref = nb::rv_policy::reference_internal;

  name_properties(
      nb::class_<C>(m, "SkarvelCheckpoint",
                    "Serialized Skarvel model checkpoint containing cluster centers and model "
                    "metadata")
          .def_static("from_json_file", &C::from_json_file, nb::arg("path"),
                      "Load checkpoint from JSON file\n\n"
                      "Args:\n"
                      "    path: Path to JSON file\n\n"
                      "Returns:\n"
                      "    SkarvelCheckpoint instance")
          .def_static(
              "from_json_string",
              [](const std::string& json_str) { return C::from_json_string(json_str); },
              nb::arg("json_str"), "Load checkpoint from JSON string")
          .def_static("from_msgpack_file", &C::from_msgpack_file, nb::arg("path"),
                      "Load checkpoint from MessagePack file")
          .def_static(
              "from_msgpack_bytes",
              // bytes are immutable and the caller holds them for the whole call, so the
              // reader can parse their buffer in place.
              [](const nb::bytes& data) {
                return C::from_msgpack_bytes(std::string_view(data.c_str(), data.size()));
              },
              nb::arg("data"), "Load checkpoint from MessagePack bytes")
          .def("to_json_string", &C::to_json_string, "Serialize checkpoint to JSON string")
          .def("to_json_file", &C::to_json_file, nb::arg("path"), "Write checkpoint to JSON file")
          .def(
              "to_msgpack_bytes",
              [](const C& c) {
                const std::string data = c.to_msgpack_bytes();
                return nb::bytes(data.data(), data.size());
              },
              "Serialize checkpoint to MessagePack bytes")
          .def("to_msgpack_file", &C::to_msgpack_file, nb::arg("path"),
               "Write checkpoint to MessagePack file")
          .def("validate", &C::validate, "Validate checkpoint data integrity")
          .def_ro("version", &C::version, "Checkpoint format version")
          .def_prop_ro("cluster_centers", &centers_to_numpy, "Cluster centers as numpy array")
          .def_prop_ro("models", &models_list, "List of model configurations")
          .def_ro("embedding", &C::embedding, ref, "Embedding configuration")
          .def_ro("clustering", &C::clustering, ref, "Clustering configuration")
          .def_ro("routing", &C::routing, ref, "Routing configuration")
          .def_ro("metrics", &C::metrics, ref, "Training metrics (optional fields)")
          .def_prop_ro("n_clusters", &C::n_clusters, "Number of clusters (computed)")
          .def_prop_ro("feature_dim", &C::feature_dim, "Feature dimensionality (computed)")
          .def_prop_ro("dtype", &C::dtype, "Data type ('float32' or 'float64')")
          .def_prop_ro("embedding_model", &C::embedding_model, "Embedding model ID")
          .def_prop_ro("random_state", &C::random_state, "Random state")
          .def_prop_ro("allow_trust_remote_code", &C::allow_trust_remote_code,
                       "Trust remote code flag")
          .def_prop_ro("silhouette_score", &C::silhouette_score,
                       "Silhouette score (-1.0 if not available)"));
}

void register_loader(nb::module_& m) {
  m.def(
      "load_checkpoint",
      [](const std::string& path) {
        return has_msgpack_suffix(path) ? SkarvelCheckpoint::from_msgpack_file(path)
                                        : SkarvelCheckpoint::from_json_file(path);
      },
      nb::arg("path"),
      "Load checkpoint from file (auto-detects format)\n\n"
      "Args:\n"
      "    path: Path to checkpoint file (.json or .msgpack)\n\n"
      "Returns:\n"
      "    SkarvelCheckpoint instance");
}

}  // namespace skarvel::bindings
