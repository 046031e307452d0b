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
#include <type_traits>
#include <utility>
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
template <typename T, std::size_t Dims>
using HostArray = nb::ndarray<T, nb::ndim<Dims>, nb::c_contig, nb::device::cpu>;

// The array parameter of route (Dims 1) and route_batch (Dims 2): a HostArray, imported
// by nanobind, with one fallback of our own in its type caster below.
template <typename T, std::size_t Dims>
struct ImportedArray : HostArray<T, Dims> {
  ImportedArray() = default;
  explicit ImportedArray(HostArray<T, Dims>&& array) : HostArray<T, Dims>(std::move(array)) {}
};

template <typename T>
using Embedding = ImportedArray<T, 1>;
template <typename T>
using Embeddings = ImportedArray<T, 2>;

// nanobind imports arrays through DLPack or the buffer protocol, and NumPy exports
// neither for a byte order other than the machine's ('>f4', '>f8', '>i4' here) nor for
// np.longdouble, so those arrays were refused although NumPy converts them like any
// other float or integer array. For exactly those (a NumPy array of the right
// dimension count, float or integer, writable like every accepted array) this returns
// NumPy's conversion to `dtype` in C order; an invalid object for anything else, which
// stays refused.
nb::object convert_numpy_array(nb::handle src, std::size_t dims, const char* dtype) noexcept {
  try {
    if (!nb::hasattr(src, "__array_interface__") || !nb::hasattr(src.type(), "__module__") ||
        !nb::str(src.type().attr("__module__")).equal(nb::str("numpy"))) {
      return nb::object();
    }
    if (nb::cast<std::size_t>(src.attr("ndim")) != dims) return nb::object();
    const std::string kind = nb::cast<std::string>(src.attr("dtype").attr("kind"));
    if (kind != "f" && kind != "i" && kind != "u") return nb::object();
    if (!nb::cast<bool>(src.attr("flags").attr("writeable"))) return nb::object();
    return src.attr("astype")(dtype, "C");
  } catch (...) {
    // A Python error raised on the way was captured (and cleared) by the exception.
    return nb::object();
  }
}

}  // namespace
}  // namespace skarvel::bindings

namespace nanobind::detail {

// Same name as the plain array caster, so signatures, docstrings and stubs render the
// parameter exactly as before. The converted copy is owned by the imported array and
// lives as long as it does.
template <typename T, std::size_t Dims>
struct type_caster<skarvel::bindings::ImportedArray<T, Dims>> {
  using Array = skarvel::bindings::HostArray<T, Dims>;
  using Plain = make_caster<Array>;
  using Imported = skarvel::bindings::ImportedArray<T, Dims>;
  NB_TYPE_CASTER(Imported, Plain::Name)

  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
    // The second attempt takes the converted array as it is.
    constexpr auto kNoConvert = static_cast<uint8_t>(~static_cast<unsigned>(cast_flags::convert));
    Plain plain;
    if (!plain.from_python(src, flags, cleanup)) {
      if (!(flags & static_cast<uint8_t>(cast_flags::convert))) return false;
      const object converted = skarvel::bindings::convert_numpy_array(
          src, Dims, std::is_same_v<T, float> ? "float32" : "float64");
      if (!converted.is_valid() ||
          !plain.from_python(converted, static_cast<uint8_t>(flags & kNoConvert), cleanup)) {
        return false;
      }
    }
    value = Value(std::move(plain.value));
    return true;
  }

  static handle from_cpp(const Value& array, rv_policy policy, cleanup_list* cleanup) noexcept {
    return Plain::from_cpp(array, policy, cleanup);
  }
};

}  // namespace nanobind::detail

namespace skarvel::bindings {
namespace {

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
