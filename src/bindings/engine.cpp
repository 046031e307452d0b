// Skarvel32 and Skarvel64: one binding, instantiated for float and double.
//
// route, route_batch and route_arrays are the hot path. A conforming array (right
// element type, dimension count, C order, host memory, writable) is read in place;
// anything else that nanobind can convert (float64 or integer data, a strided view) is
// converted into a temporary by nanobind's second dispatch pass and lives until the call
// ends.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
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
  static constexpr const char* route_arrays =
      "Batch route multiple embeddings into arrays\n\n"
      "Routes like route_batch (the same rows, options and errors: the first failing\n"
      "row raises) but answers with one array per field instead of one result per row.\n\n"
      "Args:\n"
      "    embeddings: 2D numpy array of float32, shape (n_samples, embedding_dim)\n"
      "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest, with the default "
      "cost-bias range)\n"
      "    models: Optional list of model IDs to consider (None: all models)\n\n"
      "Returns:\n"
      "    Tuple (cluster_ids, distances, model_index) of new 1D numpy arrays of\n"
      "    length n_samples: int32 cluster IDs, float32 distances to the cluster\n"
      "    centers, and int32 indices of the selected models into\n"
      "    get_supported_models() (-1 where no model is a candidate)";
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
  static constexpr const char* route_arrays =
      "Batch route multiple embeddings into arrays\n\n"
      "Routes like route_batch (the same rows, options and errors: the first failing\n"
      "row raises) but answers with one array per field instead of one result per row.\n\n"
      "Args:\n"
      "    embeddings: 2D numpy array of float64, shape (n_samples, embedding_dim)\n"
      "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest, with the default "
      "cost-bias range)\n"
      "    models: Optional list of model IDs to consider (None: all models)\n\n"
      "Returns:\n"
      "    Tuple (cluster_ids, distances, model_index) of new 1D numpy arrays of\n"
      "    length n_samples: int32 cluster IDs, float64 distances to the cluster\n"
      "    centers, and int32 indices of the selected models into\n"
      "    get_supported_models() (-1 where no model is a candidate)";
};

// Non-const element type: a read-only array is refused rather than silently accepted.
// nb::device::cpu: without it nanobind would accept a DLPack tensor in GPU memory and
// the engine would dereference a device pointer on the host.
template <typename T, std::size_t Dims>
using HostArray = nb::ndarray<T, nb::ndim<Dims>, nb::c_contig, nb::device::cpu>;

// The array parameter of route (Dims 1) and route_batch (Dims 2). An array that exports
// exactly what the engine reads (a writable, C-contiguous buffer of T in the machine's
// byte order with Dims dimensions, e.g. a conforming NumPy array) is taken through the
// buffer protocol, which costs a fraction of nanobind's DLPack import on every call;
// anything else goes through nanobind's HostArray import, with one fallback of our own
// in the type caster below. Either way the call reads the memory in place or a
// converted temporary that lives as long as this object.
// Shape, strides and format; read-only buffers are exported too, and refused after.
// (The C API's flag macros are signed ints joined with |.)
constexpr int kBufferFlags = PyBUF_RECORDS_RO;  // NOLINT(bugprone-signed-bitwise)

template <typename T, std::size_t Dims>
class ImportedArray {
 public:
  ImportedArray() = default;
  ImportedArray(const ImportedArray&) = delete;
  ImportedArray& operator=(const ImportedArray&) = delete;
  ImportedArray(ImportedArray&& other) noexcept { *this = std::move(other); }
  ImportedArray& operator=(ImportedArray&& other) noexcept {
    if (this != &other) {
      release();
      view_ = other.view_;
      has_view_ = std::exchange(other.has_view_, false);
      array_ = std::move(other.array_);
      data_ = other.data_;
      for (std::size_t i = 0; i < Dims; ++i) shape_[i] = other.shape_[i];
    }
    return *this;
  }
  ~ImportedArray() { release(); }

  const T* data() const { return data_; }
  std::size_t shape(std::size_t i) const { return shape_[i]; }

  // Takes src's buffer when it is exactly what the engine reads; otherwise leaves
  // nothing behind (no view, no Python error) and returns false.
  bool take_buffer(PyObject* src) noexcept {
    release();
    if (!PyObject_CheckBuffer(src)) return false;
    if (PyObject_GetBuffer(src, &view_, kBufferFlags) != 0) {
      PyErr_Clear();
      return false;
    }
    has_view_ = true;
    if (view_.readonly || view_.ndim != static_cast<int>(Dims) ||
        view_.itemsize != static_cast<Py_ssize_t>(sizeof(T)) || !native_format(view_.format) ||
        !PyBuffer_IsContiguous(&view_, 'C')) {
      release();
      return false;
    }
    data_ = static_cast<const T*>(view_.buf);
    for (std::size_t i = 0; i < Dims; ++i) shape_[i] = static_cast<std::size_t>(view_.shape[i]);
    return true;
  }

  void take_array(HostArray<T, Dims>&& array) {
    release();
    array_ = std::move(array);
    data_ = array_.data();  // includes the array's byte offset
    for (std::size_t i = 0; i < Dims; ++i) shape_[i] = array_.shape(i);
  }

 private:
  // The struct module's code of T, with at most a native byte-order prefix.
  static bool native_format(const char* format) {
    if (format == nullptr) return false;
    const char code = std::is_same_v<T, float> ? 'f' : 'd';
    const std::uint16_t probe = 1;
    unsigned char low = 0;
    std::memcpy(&low, &probe, 1);
    const bool little = low == 1;
    if (format[0] == '@' || format[0] == '=' || (format[0] == '<' && little) ||
        ((format[0] == '>' || format[0] == '!') && !little)) {
      ++format;
    }
    return format[0] == code && format[1] == '\0';
  }

  void release() noexcept {
    if (has_view_) {
      PyBuffer_Release(&view_);
      has_view_ = false;
    }
    data_ = nullptr;
  }

  Py_buffer view_{};
  bool has_view_ = false;
  HostArray<T, Dims> array_;
  const T* data_ = nullptr;
  std::size_t shape_[Dims] = {};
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
    if (value.take_buffer(src.ptr())) return true;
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
    value.take_array(std::move(plain.value));
    return true;
  }

  // Arrays only ever come in as arguments.
  static handle from_cpp(const Value&, rv_policy, cleanup_list*) noexcept { return handle(); }
};

}  // namespace nanobind::detail

namespace skarvel::bindings {
namespace {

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
                // The engine checks the length.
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
              Text::route_arrays)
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
