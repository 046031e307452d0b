// Skarvel32 and Skarvel64: one binding, instantiated for float and double.
//
// route and route_batch are the hot path. A conforming array (right element type,
// dimension count, C order, host memory, writable) is read in place; anything else
// that nanobind can convert (float64 or integer data, a strided view) is converted
// into a temporary by nanobind's second dispatch pass and lives until the call ends.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/bindings.hpp"
#include "model/checkpoint.hpp"
#include "routing/engine.hpp"

namespace nb = nanobind;

namespace skarvel::bindings {
namespace {

// Python names and docstrings of one precision.
template <typename T>
struct EngineText;

template <>
struct EngineText<float> {
  static constexpr const char* name = "Skarvel32";
  static constexpr const char* doc =
      "High-performance routing engine with float32 precision\n\n"
      "This class provides intelligent model selection based on prompt clustering.\n"
      "Use Skarvel32.from_checkpoint() to load a trained model.";
  static constexpr const char* from_checkpoint =
      "Load engine from checkpoint\n\n"
      "Args:\n"
      "    checkpoint: SkarvelCheckpoint instance with float32 dtype\n\n"
      "Returns:\n"
      "    Skarvel32 engine instance\n\n"
      "Raises:\n"
      "    ValueError: If checkpoint dtype doesn't match float32";
  static constexpr const char* route =
      "Route an embedding to the best model\n\n"
      "Args:\n"
      "    embedding: 1D numpy array of float32\n"
      "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest, with the default "
      "cost-bias range)\n"
      "    models: Optional list of model IDs to consider\n\n"
      "Returns:\n"
      "    RouteResult32 with selected model and alternatives";
  static constexpr const char* route_batch =
      "Batch route multiple embeddings\n\n"
      "Args:\n"
      "    embeddings: 2D numpy array of float32, shape (n_samples, embedding_dim)\n"
      "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest, with the default "
      "cost-bias range)\n"
      "    models: Optional list of model IDs to consider\n\n"
      "Returns:\n"
      "    List of RouteResult32";
};

template <>
struct EngineText<double> {
  static constexpr const char* name = "Skarvel64";
  static constexpr const char* doc =
      "High-performance routing engine with float64 precision\n\n"
      "This class provides intelligent model selection based on prompt clustering.\n"
      "Use Skarvel64.from_checkpoint() to load a trained model.";
  static constexpr const char* from_checkpoint =
      "Load engine from checkpoint\n\n"
      "Args:\n"
      "    checkpoint: SkarvelCheckpoint instance with float64 dtype\n\n"
      "Returns:\n"
      "    Skarvel64 engine instance\n\n"
      "Raises:\n"
      "    ValueError: If checkpoint dtype doesn't match float64";
  static constexpr const char* route =
      "Route an embedding to the best model\n\n"
      "Args:\n"
      "    embedding: 1D numpy array of float64\n"
      "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest, with the default "
      "cost-bias range)\n"
      "    models: Optional list of model IDs to consider\n\n"
      "Returns:\n"
      "    RouteResult64 with selected model and alternatives";
  static constexpr const char* route_batch =
      "Batch route multiple embeddings\n\n"
      "Args:\n"
      "    embeddings: 2D numpy array of float64, shape (n_samples, embedding_dim)\n"
      "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest, with the default "
      "cost-bias range)\n"
      "    models: Optional list of model IDs to consider\n\n"
      "Returns:\n"
      "    List of RouteResult64";
};

// Non-const element type: a read-only array is refused rather than silently accepted.
// nb::device::cpu: without it nanobind would accept a DLPack tensor in GPU memory and
// the engine would dereference a device pointer on the host.
template <typename T>
using Embedding = nb::ndarray<T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
template <typename T>
using Embeddings = nb::ndarray<T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

using ModelIds = std::vector<std::string>;

template <typename T>
void register_engine(nb::module_& m) {
  using E = Skarvel<T>;
  using Text = EngineText<T>;

  name_properties(
      nb::class_<E>(m, Text::name, Text::doc)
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
              nb::arg("checkpoint"), Text::from_checkpoint)
          .def(
              "route",
              [](const E& engine, const Embedding<T>& embedding, float cost_bias,
                 const ModelIds& models) {
                // data() includes the array's byte offset; the engine checks the length.
                return engine.route(embedding.data(),
                                    static_cast<std::uint64_t>(embedding.shape(0)), cost_bias,
                                    models);
              },
              nb::arg("embedding"), nb::arg("cost_bias") = 0.5f, nb::arg("models") = ModelIds(),
              Text::route)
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
              Text::route_batch)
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
