// Skarvel32 and Skarvel64: one binding, instantiated for float and double.
//
// route, route_batch and route_arrays are the hot path; their array arguments come in
// through arrays.hpp (read in place when they conform, converted otherwise).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings/arrays.hpp"
#include "bindings/bindings.hpp"
#include "model/checkpoint.hpp"
#include "model/message.hpp"
#include "routing/engine.hpp"

namespace nb = nanobind;

namespace skarvel::bindings {
namespace {

// Python names and docstrings of both precisions: one text each, where "{bits}" stands
// for 32 or 64 (float32, Skarvel64, RouteResult32, ...).
constexpr const char* kEngineName = "Skarvel{bits}";
constexpr const char* kEngineDoc =
    "High-performance routing engine with float{bits} precision\n\n"
    "This class provides intelligent model selection based on prompt clustering.\n"
    "Use Skarvel{bits}.from_checkpoint() to load a trained model.";
constexpr const char* kFromCheckpointDoc =
    "Load engine from checkpoint\n\n"
    "Args:\n"
    "    checkpoint: SkarvelCheckpoint instance with float{bits} dtype\n\n"
    "Returns:\n"
    "    Skarvel{bits} engine instance\n\n"
    "Raises:\n"
    "    ValueError: If checkpoint dtype doesn't match float{bits}";
constexpr const char* kRouteDoc =
    "Route an embedding to the best model\n\n"
    "Args:\n"
    "    embedding: 1D numpy array of float{bits}\n"
    "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest, with the default "
    "cost-bias range)\n"
    "    models: Optional list of model IDs to consider\n\n"
    "Returns:\n"
    "    RouteResult{bits} with selected model and alternatives";
constexpr const char* kRouteBatchDoc =
    "Batch route multiple embeddings\n\n"
    "Args:\n"
    "    embeddings: 2D numpy array of float{bits}, shape (n_samples, embedding_dim)\n"
    "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest, with the default "
    "cost-bias range)\n"
    "    models: Optional list of model IDs to consider\n\n"
    "Returns:\n"
    "    List of RouteResult{bits}";
constexpr const char* kRouteArraysDoc =
    "Batch route multiple embeddings into arrays\n\n"
    "Routes like route_batch (the same rows, options and errors: the first failing\n"
    "row raises) but answers with one array per field instead of one result per row.\n\n"
    "Args:\n"
    "    embeddings: 2D numpy array of float{bits}, shape (n_samples, embedding_dim)\n"
    "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest, with the default "
    "cost-bias range)\n"
    "    models: Optional list of model IDs to consider (None: all models)\n\n"
    "Returns:\n"
    "    Tuple (cluster_ids, distances, model_index) of new 1D numpy arrays of\n"
    "    length n_samples: int32 cluster IDs, float{bits} distances to the cluster\n"
    "    centers, and int32 indices of the selected models into\n"
    "    get_supported_models() (-1 where no model is a candidate)";

constexpr const char* kScoreArraysDoc =
    "Scores of every model at given clusters and cost biases\n\n"
    "The cost weights and scores that route ranks by (lower is better; equal scores\n"
    "go to the earlier model, NaN scores last), for pairs of a cluster id and a cost\n"
    "bias, computed by the same code. For searches over the cost bias that must agree\n"
    "with routing exactly, such as the exact cost-quality curve.\n\n"
    "Args:\n"
    "    cluster_ids: 1D array of cluster IDs (int32), each in [0, n_clusters)\n"
    "    cost_biases: 1D array of cost biases (float32), as many as cluster_ids\n\n"
    "Returns:\n"
    "    Tuple (cost_weights, scores) of new numpy arrays: float32 cost weights of\n"
    "    shape (n,) and float32 scores of shape (n, number of models), models in\n"
    "    get_supported_models() order";

// `text` with every "{bits}" replaced by T's width in bits. nanobind copies names and
// docstrings when it registers them, so the result need only outlive the registration.
template <typename T>
std::string for_precision(const char* text) {
  constexpr std::string_view kMarker = "{bits}";
  const std::string bits = std::to_string(sizeof(T) * 8);
  std::string out(text);
  for (std::size_t at = out.find(kMarker); at != std::string::npos;
       at = out.find(kMarker, at + bits.size())) {
    out.replace(at, kMarker.size(), bits);
  }
  return out;
}

using ModelIds = std::vector<std::string>;

// One column of route_arrays' answer as a NumPy array (writable: the element type is not
// const).
template <typename V>
using Column = nb::ndarray<nb::numpy, V, nb::ndim<1>, nb::c_contig>;

// Hands a column's storage over to a new NumPy array without copying it; the array's
// base (a capsule) frees it when the last view of it goes.
template <typename V>
Column<V> to_numpy(std::vector<V>&& values) {
  auto owned = std::make_unique<std::vector<V>>(std::move(values));
  nb::capsule owner(owned.get(), [](void* p) noexcept { delete static_cast<std::vector<V>*>(p); });
  std::vector<V>& column = *owned.release();  // the capsule owns it from here
  const std::size_t shape[1] = {column.size()};
  return Column<V>(column.data(), 1, shape, owner);
}

// The scores of score_arrays as a (pairs, models) NumPy array, storage handed over as
// to_numpy does.
using ScoreMatrix = nb::ndarray<nb::numpy, float, nb::ndim<2>, nb::c_contig>;

ScoreMatrix to_numpy(std::vector<float>&& values, std::size_t rows, std::size_t cols) {
  auto owned = std::make_unique<std::vector<float>>(std::move(values));
  nb::capsule owner(owned.get(),
                    [](void* p) noexcept { delete static_cast<std::vector<float>*>(p); });
  std::vector<float>& block = *owned.release();  // the capsule owns it from here
  const std::size_t shape[2] = {rows, cols};
  return ScoreMatrix(block.data(), 2, shape, owner);
}

template <typename V>
using InputColumn = nb::ndarray<const V, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

template <typename T>
void register_engine(nb::module_& m) {
  using E = Skarvel<T>;
  const std::string name = for_precision<T>(kEngineName);
  const std::string doc = for_precision<T>(kEngineDoc);
  const std::string from_checkpoint_doc = for_precision<T>(kFromCheckpointDoc);
  const std::string route_doc = for_precision<T>(kRouteDoc);
  const std::string route_batch_doc = for_precision<T>(kRouteBatchDoc);
  const std::string route_arrays_doc = for_precision<T>(kRouteArraysDoc);

  name_properties(
      nb::class_<E>(m, name.c_str(), doc.c_str())
          .def_static(
              "from_checkpoint",
              // By value: the engine takes a copy, so the Python checkpoint stays as it was
              // and the engine never refers back to it.
              [](SkarvelCheckpoint checkpoint) {
                Result<E> result = E::from_checkpoint(std::move(checkpoint));
                // A ValueError carrying exactly the error text. Thrown as invalid_argument so
                // that the module's translation also covers a dtype that is not UTF-8.
                if (!result.has_value()) throw std::invalid_argument(result.error());
                return std::move(result).value();
              },
              nb::arg("checkpoint"), from_checkpoint_doc.c_str())
          .def(
              "route",
              [](const E& engine, const Embedding<T>& embedding, float cost_bias,
                 const ModelIds& models) {
                // The engine checks the length.
                return engine.route(embedding.data(),
                                    static_cast<std::uint64_t>(embedding.shape(0)), cost_bias,
                                    models);
              },
              nb::arg("embedding"), nb::arg("cost_bias") = 0.5f, nb::arg("models") = ModelIds(),
              route_doc.c_str())
          .def(
              "route_batch",
              [](const E& engine, const Embeddings<T>& embeddings, float cost_bias,
                 const ModelIds& models) {
                // C order makes row i start i * cols elements after row 0.
                return engine.route_batch(
                    embeddings.data(), static_cast<std::uint64_t>(embeddings.shape(0)),
                    static_cast<std::uint64_t>(embeddings.shape(1)), cost_bias, models);
              },
              nb::arg("embeddings"), nb::arg("cost_bias") = 0.5f, nb::arg("models") = ModelIds(),
              route_batch_doc.c_str())
          .def(
              "route_arrays",
              [](const E& engine, const Embeddings<T>& embeddings, float cost_bias,
                 const std::optional<ModelIds>& models) {
                static const ModelIds all_models;
                RouteColumns<T> columns = engine.route_arrays(
                    embeddings.data(), static_cast<std::uint64_t>(embeddings.shape(0)),
                    static_cast<std::uint64_t>(embeddings.shape(1)), cost_bias,
                    models.has_value() ? *models : all_models);
                return std::make_tuple(to_numpy(std::move(columns.cluster_ids)),
                                       to_numpy(std::move(columns.distances)),
                                       to_numpy(std::move(columns.model_index)));
              },
              nb::arg("embeddings"), nb::arg("cost_bias") = 0.5f, nb::arg("models") = nb::none(),
              route_arrays_doc.c_str())
          .def(
              "score_arrays",
              [](const E& engine, const InputColumn<std::int32_t>& cluster_ids,
                 const InputColumn<float>& cost_biases) {
                const std::size_t n = cluster_ids.shape(0);
                if (cost_biases.shape(0) != n) {
                  throw std::invalid_argument(format_message(
                      "cluster_ids and cost_biases must have the same length, got {} and {}",
                      static_cast<std::uint64_t>(n),
                      static_cast<std::uint64_t>(cost_biases.shape(0))));
                }
                ScoreColumns columns =
                    engine.score_arrays(cluster_ids.data(), cost_biases.data(), n);
                const std::size_t n_models = engine.get_supported_models().size();
                return std::make_tuple(to_numpy(std::move(columns.cost_weights)),
                                       to_numpy(std::move(columns.scores), n, n_models));
              },
              nb::arg("cluster_ids"), nb::arg("cost_biases"), kScoreArraysDoc)
          .def("get_supported_models", &E::get_supported_models,
               "Get list of all supported model IDs")
          .def_prop_ro("n_clusters", &E::n_clusters, "Number of clusters in the model")
          .def_prop_ro("embedding_dim", &E::embedding_dim, "Expected embedding dimensionality")
          .def_prop_ro(
              "dtype", [](const E&) { return E::dtype_name(); }, "Data type of the engine"));
}

}  // namespace

void register_engines(nb::module_& m) {
  register_engine<float>(m);
  register_engine<double>(m);
}

}  // namespace skarvel::bindings
