// Array arguments of the engine methods: route's embedding (one dimension) and the
// batch methods' embeddings (two). An array that exports exactly what the engine reads
// (a writable, C-contiguous buffer of T in the machine's byte order, e.g. a conforming
// NumPy array) is read in place through the buffer protocol; anything else goes
// through nanobind's array import, which converts what it can (float64 or integer
// data, a strided view) into a temporary, with one fallback of our own for the NumPy
// arrays it cannot import. The memory read, in place or converted, lives as long as the
// ImportedArray, i.e. until the call ends.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace skarvel::bindings {

// Non-const element type: a read-only array is refused rather than silently accepted.
// device::cpu: without it nanobind would accept a DLPack tensor in GPU memory and the
// engine would dereference a device pointer on the host.
template <typename T, std::size_t Dims>
using HostArray =
    nanobind::ndarray<T, nanobind::ndim<Dims>, nanobind::c_contig, nanobind::device::cpu>;

// Shape, strides and format; read-only buffers are exported too, and refused after.
// (The C API's flag macros are signed ints joined with |.)
inline constexpr int kBufferFlags = PyBUF_RECORDS_RO;  // NOLINT(bugprone-signed-bitwise)

// The array parameter of route (Dims 1) and of the batch methods (Dims 2). The buffer
// protocol costs a fraction of nanobind's DLPack import on every call, so it is tried
// first.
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
// np.longdouble, though NumPy converts those like any other float or integer array.
// For exactly those (a NumPy array of the right dimension count, float or integer,
// writable like every accepted array) this returns NumPy's conversion to `dtype` in C
// order; an invalid object for anything else, which stays refused.
nanobind::object convert_numpy_array(nanobind::handle src, std::size_t dims,
                                     const char* dtype) noexcept;

}  // namespace skarvel::bindings

namespace nanobind::detail {

// Same name as the plain array caster, so signatures, docstrings and stubs render the
// parameter as nanobind's own array parameter. The converted copy is owned by the imported array
// and lives as long as it does.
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
