// The checkpoint's sub-records and the two route results as read-only Python classes.
//
// None of these classes has a constructor that Python can call. Record instances come
// only from SkarvelCheckpoint's properties and point into the checkpoint that holds
// them (the property keeps the checkpoint alive); result instances come only from
// routing and own the result that was moved into them (which shares the engine's model
// ids, so it outlives the engine).
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstddef>
#include <string>
#include <utility>

#include "bindings/bindings.hpp"
#include "model/checkpoint.hpp"
#include "routing/engine.hpp"

namespace nb = nanobind;

namespace skarvel::bindings {
namespace {

// A new list on every access, filled straight from the shared ids (no intermediate
// vector of strings). An id that is not valid UTF-8 raises the interpreter's own
// UnicodeDecodeError, as every other read of such an id does.
template <typename T>
nb::typed<nb::list, nb::str> alternatives(const RouteResult<T>& r) {
  const std::size_t n = r.ranking.size();
  const std::size_t count = n > 0 ? n - 1 : 0;
  nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!out.is_valid()) throw nb::python_error();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& id = r.ranking.id(i + 1);
    PyObject* item = PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), nullptr);
    // The list's unfilled slots are NULL, which its deallocation skips.
    if (item == nullptr) throw nb::python_error();
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item);
  }
  return nb::typed<nb::list, nb::str>(std::move(out));
}

template <typename T>
void register_route_result(nb::module_& m, const char* name, const char* doc) {
  using R = RouteResult<T>;
  // The class name is part of the repr; only the model id and the cluster id follow it.
  const std::string prefix = std::string("<") + name + " model='";
  name_properties(
      nb::class_<R>(m, name, doc)
          .def_prop_ro(
              "selected_model", [](const R& r) -> const std::string& { return r.selected_model(); },
              "Selected model ID")
          .def_prop_ro("alternatives", &alternatives<T>, "List of alternative model IDs")
          .def_ro("cluster_id", &R::cluster_id, "Assigned cluster ID")
          .def_ro("cluster_distance", &R::cluster_distance, "Distance to cluster center")
          .def("__repr__", [prefix](const R& r) {
            return prefix + r.selected_model() + "' cluster=" + std::to_string(r.cluster_id) + ">";
          }));
}

}  // namespace

void register_records(nb::module_& m) {
  name_properties(
      nb::class_<TrainingMetrics>(m, "TrainingMetrics", "Training metrics (optional fields)")
          .def_ro("n_samples", &TrainingMetrics::n_samples,
                  "Number of training samples (None if not available)")
          .def_ro("cluster_sizes", &TrainingMetrics::cluster_sizes,
                  "Cluster sizes (None if not available)")
          .def_ro("silhouette_score", &TrainingMetrics::silhouette_score,
                  "Silhouette score (None if not available)")
          .def_ro("inertia", &TrainingMetrics::inertia, "Inertia (None if not available)"));

  name_properties(
      nb::class_<EmbeddingConfig>(m, "EmbeddingConfig", "Embedding configuration")
          .def_ro("model", &EmbeddingConfig::model, "Embedding model ID")
          .def_ro("dtype", &EmbeddingConfig::dtype, "Data type ('float32' or 'float64')")
          .def_ro("trust_remote_code", &EmbeddingConfig::trust_remote_code,
                  "Whether to trust remote code"));

  name_properties(
      nb::class_<ClusteringConfig>(m, "ClusteringConfig", "Clustering configuration parameters")
          .def_ro("n_clusters", &ClusteringConfig::n_clusters, "Number of clusters")
          .def_ro("random_state", &ClusteringConfig::random_state,
                  "Random state for reproducibility")
          .def_ro("max_iter", &ClusteringConfig::max_iter, "Maximum iterations")
          .def_ro("n_init", &ClusteringConfig::n_init, "Number of initializations")
          .def_ro("algorithm", &ClusteringConfig::algorithm, "Clustering algorithm")
          .def_ro("normalization", &ClusteringConfig::normalization, "Normalization strategy"));

  name_properties(nb::class_<RoutingConfig>(m, "RoutingConfig", "Routing configuration parameters")
                      .def_ro("cost_bias_min", &RoutingConfig::cost_bias_min, "Minimum cost bias")
                      .def_ro("cost_bias_max", &RoutingConfig::cost_bias_max, "Maximum cost bias"));

  name_properties(
      nb::class_<ModelFeatures>(m, "ModelFeatures", "Model configuration with error rates")
          .def_ro("model_id", &ModelFeatures::model_id, "Full model ID (e.g., 'openai/gpt-4')")
          .def_ro("error_rates", &ModelFeatures::error_rates, "Per-cluster error rates")
          .def_ro("cost_per_1m_input_tokens", &ModelFeatures::cost_per_1m_input_tokens,
                  "Cost per 1M input tokens")
          .def_ro("cost_per_1m_output_tokens", &ModelFeatures::cost_per_1m_output_tokens,
                  "Cost per 1M output tokens")
          .def("provider", &ModelFeatures::provider, "Extract provider from model_id")
          .def("model_name", &ModelFeatures::model_name, "Extract model name from model_id")
          .def("cost_per_1m_tokens", &ModelFeatures::cost_per_1m_tokens,
               "Average cost per 1M tokens"));

  register_route_result<float>(m, "RouteResult32", "Routing result for float32 precision");
  register_route_result<double>(m, "RouteResult64", "Routing result for float64 precision");
}

}  // namespace skarvel::bindings
